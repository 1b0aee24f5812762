# TopicSet: the vocabulary, the realtime-topic cache of push, parse, dispatching overrides, and the
# module's TOPIC and DORVIK.
import datetime
import gc
import pickle

import pytest

from md_samples import TS, cn_profile, entry, qc, samples, tr  # noqa: F401  (fixtures)
from pattern_interrupts import interrupt_compile, outcome
from dorvik.capi import c_engine, c_engine_ex, c_topic
from varnel.base.c_quotecore import c_barline as bl
from varnel.base.c_quotecore import c_sidechan as sc
from varnel.engine import c_topicdesk as td

Topic = c_topic.Topic

VOCABULARY = {
    "on_order": "on_order", "on_report": "on_report", "eod": "eod", "eod_done": "eod_done", "bod": "bod",
    "bod_done": "bod_done", "launch_order": "launch_order.{ticker}", "cancel_order": "cancel_order.{ticker}",
    "realtime": "realtime.{ticker}.{dtype}",
}


def bar(ticker="AAA", ts=TS):
    return bl.BarData(ticker=ticker, timestamp=ts, high_price=2, low_price=1, open_price=1, close_price=2,
                      bar_span=60)


def daily(ticker="AAA"):
    return bl.DailyBar(ticker=ticker, market_date=datetime.date(2024, 1, 2), high_price=2, low_price=1, open_price=1, close_price=2)


@pytest.fixture
def ts():
    return td.TopicSet()


def test_vocabulary_and_ignored_arguments():
    t = td.TopicSet(1, "x", key=2)
    for name, text in VOCABULARY.items():
        assert isinstance(getattr(t, name), Topic)
        assert str(getattr(t, name)) == text
    assert t.push_topic_map == {} and t.__dict__ == {}
    with pytest.raises(AttributeError):
        t.realtime = Topic("x")


def test_push_caches_one_topic_per_ticker_and_type(ts, samples):
    first = ts.push(bar())
    assert first == Topic("realtime.AAA.BarData") and first.is_exact
    assert ts.push(bar()) is first
    assert ts.push(daily()) is first  # type 40 too
    tick = ts.push(samples[32])
    assert str(tick) == "realtime.600000.SH.TickData"
    other = ts.push(bar("BBB"))
    internal = ts.push(sc.InternalData(ticker="AAA", timestamp=TS, code=1))
    assert str(internal) == "realtime.AAA.InternalData"
    assert ts.push_topic_map == {"AAA": {40: first, 1: internal}, "BBB": {40: other},
                                 "600000.SH": {32: tick}}
    assert ts.push(market_data=bar()) is first


def test_parse_reads_the_placeholders_back(ts):
    assert ts.parse(ts.push(bar())) == {"ticker": "AAA", "dtype": "BarData"}
    assert ts.parse(topic=Topic("realtime.X.Y")) == {"ticker": "X", "dtype": "Y"}


@pytest.mark.parametrize("ticker", ["AAA", "600000.SH", "IF.2406.CFFEX", "a.b.c.d"])
def test_parse_reads_back_tickers_with_dots(ts, tr, ticker):
    records = {"BarData": bar(ticker), "InternalData": sc.InternalData(ticker=ticker, timestamp=TS, code=1),
               "TickData": tr.TickData(ticker=ticker, timestamp=TS, last_price=1.0)}
    for name, record in records.items():
        topic = ts.push(record)
        assert str(topic) == f"realtime.{ticker}.{name}"
        assert ts.parse(topic) == {"ticker": ticker, "dtype": name}


@pytest.mark.parametrize("text, message", [
    ("realtime.{ticker}.{dtype}", "Topic realtime.{ticker}.{dtype} is not an exact topic."),
    ("on_order", "Topic on_order not match with realtime.{ticker}.{dtype}"),
    ("realtime.AAA", "Topic realtime.AAA not match with realtime.{ticker}.{dtype}"),
    ("realtime.AAA.BarData.x", "Topic realtime.AAA.BarData.x not match with realtime.{ticker}.{dtype}"),
    ("realtime.600000.SH.Tick", "Topic realtime.600000.SH.Tick not match with realtime.{ticker}.{dtype}"),
    ("other.600000.SH.TickData", "Topic other.600000.SH.TickData not match with realtime.{ticker}.{dtype}"),
    ("realtime2.600000.SH.TickData", "not match with"),
])
def test_parse_refuses_topics_that_do_not_fit(ts, text, message):
    with pytest.raises(ValueError) as info:
        ts.parse(Topic(text))
    assert message in str(info.value)


@pytest.mark.parametrize("how", [KeyboardInterrupt, SystemExit, "SIGINT"])
def test_parse_raises_an_interrupt_met_in_a_pattern_search(ts, monkeypatch, how):
    # The topic's pattern part is searched in the realtime topic's first part before the topic is
    # refused as not exact: the interrupt comes first, on the caller's thread, and nothing is left
    # for a later check.
    interrupt_compile(monkeypatch, how)
    raised, late = outcome(lambda: ts.parse(Topic("/^real/.AAA.BarData")), on_thread=how != "SIGINT")
    monkeypatch.undo()
    assert type(raised) is (KeyboardInterrupt if how == "SIGINT" else how) and late is None
    with pytest.raises(ValueError, match="not an exact topic"):
        ts.parse(Topic("/^real/.AAA.BarData"))


