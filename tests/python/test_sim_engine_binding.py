"""SimMatchEx bound to a native engine: events in through the engine's hooks, order and report events
out straight into the engine's queue. The engine is drained synchronously."""
import gc
import logging
import os
import subprocess
import sys
import weakref

import pytest

from sim_helpers import REENTRY, T0, order, reenter, renamed, trade
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.base.c_quotecore import c_barline, c_orderkit
from varnel.engine import c_topicdesk

c_engine = pytest.importorskip("dorvik.capi.c_engine")
TOPIC = c_topicdesk.TOPIC


class Listener:
    """Python handlers on the order and report topics, recording what they get."""

    def __init__(self, engine):
        self.seen = []
        engine.register_handler(topic=TOPIC.on_order, handler=self.on_order)
        engine.register_handler(topic=TOPIC.on_report, handler=self.on_report)

    def on_order(self, order, **kwargs):
        self.seen.append(("order", order, order.order_state_int))

    def on_report(self, report, **kwargs):
        self.seen.append(("report", report, None))

    def kinds(self):
        return [(kind, state) for kind, _, state in self.seen]


class Spy(SimMatchEx):
    """Records calls of on_order/on_report (which a bound exchange must not make)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def on_order(self, order, **kwargs):
        self.calls.append("on_order")

    def on_report(self, report, **kwargs):
        self.calls.append("on_report")


@pytest.fixture
def engine():
    return c_engine.DorvikEx()


@pytest.fixture
def bound(engine):
    sim = Spy("AAA", dorvik=engine, seed=1)
    sim.register()
    return sim


def put_data(engine, record):
    engine.put(topic=TOPIC.push(record), market_data=record)
    engine.drain()


def test_launch_data_and_cancel_arrive_through_the_engine(engine, bound):
    listener = Listener(engine)
    o = order(limit_price=10.0, volume=10.0)
    engine.put(topic=TOPIC.launch_order(ticker="AAA"), order=o)
    engine.drain()
    assert bound.working == {o.order_id: o} and o.order_state_int == 5
    put_data(engine, trade(9.99, volume=4.0))
    assert o.filled_volume == 4.0 and bound.last_price == 9.99
    engine.put(topic=TOPIC.cancel_order(ticker="AAA"), order=o)
    engine.drain()
    assert o.order_state_int == 9 and bound.history == {o.order_id: o}
    assert listener.kinds() == [("order", 5), ("report", None), ("order", 6), ("order", 9)]
    assert bound.calls == []  # bound: the core published, the Python methods were not called


def test_a_fill_publishes_report_then_order_with_the_core_trade_id(engine, bound):
    listener = Listener(engine)
    o = order(volume=5.0)
    bound.launch_order(o)
    put_data(engine, trade(9.5, volume=5.0))
    kinds = [k for k, _, _ in listener.seen]
    assert kinds == ["order", "report", "order"]
    report = listener.seen[1][1]
    assert isinstance(report, c_orderkit.TradeReport) and report.owner
    assert list(o.trades) == [report.trade_id]
    assert str(report.trade_id) == "4f01c45d-cf62-4afa-9d68-07e59168da02"
    assert report.price == o.trades[report.trade_id].price and report.volume == 5.0
    assert listener.seen[2][2] == 7 and bound.calls == []
    # the order's copy and the event's are two objects, each owning a record of its own
    kept = o.trades[report.trade_id]
    assert kept is not report and kept.owner and kept.address != report.address
    assert type(kept) is type(report) and kept.to_bytes() == report.to_bytes()


def test_a_fill_that_repeats_a_trade_id_is_published_under_the_id_it_is_booked_under(engine, bound):
    listener = Listener(engine)
    o = order()
    bound.launch_order(o)
    put_data(engine, trade(9.0, volume=6.0))
    bound.seed = bound.seed  # the generator starts again: the next fill draws the first id again
    put_data(engine, trade(9.0, volume=4.0, ts=T0 + 2.0))
    reports = [r for kind, r, _ in listener.seen if kind == "report"]
    assert [r.trade_id for r in reports] == list(o.trades) and len(o.trades) == 2
    assert [r.to_bytes() for r in reports] == [r.to_bytes() for r in o.trades.values()]
    assert sum(r.volume for r in reports) == o.filled_volume == 10.0


@pytest.fixture
def registered_report_class():
    """A TradeReport subclass that the market-data registry makes report records into (as a module
    that registers its own class would), for one test."""
    import _fillforge_probe as probe

    class Registered(c_orderkit.TradeReport):
        pass

    probe.register_report_class(Registered)
    yield Registered
    probe.register_report_class(None)


def test_report_copies_come_from_the_registered_constructor(engine, bound, registered_report_class):
    listener = Listener(engine)
    o = order(volume=5.0)
    bound.launch_order(o)
    put_data(engine, trade(9.5, volume=5.0))
    published = [r for kind, r, _ in listener.seen if kind == "report"]
    kept = list(o.trades.values())
    assert [type(r) for r in published + kept] == [registered_report_class] * 2
    assert published[0] is not kept[0] and published[0].owner and kept[0].owner


def test_released_payloads_drop_their_references(engine, bound):
    listener = Listener(engine)
    o = order(volume=1000.0)
    bound.launch_order(o)
    engine.drain()
    listener.seen.clear()
    held = sys.getrefcount(o)
    for i in range(20):
        put_data(engine, trade(9.0, volume=1.0, ts=T0 + i))
    assert len(listener.seen) == 40
    listener.seen.clear()
    assert sys.getrefcount(o) == held  # every order event's payload let go of the order


def test_other_tickers_and_unusable_objects_are_ignored(engine, bound):
    o = order()
    bound.launch_order(o)
    put_data(engine, trade(9.0, ticker="BBB"))                     # another ticker's topic
    engine.put(topic=TOPIC.push(trade(9.0)), other=trade(9.0))     # no market_data
    engine.put(topic=TOPIC.push(trade(9.0)), market_data="9.0")    # not a record
    engine.put(topic=TOPIC.push(trade(9.0)), market_data=trade(9.0).__copy__())  # no data_addr
    engine.drain()
    assert o.filled_volume == 0.0 and bound.last_price is None
    for wrong in (c_orderkit.TradeInstruction.from_bytes(order().to_bytes()),  # rebuilt from bytes
                  trade(1.0), "order", None):
        engine.put(topic=TOPIC.launch_order(ticker="AAA"), order=wrong)
        engine.put(topic=TOPIC.cancel_order(ticker="AAA"), order=wrong)
    engine.drain()
    assert list(bound.working) == [o.order_id] and bound.history == {}


# The cancel event finds the order it carries whatever its id says now; a cancel instruction (another
# object) cancels the order working under its id.
@pytest.mark.parametrize("carried", ["renamed order", "cancel instruction"])
@pytest.mark.parametrize("taken", [False, True], ids=["new-id-free", "new-id-taken"])
def test_the_cancel_event_finds_an_order_whose_id_was_reset(engine, bound, carried, taken):
    o, other = renamed(bound, taken)
    item = o if carried == "renamed order" else order(order_type=1, order_id="first")
    engine.put(topic=TOPIC.cancel_order(ticker="AAA"), order=item)
    engine.drain()
    assert o.order_state_int == 9 and bound.history == {"first": o}
    assert other.order_state_int == (5 if taken else 3) and bound.working == ({"second": other} if taken else {})


def test_records_of_another_ticker_on_the_exchanges_topic_are_ignored_and_warned_once(engine, bound, caplog):
    def put_foreign(ts):
        foreign = trade(9.0, ticker="BBB", volume=100.0, ts=ts)
        engine.put(topic=TOPIC.push(trade(9.0)), market_data=foreign)  # AAA's realtime topic
        engine.drain()

    def warnings():
        return [r.getMessage() for r in caplog.records if "the record's ticker 'BBB'" in r.getMessage()]

    o = order()
    bound.launch_order(o)
    with caplog.at_level(logging.WARNING, logger="varnel.backtest"):
        put_foreign(T0 + 1.0)
        put_foreign(T0 + 2.0)
        bound.clear()                       # a new run: still told once only
        bound.launch_order(o2 := order(order_id="second"))
        put_foreign(T0 + 3.0)
        assert len(warnings()) == 1 and warnings()[0].startswith("Invalid market data <")
        assert warnings()[0].endswith("is not this exchange's ticker 'AAA'; records of other tickers put on its "
                                      "topics are ignored (said once)")
        assert (bound.timestamp, bound.last_price, bound.last_transaction_count) == (0.0, None, 0)
        assert o2.filled_volume == 0.0 and bound.working == {"second": o2}
        other = SimMatchEx("AAA.SH", dorvik=engine, seed=1)   # another exchange tells again
        other.register()
        engine.put(topic=TOPIC.push(trade(9.0, ticker="AAA.SH")), market_data=trade(9.0, ticker="BBB"))
        engine.drain()
        assert len(warnings()) == 2 and other.timestamp == 0.0
    put_data(engine, trade(9.0, volume=100.0, ts=T0 + 4.0))
    assert o2.order_state_int == 7


def test_a_launch_event_for_another_ticker_is_refused_and_logged(engine, bound, caplog):
    listener = Listener(engine)
    o = order(ticker="BBB")
    state = o.order_state_int
    with caplog.at_level(logging.WARNING, logger="varnel.backtest"):
        engine.put(topic=TOPIC.launch_order(ticker="AAA"), order=o)
        engine.drain()
    put_data(engine, trade(9.0, volume=100.0))
    assert o.order_state_int == state and bound.working == {} and bound.history == {}
    assert listener.seen == [] and bound.calls == []
    assert [r.getMessage() for r in caplog.records if "BBB" in r.getMessage() and "AAA" in r.getMessage()]


def launch_event(engine, o):
    engine.put(topic=TOPIC.launch_order(ticker="AAA"), order=o)
    engine.drain()


# An id the exchange knows (working, or finished) is refused on the launch topic as launch_order
# refuses it: a warning, and neither order nor exchange changes.
@pytest.mark.parametrize("known", ["working", "filled", "canceled"])
@pytest.mark.parametrize("again", ["same order", "new order"])
def test_a_launch_event_with_a_known_id_is_refused_and_logged(engine, bound, caplog, known, again):
    listener = Listener(engine)
    first = order(volume=5.0)
    bound.launch_order(first)
    if known == "filled":
        put_data(engine, trade(9.0, volume=5.0))
    elif known == "canceled":
        bound.cancel_order(order=first)
    engine.drain()
    listener.seen.clear()
    o = first if again == "same order" else order(order_id=first.order_id)
    expected = f"Invalid instruction {o}, OrderId already in working or history"
    before = (first.order_state_int, o.order_state_int, dict(bound.working), dict(bound.history))
    with caplog.at_level(logging.WARNING, logger="varnel.backtest"):
        launch_event(engine, o)
    assert (first.order_state_int, o.order_state_int, bound.working, bound.history) == before
    assert [r.getMessage() for r in caplog.records] == [expected]
    assert listener.seen == [] and bound.calls == []
    bound.eod()  # a filled order stays filled
    assert first.order_state_int == (7 if known == "filled" else 9) and bound.history == {first.order_id: first}


def launched(sim, how, o):
    """Launches `o` directly or through the launch event; the text of a refusal (raised, or logged
    as the only warning), None when it was taken."""
    logger = logging.getLogger("varnel.backtest")
    records = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = records.append
    logger.addHandler(handler)
    try:
        if how == "launch_order":
            try:
                sim.launch_order(o)
            except ValueError as refused:
                return str(refused)
        else:
            launch_event(sim.dorvik, o)
    finally:
        logger.removeHandler(handler)
    assert len(records) <= 1
    return records[0].getMessage() if records else None


def order_snapshot(sim, o):
    return (o.order_state_int, o.filled_volume, len(o.trades), getattr(o, "transaction_count_at_placement", None),
            dict(sim.working), dict(sim.history))


# One order, one launch: the same object working under another id (its id reset while it works) and
# a filled order whose id is free again (renamed, or history emptied by clear()) are refused, directly
# and on the launch event, and neither order nor exchange changes. Accepted, the first took every
# trade twice and the others went back to work with nothing to fill.
@pytest.mark.parametrize("case, refusal", [
    ("working, renamed", "OrderId already in working or history"),
    ("filled, renamed", "it is filled; reset() it before launching it again"),
    ("filled, cleared", "it is filled; reset() it before launching it again"),
], ids=["working-renamed", "filled-renamed", "filled-cleared"])
@pytest.mark.parametrize("how", ["launch_order", "event"])
def test_an_order_held_or_filled_is_not_launched_again(engine, bound, case, refusal, how):
    listener = Listener(engine)
    o = order(order_id="first")
    bound.launch_order(o)
    if case.startswith("filled"):
        put_data(engine, trade(9.0, volume=10.0))
        assert o.order_state_int == 7
    if case.endswith("cleared"):
        bound.clear()
    else:
        o.reset_order_id("second")
    put_data(engine, trade(10.5))  # moves the transaction count a launch would record
    listener.seen.clear()
    before = order_snapshot(bound, o)
    assert launched(bound, how, o) == f"Invalid instruction {o}, {refusal}"
    engine.drain()
    assert order_snapshot(bound, o) == before and listener.seen == [] and bound.calls == []
    put_data(engine, trade(9.0, volume=6.0, ts=T0 + 2.0))  # taken once, by the one node
    bound.eod()
    if case.startswith("working"):
        assert (o.filled_volume, o.order_state_int, len(o.trades)) == (6.0, 9, 1)
    else:  # stays filled: end of day does not mark it cancelled
        assert (o.filled_volume, o.order_state_int, len(o.trades)) == (10.0, 7, 1)
    assert bound.working == {} and bound.history == ({} if case.endswith("cleared") else {"first": o})


# What may be launched again: a cancelled order with volume left, under a new id (it fills its
# remainder), and a filled order after reset() (it fills afresh).
@pytest.mark.parametrize("case", ["cancelled with volume left", "filled, then reset()"])
@pytest.mark.parametrize("how", ["launch_order", "event"])
def test_a_cancelled_or_reset_order_is_launched_again_under_a_new_id(engine, bound, case, how):
    o = order(order_id="first")
    bound.launch_order(o)
    if case.startswith("cancelled"):
        put_data(engine, trade(9.0, volume=4.0))
        bound.cancel_order(order=o)
        assert (o.order_state_int, o.filled_volume) == (9, 4.0)
    else:
        put_data(engine, trade(9.0, volume=10.0))
        o.reset()
    o.reset_order_id("second")
    assert launched(bound, how, o) is None
    assert bound.working == {"second": o} and o.order_state_int == 5
    put_data(engine, trade(9.0, volume=100.0, ts=T0 + 2.0))
    assert (o.order_state_int, o.filled_volume) == (7, 10.0)
    assert set(bound.history) == {"first", "second"} and bound.working == {}


class RenamingHistory(dict):
    """A `history` whose look-ups each run `rename` first."""

    def __init__(self, items, rename):
        super().__init__(items)
        self.rename = rename

    def __contains__(self, key):
        self.rename()
        return super().__contains__(key)


# Python code that a launch runs (a `history` subclass's look-up of the id, a handler of the
# missing-limit warning) renames the order, in the end to the id of a finished order: the launch looks
# its id up again until a look-up sees no change, and refuses it as it refuses any known id.
@pytest.mark.parametrize("how, renamer, names", [
    ("launch_order", "history look-up", ["done"]),
    ("launch_order", "history look-up", ["x", "y", "done"]),
    ("launch_order", "warning handler", ["done"]),
    ("event", "history look-up", ["done"]),
    ("event", "history look-up", ["x", "y", "done"]),
])
def test_an_order_renamed_during_its_launch_to_a_known_id_is_refused(engine, bound, how, renamer, names):
    done = order(order_id="done", volume=5.0)
    bound.launch_order(done)
    put_data(engine, trade(9.0, volume=5.0))
    o = order(order_id="new", limit_price=float("nan") if renamer == "warning handler" else 10.0)
    names = list(names)

    def rename():
        if names:
            o.reset_order_id(names.pop(0))

    handler = logging.Handler(logging.WARNING)
    handler.emit = lambda record: "valid limit price" in record.getMessage() and rename()
    logger = logging.getLogger("varnel.backtest")
    if renamer == "history look-up":
        bound.history = RenamingHistory(bound.history, rename)
    else:
        logger.addHandler(handler)
    try:
        refusal = launched(bound, how, o)
    finally:
        logger.removeHandler(handler)
    assert names == [] and refusal == f"Invalid instruction {o}, OrderId already in working or history"
    engine.drain()
    assert o.order_state_int == 3 and bound.working == {} and bound.history == {"done": done}
    put_data(engine, trade(9.0, volume=100.0, ts=T0 + 2.0))
    bound.eod()
    assert o.filled_volume == 0.0 and bound.history == {"done": done} and bound.calls == []


class Clash:
    """A key of the same hash as `key` whose comparison raises `error`."""

    def __init__(self, key, error):
        self.key, self.error = key, error

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        raise self.error


@pytest.mark.parametrize("spoil, error", [("working None", TypeError), ("raising key", ValueError),
                                          ("interrupting key", KeyboardInterrupt)])
def test_an_error_of_the_launch_events_id_check_drops_the_event(engine, bound, monkeypatch, spoil, error):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(type(u.exc_value)))
    o = order(order_id="x")
    if spoil == "working None":
        bound.working = None
    else:
        bound.history[Clash("x", error)] = None
    engine.put(topic=TOPIC.launch_order(ticker="AAA"), order=o)
    if error is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            engine.drain()
        assert reported == []
    else:
        engine.drain()
        assert reported == [error]
    assert o.order_state_int == 3 and engine.pending == 0 and bound.calls == []
    put_data(engine, trade(9.0, volume=100.0))
    assert o.filled_volume == 0.0


def test_a_bar_without_notional_through_the_engine_holds_market_orders_and_warns_once(engine, bound, caplog):
    o = order(order_type=20, limit_price=float("nan"))
    bound.launch_order(o)
    unpriced = c_barline.BarData(ticker="AAA", timestamp=T0 + 60.0, bar_span=60.0, high_price=10.5, low_price=9.5,
                                 open_price=10.0, close_price=10.0, volume=100.0)
    with caplog.at_level(logging.WARNING, logger="varnel.backtest"):
        put_data(engine, unpriced)
        put_data(engine, unpriced)
    assert o.order_state_int == 5 and bound.working == {o.order_id: o}
    assert sum("cannot fill market orders" in r.getMessage() for r in caplog.records) == 1


def test_unbound_exchange_is_silent_and_unregister_is_idempotent(engine, bound):
    assert any("realtime.AAA" in t for t in engine.generic_topics)
    bound.unregister()
    bound.unregister()
    assert not any("AAA" in t for t in list(engine.generic_topics) + list(engine.exact_topics))
    o = order()
    bound.launch_order(o)  # unbound: the Python methods publish now
    put_data(engine, trade(9.0))
    assert o.filled_volume == 0.0
    assert bound.calls == ["on_order"]


def test_registering_twice_rebinds(engine, bound):
    bound.register()
    hooks = {t: h for t, h in engine.generic_topics.items() if "AAA" in t}
    assert len(hooks) == 1
    o = order()
    bound.launch_order(o)
    put_data(engine, trade(9.0))
    assert o.filled_volume == 5.0 and len(o.trades) == 1  # one watcher: filled once, not twice


def test_two_exchanges_on_one_ticker_share_the_hooks(engine):
    first, second = Spy("AAA", dorvik=engine, seed=1), Spy("AAA", dorvik=engine, seed=2)
    first.register()
    second.register()
    o1, o2 = order(), order()
    first.launch_order(o1)
    second.launch_order(o2)
    put_data(engine, trade(9.0, volume=3.0))
    assert (o1.filled_volume, o2.filled_volume) == (3.0, 3.0)
    first.unregister()  # the second keeps receiving
    put_data(engine, trade(9.0, volume=3.0))
    assert (o1.filled_volume, o2.filled_volume) == (3.0, 6.0)
    del first
    gc.collect()
    put_data(engine, trade(9.0, volume=3.0))
    assert o2.filled_volume == 9.0
    del second  # dropped while bound: its entries leave the engine with it
    gc.collect()
    assert not any("AAA" in t for t in list(engine.generic_topics) + list(engine.exact_topics))


def test_an_exchange_bound_mid_dispatch_waits_for_the_next_record(engine):
    # A handler ahead of the exchange on its realtime hook unbinds it and binds another exchange of
    # the ticker, which takes the place the first one left among the live bindings: the dispatch
    # under way still lists the first one's watcher, and that must reach neither.
    first, second = SimMatchEx("AAA", dorvik=engine, seed=1), SimMatchEx("AAA", dorvik=engine, seed=2)

    def swap(**kw):
        if not swapped:
            swapped.append(True)
            first.unregister()
            second.register()

    swapped = []
    engine.register_handler(topic=TOPIC.realtime(ticker="AAA"), handler=swap)
    first.register()
    put_data(engine, trade(9.0))
    assert swapped and first.last_price is None and second.last_price is None
    put_data(engine, trade(8.0))
    assert first.last_price is None and second.last_price == 8.0
    second.unregister()


def test_python_handler_on_the_same_topic_keeps_the_exchange_hooked(engine, bound):
    seen = []
    topic = TOPIC.realtime(ticker="AAA")
    handler = lambda market_data, **kw: seen.append(market_data.price)  # noqa: E731
    engine.register_handler(topic=topic, handler=handler)
    o = order()
    bound.launch_order(o)
    put_data(engine, trade(9.0, volume=2.0))
    engine.unregister_handler(topic=topic, handler=handler)
    put_data(engine, trade(9.0, volume=2.0))
    assert seen == [9.0] and o.filled_volume == 4.0


def test_running_the_constructor_again_starts_afresh(engine, bound):
    o = order()
    bound.launch_order(o)
    bound.__init__("BBB", dorvik=engine, seed=5, fee_rate=0.5)
    assert (bound.ticker, bound.working, bound.seed, bound.matching_config["fee_rate"]) == ("BBB", {}, 5, 0.5)
    assert not any("AAA" in t for t in engine.generic_topics)  # the old registration went
    put_data(engine, trade(9.0))
    assert o.filled_volume == 0.0


def test_reregistering_on_another_engine_moves_the_binding(engine, bound):
    other = c_engine.DorvikEx()
    bound.register(dorvik=other)
    assert bound.dorvik is other
    assert not any("AAA" in t for t in engine.generic_topics)
    o = order()
    bound.launch_order(o)
    put_data(engine, trade(9.0))
    assert o.filled_volume == 0.0
    put_data(other, trade(9.0))
    assert o.filled_volume == 5.0


def test_register_checks_arguments_before_undoing_the_old_registration(engine, bound):
    with pytest.raises(TypeError, match="Argument 'topic_set' has incorrect type"):
        bound.register(topic_set=object())
    o = order()
    bound.launch_order(o)
    put_data(engine, trade(9.0))
    assert o.filled_volume == 5.0  # still bound to the engine


def test_a_full_queue_is_counted_and_warned_once_per_burst(caplog):
    small = c_engine.DorvikEx(capacity=2)
    sim = SimMatchEx("AAA", dorvik=small, seed=1)
    sim.register()
    orders = [order(limit_price=10.0 + i) for i in range(4)]
    with caplog.at_level(logging.WARNING, logger="varnel.backtest"):
        for o in orders:
            sim.launch_order(o)  # four order events into two slots
    assert sim.publish_failures == 2
    assert len(sim.working) == 4  # matching went on
    assert sum("could not be queued" in r.getMessage() for r in caplog.records) == 1
    small.drain()
    with caplog.at_level(logging.WARNING, logger="varnel.backtest"):
        sim.eod()  # two cancel events get through, ending the burst; the next two are a new one
    assert sim.publish_failures == 4 and len(sim.history) == 4
    assert sum("could not be queued" in r.getMessage() for r in caplog.records) == 2


FAILED_APPEND = """
import ctypes, sys
from dorvik.capi import c_engine
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.engine import c_topicdesk

TOPIC = c_topicdesk.TOPIC
engine = c_engine.DorvikEx()
launch, cancel = str(TOPIC.launch_order(ticker="AAA")), str(TOPIC.cancel_order(ticker="AAA"))
# Handlers already stand under the launch topic (one) and the cancel topic (six): the exchange's
# watchers go on those hooks, and growing the cancel hook's array to seven entries is made to fail.
seen = []
engine.register_handler(topic=TOPIC.launch_order(ticker="AAA"), handler=lambda **kw: seen.append("handler"))
for i in range(6):
    engine.register_handler(topic=TOPIC.cancel_order(ticker="AAA"), handler=lambda i=i, **kw: None)
sim = SimMatchEx("AAA", dorvik=engine, seed=1)

def counts():
    hooks = engine.exact_topics
    return [(hooks[t].watcher_count, hooks[t].native_watcher_count) for t in (launch, cancel)]

ctypes.CDLL(sys.argv[1]).realloc_fail_next(7 * 24)
try:
    sim.register()
except RuntimeError as e:
    print(e)
print(counts(), [t for t in engine.generic_topics if "AAA" in t])
engine.put(topic=TOPIC.launch_order(ticker="AAA"), order=None)
engine.drain()
sim.register()
print(counts(), len([t for t in engine.generic_topics if "AAA" in t]), seen)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the allocation shim cannot be preloaded before the sanitizer runtime")
def test_a_watcher_array_that_cannot_grow_undoes_the_registration():
    here = os.path.dirname(os.path.abspath(__file__))
    shim = os.path.join(here, "libcalloc_shim.so")
    out = subprocess.run([sys.executable, "-c", FAILED_APPEND, shim], capture_output=True, text=True, cwd=here,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=shim))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "Failed to register SimMatchEx on the event engine, error code -6",
        "[(1, 0), (6, 0)] []",  # the launch hook's watcher taken off again, the realtime entry gone
        "[(2, 1), (7, 1)] 1 ['handler']"]