@pytest.mark.parametrize("method, arg, name, expected", [
    ("push", None, "market_data", "MarketData"),
    ("push", "AAA", "market_data", "MarketData"),
    ("push", Topic("a"), "market_data", "MarketData"),
    ("parse", None, "topic", "dorvik.capi.c_topic.Topic"),
    ("parse", "realtime.A.B", "topic", "dorvik.capi.c_topic.Topic"),
])
def test_argument_types(ts, method, arg, name, expected):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected .*{expected}"):
        getattr(ts, method)(arg)


@pytest.mark.parametrize("method", ["push", "parse"])
def test_argument_counts(ts, method):
    with pytest.raises(TypeError, match=f"{method}\\(\\) takes exactly 1 positional argument \\(0 given\\)"):
        getattr(ts, method)()
    with pytest.raises(TypeError, match="takes exactly 1 positional argument \\(2 given\\)"):
        getattr(ts, method)(1, 2)


def test_push_of_objects_without_a_usable_record(ts, qc):
    with pytest.raises(ValueError, match="holds no record"):
        ts.push(qc.MarketData.__new__(qc.MarketData))
    assert ts.push_topic_map == {}


def test_type_codes_beyond_a_byte_never_hit_the_cache(ts):
    import ctypes

    b = bar()
    ts.push(b)
    dtype = ctypes.c_int32.from_address(b.data_addr)  # the record header's type code
    assert dtype.value == 40
    dtype.value = 296  # low byte 40: must not be taken for a bar
    try:
        with pytest.raises(ValueError, match="Unknown data type 296"):
            ts.push(b)
    finally:
        dtype.value = 40
    assert list(ts.push_topic_map["AAA"]) == [40]


def test_push_cache_replaced_by_the_caller(ts):
    ts.push_topic_map["AAA"] = None
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        ts.push(bar())
    ts.push_topic_map["AAA"] = [1]
    with pytest.raises(TypeError, match="Expected dict, got list"):
        ts.push(bar())
    ts.push_topic_map["AAA"] = {40: "not a topic"}
    with pytest.raises(TypeError, match="Cannot convert str to dorvik.capi.c_topic.Topic"):
        ts.push(bar())
    del ts.push_topic_map["AAA"]
    assert ts.push(bar()) == Topic("realtime.AAA.BarData")


def test_nothing_is_cached_when_format_fails(ts):
    # A ticker that cannot stand as topic text makes format fail.
    with pytest.raises(ValueError, match="Invalid value"):
        ts.push(bar("A..B"))
    assert ts.push_topic_map == {}


def test_overrides_run_when_called_natively_and_their_results_are_checked():
    import _dorvik_probe as probe

    seen = []

    class Custom(td.TopicSet):
        def push(self, market_data):
            seen.append(market_data)
            return self.answer

        def parse(self, topic):
            return self.answer

    c = Custom()
    b = bar()
    c.answer = Topic("custom")
    assert probe.topicset_push(c, b) is c.answer and seen == [b]
    c.answer = None
    assert probe.topicset_push(c, b) is None
    assert probe.topicset_parse(c, Topic("x")) is None
    c.answer = "text"
    with pytest.raises(TypeError, match="Cannot convert str to dorvik.capi.c_topic.Topic"):
        probe.topicset_push(c, b)
    with pytest.raises(TypeError, match="Cannot convert str to dict"):
        probe.topicset_parse(c, Topic("x"))
    c.answer = {"k": "v"}
    assert probe.topicset_parse(c, Topic("x")) == {"k": "v"}
    # An instance-dict entry overrides too; without one the native body runs.
    plain = td.TopicSet()
    assert probe.topicset_push(plain, b) == Topic("realtime.AAA.BarData")
    plain.__dict__["push"] = lambda market_data: Topic("from.dict")
    assert probe.topicset_push(plain, b) == Topic("from.dict")
    assert td.TopicSet.push(c, b) == Topic("realtime.AAA.BarData")  # super() reaches the native body


def test_not_picklable_and_collected():
    import weakref

    with pytest.raises(TypeError):
        pickle.dumps(td.TopicSet())

    class Sub(td.TopicSet):
        pass

    for make_cycle in (lambda t: setattr(t, "me", t), lambda t: t.push_topic_map.__setitem__("x", t)):
        t = Sub()
        make_cycle(t)
        ref = weakref.ref(t)
        del t
        gc.collect()
        assert ref() is None


def test_module_objects_and_named_variables():
    assert isinstance(td.TOPIC, td.TopicSet)
    assert str(td.TOPIC.realtime) == "realtime.{ticker}.{dtype}"
    assert type(td.DORVIK) is c_engine.DorvikEx
    assert td.DORVIK is not c_engine_ex.DORVIK
    assert entry(td, "TOPIC")[0] == b"TopicSetObject *"
    assert entry(td, "DORVIK")[0] == b"DorvikExObject *"
    assert entry(c_engine_ex, "DORVIK")[0] != entry(td, "DORVIK")[0]