def test_dropping_the_engine_reference_keeps_the_binding_safe():
    engine = c_engine.DorvikEx()
    sim = SimMatchEx("AAA", dorvik=engine, seed=1)
    sim.register()
    ref = weakref.ref(engine)
    sim.dorvik = None
    del engine
    gc.collect()
    assert ref() is not None  # the binding holds it
    o = order()
    sim.launch_order(o)        # publishes into the live queue
    sim.unregister()
    gc.collect()
    assert ref() is None


class Meddler(SimMatchEx):
    """A bound exchange whose fill reaches a Python handler that calls back into it."""


@pytest.mark.parametrize("action", REENTRY)
def test_handlers_that_call_back_mid_dispatch(engine, action):
    holder = {}

    def meddle(*args, **kwargs):
        sim = holder.get("sim")
        if sim is not None:
            reenter(sim, action, holder.clear)

    # Registered before the exchange: on a realtime record this handler runs before the exchange's
    # watcher on the same hook, and may drop or unbind the exchange first.
    realtime = TOPIC.realtime(ticker="AAA")
    engine.register_handler(topic=realtime, handler=meddle)
    engine.register_handler(topic=TOPIC.on_report, handler=meddle)
    holder["sim"] = Meddler("AAA", dorvik=engine, seed=3)
    holder["sim"].register()
    ref = weakref.ref(holder["sim"])
    orders = [order(limit_price=10.0 + i, volume=1.0 + i) for i in range(3)]
    for o in orders:
        holder["sim"].launch_order(o)
    engine.drain()
    for price in (9.0, 8.0, 7.0):
        put_data(engine, trade(price, volume=2.0))
    engine.put(topic=TOPIC.launch_order(ticker="AAA"), order=order())
    engine.drain()
    engine.unregister_handler(topic=TOPIC.on_report, handler=meddle)
    engine.unregister_handler(topic=realtime, handler=meddle)
    gc.collect()
    if action == "drop":
        assert ref() is None
    else:
        sim = ref()
        assert set(sim.working).isdisjoint(sim.history)
    for o in orders:
        assert o.order_state_int in (5, 6, 7, 9)


# ---- a bound exchange dropped by code that drains the engine -------------------------------------
DRAINED_WHILE_RELEASED = """
import sys, weakref
from sim_helpers import order, trade
from dorvik.capi import c_engine
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.engine import c_topicdesk

TOPIC = c_topicdesk.TOPIC

class Flusher:
    # Drains the engine when it goes, as a subclass's attribute.
    def __init__(self, engine):
        self.engine = engine
    def __del__(self):
        self.engine.drain()

class Strategy(SimMatchEx):
    pass

engine = c_engine.DorvikEx()
for trigger in ("weakref", "attribute"):
    for path in ("launch", "cancel", "fill"):
        sim = Strategy("AAA", dorvik=engine, seed=1)
        sim.register()
        working, fresh, record = order(limit_price=10.0), order(limit_price=10.0), trade(9.0, volume=100.0)
        sim.launch_order(working)
        before = fresh.order_state_int
        topic, values = {"launch": (TOPIC.launch_order(ticker="AAA"), {"order": fresh}),
                         "cancel": (TOPIC.cancel_order(ticker="AAA"), {"order": working}),
                         "fill": (TOPIC.push(record), {"market_data": record})}[path]
        engine.put(topic=topic, **values)
        if trigger == "weakref":
            ref = weakref.ref(sim, lambda _: engine.drain())
        else:
            sim.flusher = Flusher(engine)
        del sim
        print(trigger, path, working.order_state_int, before, fresh.order_state_int)
"""


def test_an_exchange_released_while_its_release_drains_the_engine():
    # Its release runs Python code (weak-reference callbacks, a subclass's attributes) before it
    # unbinds; a drain from there must not hand events to the dying exchange. Run apart, under the
    # interpreter's debugging allocator, so that a read of the freed object fails at once.
    out = subprocess.run([sys.executable, "-c", DRAINED_WHILE_RELEASED], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONMALLOC="debug"))
    assert out.returncode == 0 and not out.stderr, out.stdout[-300:] + out.stderr[-3000:]
    seen = [line.split() for line in out.stdout.splitlines()]
    # The events found no exchange: the working order stays placed, the new one is never launched.
    cases = [(trigger, path) for trigger in ("weakref", "attribute") for path in ("launch", "cancel", "fill")]
    assert [(trigger, path) for trigger, path, *_ in seen] == cases
    assert all(working == "5" and after == before for _, _, working, before, after in seen)


# ---- a collection in the middle of publishing -----------------------------------------------------
MID_PUBLICATION = """
import gc, sys, weakref
from sim_helpers import order, trade
from dorvik.capi import c_engine
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.engine import c_topicdesk

class Quiet(SimMatchEx):
    # Once unbound, the exchange tells itself; nobody listens.
    def on_order(self, order, **kwargs):
        pass
    def on_report(self, report, **kwargs):
        pass

class Unbinder:
    # Cyclic garbage whose finaliser unbinds an exchange.
    def __init__(self, sim):
        self.sim, self.me = sim, self
    def __del__(self):
        self.sim.unregister()

def collect_at(k):
    # The k-th collectable allocation from here runs a collection. The dict free list is used up
    # first, so that the dicts a publication makes count too.
    gc.disable()
    kept.append([{} for _ in range(200)])
    gc.set_threshold(max(1, gc.get_count()[0] + k - 1))
    gc.enable()

engine = c_engine.DorvikEx()
kept = []
for path, trigger in [("launch", "dropped"), ("cancel", "dropped"), ("fill", "dropped"), ("launch", "finaliser"),
                      ("cancel", "finaliser"), ("fill", "finaliser"), ("eod", "finaliser")]:
    for k in range(1, 16):  # a collection at each allocation of the step in turn
        topics = c_topicdesk.TopicSet()  # its own: the exchange's binding and it hold its topics
        sim = Quiet("AAA", dorvik=engine, topic_set=topics, seed=1)
        sim.register()
        # Integer ids: making an id runs no Python code that would give dicts back to the free list.
        working, fresh = order(limit_price=10.0, volume=5.0, order_id=2 * k), order(limit_price=9.0, order_id=2 * k + 1)
        record = trade(9.0, volume=5.0)
        if path != "launch":
            sim.launch_order(working)
        engine.drain()
        if trigger == "dropped":  # an exchange in a cycle, dropped while its event waits in the queue
            sim.me = sim
            ref = weakref.ref(sim)
            topic, values = {"launch": (topics.launch_order(ticker="AAA"), {"order": fresh}),
                             "cancel": (topics.cancel_order(ticker="AAA"), {"order": working}),
                             "fill": (topics.push(record), {"market_data": record})}[path]
            engine.put(topic=topic, **values)
            gc.disable()
            del sim, topics, topic
            collect_at(k)
            engine.drain()
            gc.collect()
            assert ref() is None
        else:  # a finaliser unbinds the exchange while a method of it runs
            sim.topic_set = None
            del topics
            gc.disable()
            Unbinder(sim)
            collect_at(k)
            if path == "launch":  # nothing between here and the step may allocate
                sim.launch_order(fresh)
            elif path == "cancel":
                sim.cancel_order(working)
            elif path == "fill":
                sim(market_data=record)
            else:
                sim.eod()
            gc.collect()
            assert not engine.exact_topics and not engine.generic_topics
        gc.set_threshold(700, 10, 10)
        engine.drain()
        print(path, trigger, k, (fresh if path == "launch" else working).order_state_int)
"""


def test_a_collection_that_unbinds_the_exchange_mid_publication():
    # The collection frees the binding and the last references to the exchange's topics while the
    # core publishes. Run apart, under the interpreter's debugging allocator, which fills freed
    # objects with a pattern that no read of one survives (and under the sanitizers, with theirs).
    out = subprocess.run([sys.executable, "-c", MID_PUBLICATION], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONMALLOC="debug"))
    assert out.returncode == 0 and not out.stderr, out.stdout[-300:] + out.stderr[-3000:]
    done = {"launch": 5, "cancel": 9, "fill": 7, "eod": 9}  # each step was carried through
    seen = [line.split() for line in out.stdout.splitlines()]
    assert len(seen) == 7 * 15 and all(state == str(done[path]) for path, _, _, state in seen)


class StopOnce(dict):
    """A working-orders dict whose first store raises KeyboardInterrupt (a Ctrl-C landing there)."""

    armed = True

    def __setitem__(self, key, value):
        if StopOnce.armed:
            StopOnce.armed = False
            raise KeyboardInterrupt
        super().__setitem__(key, value)


class RaisingKey(str):
    """A keyword equal in text and hash to the one the exchange looks up, whose comparison is a Ctrl-C."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        raise KeyboardInterrupt


@pytest.mark.parametrize("topic, name", [(lambda: TOPIC.launch_order(ticker="AAA"), "order"),
                                         (lambda: TOPIC.cancel_order(ticker="AAA"), "order"),
                                         (lambda: TOPIC.push(trade(9.0)), "market_data")])
def test_an_interrupt_in_the_hooks_keyword_lookup_ends_the_drain(engine, bound, monkeypatch, topic, name):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    o = order()
    engine.put(topic=topic(), **{RaisingKey(name): o if name == "order" else trade(9.0)})
    with pytest.raises(KeyboardInterrupt):
        engine.drain()
    assert reported == [] and bound.working == {} and bound.last_price is None  # the event was not taken
    engine.put(topic=TOPIC.launch_order(ticker="AAA"), order=o)
    engine.drain()
    assert list(bound.working) == [o.order_id]


def test_an_interrupt_in_the_exchanges_call_out_ends_the_drain(engine, bound, monkeypatch):
    reported, after = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    launch = TOPIC.launch_order(ticker="AAA")
    engine.register_handler(topic=launch, handler=lambda **kw: after.append("same hook"))  # after the exchange's
    bound.working = StopOnce()
    first, second = order(limit_price=10.0), order(limit_price=9.0)
    engine.put(topic=launch, order=first)
    engine.put(topic=launch, order=second)
    with pytest.raises(KeyboardInterrupt):
        engine.drain()
    assert reported == [] and after == []
    # Launched, and the store the Ctrl-C landed in was made again: `working` agrees with the core.
    assert first.order_state_int == 5 and list(bound.working) == [first.order_id]
    assert engine.pending == 2  # the second launch, and the first one's order event the core published
    engine.drain()
    assert list(bound.working) == [first.order_id, second.order_id] and after == ["same hook"]
