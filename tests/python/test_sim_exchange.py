"""SimMatchEx through its Python API, on engines that are not native (events go through `put`)."""
import calendar
import copy
import datetime
import gc
import logging
import math
import os
import pickle
import random
import re
import signal
import subprocess
import sys
import uuid
import weakref

import pytest

import exit_race
from pattern_interrupts import _SigintHandler
from sim_helpers import (BUY, CANCEL, LIMIT, MARKET, REENTRY, SELL, T0, RecordingEngine, capped, core_orders, order,
                         reenter, renamed, trade)
from varnel.base.c_quotecore import c_barline, c_orderkit, c_quotecore, c_sidechan, c_transaction
from varnel.backtest import c_fillforge
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.engine import c_topicdesk

TransactionSide = c_orderkit.TransactionSide


@pytest.fixture
def engine():
    return RecordingEngine()


@pytest.fixture
def sim(engine):
    return SimMatchEx("AAA", dorvik=engine, seed=1)


# ---- construction and properties -----------------------------------------------------------------
def test_defaults():
    s = SimMatchEx("AAA")
    assert s.dorvik is c_topicdesk.DORVIK and s.topic_set is c_topicdesk.TOPIC
    assert s.matching_config == {
        "fee_rate": 0.0, "instant_fill": False, "lag": {"ts": 0.0, "n_transaction": 0},
        "hit": {"prob": 1.0, "slippery": 0.0001}, "incremental_order_volume": False}
    assert list(s.matching_config) == ["fee_rate", "instant_fill", "lag", "hit", "incremental_order_volume"]
    assert (s.timestamp, s.last_price, s.last_transaction_count) == (0.0, None, 0)
    assert s.working == {} and s.history == {} and s.publish_failures == 0
    assert s.ticker == "AAA"


def test_configuration_keywords_and_unknown_ones():
    s = SimMatchEx("AAA", None, None, 3, fee_rate=1, instant_fill=[1], lag_ts=2.5, lag_n_transaction=4,
                   hit_prob=0.25, slippery_rate=0, incremental_order_volume=1, something_else=object())
    assert s.matching_config == {
        "fee_rate": 1.0, "instant_fill": True, "lag": {"ts": 2.5, "n_transaction": 4},
        "hit": {"prob": 0.25, "slippery": 0.0}, "incremental_order_volume": True}
    assert s.seed == 3


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((1,), {}, TypeError, "Argument 'ticker' has incorrect type"),
    ((), {}, TypeError, "takes"),
    (("A", None, None, None, None), {}, TypeError, "positional argument"),
    (("A",), {"lag_n_transaction": -1}, OverflowError, "can't convert negative value to uint64_t"),
    (("A",), {"fee_rate": "x"}, TypeError, "must be real number"),
    (("A",), {"seed": -1}, OverflowError, "can't convert negative value"),
    (("A",), {"seed": 2 ** 64}, OverflowError, "value too large"),
])
def test_construction_errors(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        SimMatchEx(*args, **kwargs)


def test_ticker_may_be_none_but_then_cannot_register(engine):
    s = SimMatchEx(None, dorvik=engine)
    assert s.ticker is None
    with pytest.raises(ValueError, match="without a ticker"):
        s.register()
    assert engine.handlers == []


def test_seeds():
    assert SimMatchEx("A", seed=0).seed == 0
    drawn = SimMatchEx("A", seed=None).seed
    assert 0 <= drawn < 2 ** 64
    s = SimMatchEx("A", seed=42)
    assert s.random.random() == random.Random(42).random()
    s.seed = 7
    assert s.seed == 7 and s.random.random() == random.Random(7).random()
    s.seed = None
    assert 0 <= s.seed < 2 ** 64
    with pytest.raises(NotImplementedError, match="__del__"):
        del s.seed


def fill_trace(seed, hit_prob=0.5, n=40):
    """Trade ids and hits of a run with a fixed seed."""
    s = SimMatchEx("AAA", dorvik=RecordingEngine(), seed=seed, hit_prob=hit_prob)
    o = order(volume=1e9)
    s.launch_order(o)
    for i in range(n):
        s(market_data=trade(9.0, volume=1.0, ts=T0 + i))
    return [str(r.trade_id) for r in o.trades.values()]


def test_a_non_zero_seed_reproduces_hits_and_trade_ids():
    first = fill_trace(11)
    assert first == fill_trace(11) and 0 < len(first) < 40
    assert all(uuid.UUID(t).version == 4 for t in first)
    assert fill_trace(12) != first


def test_seed_one_gives_the_known_first_trade_id():
    assert fill_trace(1, hit_prob=1.0, n=1) == ["4f01c45d-cf62-4afa-9d68-07e59168da02"]


def test_seed_zero_still_draws_a_working_generator():
    trace = fill_trace(0, n=60)
    assert 0 < len(trace) < 60


def repeated_trade_id_run(case):
    """One order filled twice by exchanges of seed 1, the second fill meeting the trade id of the
    first: the order, and the reports told through each exchange's engine."""
    engines = [RecordingEngine(), RecordingEngine()]
    a, b = (SimMatchEx("AAA", dorvik=e, seed=1) for e in engines)
    o = order(order_id="first")
    a.launch_order(o)
    if case == "two exchanges at once":
        b.launch_order(o)
        a(market_data=trade(9.0, volume=3.0))
        b(market_data=trade(9.0, volume=3.0))
    elif case == "seed set again":
        a(market_data=trade(9.0, volume=6.0))
        a.seed = a.seed
        a(market_data=trade(9.0, volume=4.0, ts=T0 + 2.0))
    else:  # part-filled, cancelled, launched again under a new id
        a(market_data=trade(9.0, volume=4.0))
        a.cancel_order(order=o)
        if case == "cleared":
            a.clear()
        o.reset_order_id("second")
        again = a if case == "cleared" else b
        again.launch_order(o)
        again(market_data=trade(9.0, volume=6.0, ts=T0 + 2.0))
    told = [kw["report"] for e in engines for _, kw in e.events if "report" in kw]
    return o, told


# Trade ids repeat: clear() and setting the seed start the generator again, and exchanges of one seed
# draw the same ids. A fill whose id the order holds takes the generator's next id instead of
# replacing the report booked under it, so the reports still add up to what was filled; the same
# input gives the same ids.
@pytest.mark.parametrize("case, filled", [("cleared", 10.0), ("second exchange", 10.0), ("seed set again", 10.0),
                                          ("two exchanges at once", 6.0)])
def test_a_fill_whose_trade_id_the_order_holds_takes_the_next_id(case, filled):
    o, told = repeated_trade_id_run(case)
    assert o.filled_volume == filled and sum(r.volume for r in o.trades.values()) == filled
    assert [str(t) for t in o.trades] == fill_trace(1, hit_prob=1.0, n=2)
    assert all(r.trade_id == t for t, r in o.trades.items())
    # What on_report was told is what was booked.
    assert sorted(r.to_bytes() for r in told) == sorted(r.to_bytes() for r in o.trades.values())
    again, _ = repeated_trade_id_run(case)
    assert [r.to_bytes() for r in again.trades.values()] == [r.to_bytes() for r in o.trades.values()]


class TakenId:
    """A key that a dict finds equal to `trade_id` (the same hash, and equal to anything); its first
    comparison runs `first`."""

    def __init__(self, trade_id, first):
        self.trade_id, self.first = trade_id, first

    def __hash__(self):
        return hash(self.trade_id)

    def __eq__(self, other):
        first, self.first = self.first, None
        if first:
            first()
        return True


def raise_interrupt():
    raise KeyboardInterrupt


# The look-up of a fill's trade id in `trades` runs the comparison of a key the user put there; it
# may feed the exchange again (a fill of the same order in the middle of booking), set its seed,
# or be interrupted. The key keeps its value, every fill keeps its report under an id of its own.
@pytest.mark.parametrize("first, raised, ids, volumes", [
    ("fill again", None, [1, 2], [3.0, 4.0]),  # the nested fill takes the second id, the outer one the third
    ("seed set again", None, [1], [4.0]),  # the generator starts again: the first id is taken, then the second
    ("interrupt", KeyboardInterrupt, [1], [4.0]),  # looked up once more
])
def test_a_trade_id_look_up_that_runs_python_code_keeps_every_report(sim, engine, monkeypatch, first, raised, ids,
                                                                     volumes):
    monkeypatch.setattr(sys, "unraisablehook", lambda u: pytest.fail(f"reported {u.exc_value!r}"))
    known = [uuid.UUID(t) for t in fill_trace(1, hit_prob=1.0, n=3)]
    o = order()
    sim.launch_order(o)
    kept = object()
    key = TakenId(known[0], {"fill again": lambda: sim(market_data=trade(9.0, volume=3.0)),
                             "seed set again": lambda: setattr(sim, "seed", sim.seed),
                             "interrupt": raise_interrupt}[first])
    o.trades[key] = kept
    if raised:
        with pytest.raises(raised):
            sim(market_data=trade(9.0, volume=4.0))
    else:
        sim(market_data=trade(9.0, volume=4.0))
    keys = list(o.trades)
    assert keys[0] is key and o.trades[key] is kept and keys[1:] == [known[i] for i in ids]
    assert [o.trades[t].volume for t in keys[1:]] == volumes and o.filled_volume == sum(volumes)
    assert all(o.trades[t].trade_id == t for t in keys[1:])


@pytest.mark.parametrize("name, value, error, text", [
    ("ticker", 1, TypeError, "Expected str, got int"),
    ("working", [], TypeError, "Expected dict, got list"),
    ("history", "x", TypeError, "Expected dict, got str"),
    ("timestamp", "x", TypeError, "must be real number"),
    ("last_transaction_count", -1, OverflowError, "can't convert negative value to uint64_t"),
    ("matching_config", {}, AttributeError, "not writable"),
    ("market_time", None, AttributeError, "not writable"),
])
def test_property_setter_errors(sim, name, value, error, text):
    with pytest.raises(error, match=text):
        setattr(sim, name, value)


def test_property_round_trips_and_deletion(sim):
    sim.timestamp = T0
    sim.last_price = 10
    sim.last_transaction_count = 3
    assert (sim.timestamp, sim.last_price, sim.last_transaction_count) == (T0, 10.0, 3)
    sim.last_price = None
    assert sim.last_price is None
    for name in ("timestamp", "last_price", "last_transaction_count", "seed"):
        with pytest.raises(NotImplementedError, match="__del__"):
            delattr(sim, name)
    for name in ("ticker", "dorvik", "topic_set", "working", "history", "random"):
        delattr(sim, name)
        assert getattr(sim, name) is None
    sim.working = {}
    sim.random = "anything"
    assert sim.random == "anything"


def test_market_time_follows_the_active_profile(sim, cn_active):
    sim.timestamp = T0
    assert sim.market_time.strftime("%Y-%m-%d %H:%M") == "2024-01-02 09:30"


def test_not_picklable(sim):
    with pytest.raises(TypeError, match="pickle"):
        pickle.dumps(sim)


# ---- best_price / worst_price ----------------------------------------------------------------------
@pytest.mark.parametrize("fn, prices, side, expected", [
    ("best_price", (10.0, None, 9.5), BUY, 9.5),
    ("worst_price", (10.0, None, 9.5), BUY, 10.0),
    ("best_price", (10.0, float("nan"), 9.5), SELL, 10.0),
    ("worst_price", (10.0, float("inf"), 9.5), SELL, 9.5),
    ("best_price", (10,), 11, 10.0),          # OPEN: sign 0, a single price
    ("worst_price", (None, 3), 11, 3.0),
])
def test_best_and_worst_price(fn, prices, side, expected):
    assert getattr(SimMatchEx, fn)(*prices, side=TransactionSide(side)) == expected


@pytest.mark.parametrize("prices, side, error, text", [
    ((), BUY, ValueError, "No valid prices provided"),
    ((None, float("nan")), BUY, ValueError, "No valid prices provided"),
    ((1.0, 2.0), 11, ValueError, "Invalid side "),
    (("x",), BUY, TypeError, "must be real number"),
])
def test_best_price_errors(prices, side, error, text):
    with pytest.raises(error, match=text):
        SimMatchEx.best_price(*prices, side=TransactionSide(side))


def test_best_price_needs_a_side_keyword():
    with pytest.raises(TypeError, match="needs keyword-only argument side"):
        SimMatchEx.best_price(1.0)
    with pytest.raises(TypeError, match="unexpected keyword"):
        SimMatchEx.best_price(1.0, side=TransactionSide(BUY), other=1)


# ---- launch, fill, cancel -------------------------------------------------------------------------
def test_launch_and_fill_publish_through_put(sim, engine):
    o = order(limit_price=10.0)
    sim.launch_order(o, ignored=1)
    assert sim.working == {o.order_id: o} and o.order_state_int == 5
    assert o.transaction_count_at_placement == 0
    sim(market_data=trade(10.0))                 # strict: a trade at the limit does not fill
    assert o.filled_volume == 0.0
    sim(market_data=trade(9.99, volume=4.0))     # partly filled
    sim(market_data=trade(9.98, volume=40.0))    # the rest
    assert o.order_state_int == 7 and o.filled_volume == 10.0
    assert sim.working == {} and sim.history == {o.order_id: o}
    prices = sorted(r.price for r in o.trades.values())
    assert prices == pytest.approx(sorted([capped(9.99, 10.0), capped(9.98, 10.0)]))
    assert engine.kinds() == [("on_order", "order"), ("on_report", "report"), ("on_order", "order"),
                              ("on_report", "report"), ("on_order", "order")]
    published = [kw["report"] for _, kw in engine.events if "report" in kw]
    assert {r.trade_id for r in published} == set(o.trades)
    assert all(r.owner for r in published)  # owning copies, not views of the core's scratch record
    assert sim.last_price == 9.98 and sim.last_transaction_count == 3


def test_duplicate_and_finished_orders_are_refused(sim):
    o = order()
    sim.launch_order(o)
    with pytest.raises(ValueError, match="OrderId already in working or history"):
        sim.launch_order(o)
    sim.cancel_order(order=o)
    with pytest.raises(ValueError, match="OrderId already in working or history"):
        sim.launch_order(o)
    twin = order(order_id=o.order_id)
    with pytest.raises(ValueError, match="already in working or history"):
        sim.launch_order(twin)


def test_launch_argument_errors(sim):
    with pytest.raises(TypeError, match="Argument 'order' has incorrect type"):
        sim.launch_order(trade(1.0))
    with pytest.raises(ValueError, match="holds no"):
        sim.launch_order(c_orderkit.TradeInstruction.__new__(c_orderkit.TradeInstruction))
    o = order()
    view = c_quotecore.MarketData.from_ptr(int(o.address, 16))
    assert isinstance(view, c_orderkit.TradeInstruction) and not view.owner
    with pytest.raises(ValueError, match="does not own"):
        sim.launch_order(view)
    assert sim.working == {}


# An order rebuilt without its constructor has no trades dict: its fills could not be mirrored.
@pytest.mark.parametrize("rebuild", [copy.copy, lambda o: pickle.loads(pickle.dumps(o)),
                                     lambda o: c_orderkit.TradeInstruction.from_bytes(o.to_bytes())],
                         ids=["copy", "pickle", "from_bytes"])
def test_an_order_without_trades_dict_is_refused_before_anything_changes(sim, engine, rebuild):
    o = rebuild(order())
    assert o.trades is None and o.owner
    state = o.order_state_int
    for launch in (sim.launch_order, lambda o: sim(order=o)):
        with pytest.raises(ValueError, match="has no trades dict"):
            launch(o)
    sim(market_data=trade(9.0, volume=100.0))
    assert o.order_state_int == state and o.filled_volume == 0.0
    assert not hasattr(o, "transaction_count_at_placement")
    assert sim.working == {} and sim.history == {} and engine.events == []


@pytest.mark.parametrize("exchange, ticker", [("AAA", "BBB"), ("AAA", "AAA.SH"), ("000001.SZ", "600000.SH")])
def test_an_order_for_another_ticker_is_refused(engine, exchange, ticker):
    sim = SimMatchEx(exchange, dorvik=engine, seed=1)
    o = order(ticker=ticker)
    state = o.order_state_int
    with pytest.raises(ValueError, match=f"ticker {ticker!r} .* ticker {exchange!r}"):
        sim.launch_order(o)
    sim(market_data=trade(9.0, ticker=exchange, volume=100.0))
    assert o.order_state_int == state and not hasattr(o, "transaction_count_at_placement")
    assert sim.working == {} and sim.history == {} and engine.events == []


def test_an_order_that_changes_ticker_during_launch_is_refused(sim):
    class Turncoat(c_orderkit.TradeInstruction):
        def __setattr__(self, name, value):
            if name == "transaction_count_at_placement":  # the launch's last call-out
                self.__init__(ticker="BBB", timestamp=T0, side=BUY, volume=1.0, order_type=LIMIT, limit_price=10.0)
            super().__setattr__(name, value)

    o = Turncoat(ticker="AAA", timestamp=T0, side=BUY, volume=1.0, order_type=LIMIT, limit_price=10.0)
    with pytest.raises(ValueError, match="its ticker 'BBB'"):
        sim.launch_order(o)
    assert sim.working == {} and o.order_state_int != 5


# A launch's call-outs (the missing-limit warning, the order's own __setattr__) may launch the same
# order and see it finish; the outer launch must then refuse it, not put a finished order back to work.
@pytest.mark.parametrize("call_out", ["warning", "setattr"])
def test_an_order_that_finishes_during_its_own_launch_is_refused(sim, call_out):
    inner = []

    def launch_and_cancel(o):
        if not inner:
            inner.append(o)
            sim.launch_order(o)
            sim.cancel_order(order=o)

    class Eager(c_orderkit.TradeInstruction):
        def __setattr__(self, name, value):
            super().__setattr__(name, value)
            if call_out == "setattr" and name == "transaction_count_at_placement":
                launch_and_cancel(self)

    class Launcher(logging.Handler):
        def emit(self, record):
            launch_and_cancel(o)

    o = Eager(ticker="AAA", timestamp=T0, side=BUY, volume=1.0, order_type=LIMIT,
              limit_price=math.nan if call_out == "warning" else 10.0)
    logger = logging.getLogger("varnel.backtest")
    handler = Launcher()
    logger.addHandler(handler)
    try:
        with pytest.raises(ValueError, match="OrderId already in working or history"):
            sim.launch_order(o)
    finally:
        logger.removeHandler(handler)
    assert inner == [o] and o.order_state_int == 9
    assert sim.working == {} and sim.history == {o.order_id: o}


# The launch's last call-out (the order's own __setattr__) launches the same order under another id
# and renames it again, so the id the outer launch checked names nothing: the outer launch must still
# see the order working in the core, or filled, and refuse it.
@pytest.mark.parametrize("inner, refusal", [
    ("working", "OrderId already in working or history"),
    ("filled", "it is filled; reset() it before launching it again"),
], ids=["working", "filled"])
def test_an_order_launched_under_another_id_during_its_own_launch_is_refused(sim, inner, refusal):
    class Sly(c_orderkit.TradeInstruction):
        def __setattr__(self, name, value):
            super().__setattr__(name, value)
            if name == "transaction_count_at_placement" and self.order_id == "outer":
                self.reset_order_id("inner")
                sim.launch_order(self)
                if inner == "filled":
                    sim(market_data=trade(9.0, volume=10.0))
                self.reset_order_id("renamed")

    o = Sly(ticker="AAA", timestamp=T0, side=BUY, volume=10.0, order_type=LIMIT, limit_price=10.0, order_id="outer")
    with pytest.raises(ValueError) as refused:
        sim.launch_order(o)
    assert str(refused.value) == f"Invalid instruction {o}, {refusal}"
    state = o.order_state_int
    sim(market_data=trade(9.0, volume=4.0, ts=T0 + 2.0))
    sim.eod()
    assert (o.order_state_int, o.filled_volume, len(o.trades)) == ((9, 4.0, 1) if inner == "working" else (7, 10.0, 1))
    assert state == (5 if inner == "working" else 7)
    assert sim.working == {} and sim.history == {"inner": o}


def test_an_exchange_without_ticker_takes_any_ticker(engine):
    sim = SimMatchEx(None, dorvik=engine, seed=1)
    o = order(ticker="BBB")
    sim.launch_order(o)
    sim(market_data=trade(9.0, ticker="CCC", volume=100.0))
    assert o.order_state_int == 7 and sim.history == {o.order_id: o}


# ---- records of other tickers ---------------------------------------------------------------------
def clock(sim):
    return sim.timestamp, sim.last_price, sim.last_transaction_count


@pytest.mark.parametrize("exchange, ticker", [("AAA", "BBB"), ("AAA", "AAA.SH"), ("AAA.SH", "AAA"), ("000001.SZ", "600000.SH")])
@pytest.mark.parametrize("path", ["call", "native"])
def test_a_record_of_another_ticker_is_refused_before_it_changes_anything(engine, exchange, ticker, path):
    import _fillforge_probe as probe

    sim = SimMatchEx(exchange, dorvik=engine, seed=1)
    o = order(ticker=exchange)
    sim.launch_order(o)
    sim(market_data=trade(9.5, ticker=exchange, volume=1.0))
    before, events = clock(sim), list(engine.events)
    other = trade(9.0, ticker=ticker, volume=100.0, ts=T0 + 5.0)
    with pytest.raises(ValueError) as refused:
        if path == "call":
            sim(market_data=other)
        else:
            probe.on_market_data(sim, other)
    # the native slot has no object to show: it shows a copy of the record
    shown = re.escape(str(other)) if path == "call" else r"<[\w.]+\.TransactionData object at 0x[0-9a-f]+>"
    tail = f", the record's ticker {ticker!r} is not this exchange's ticker {exchange!r}"
    assert re.fullmatch("Invalid market data " + shown + re.escape(tail), str(refused.value))
    assert clock(sim) == before and engine.events == events
    assert o.filled_volume == 1.0 and sim.working == {o.order_id: o}
    sim(market_data=trade(9.0, ticker=exchange, volume=100.0, ts=T0 + 6.0))
    assert o.order_state_int == 7


def test_an_order_given_with_a_record_of_another_ticker_is_launched_first(sim):
    o = order()
    with pytest.raises(ValueError, match="the record's ticker 'BBB'"):
        sim(order=o, market_data=trade(9.0, ticker="BBB", volume=100.0))
    assert sim.working == {o.order_id: o} and o.filled_volume == 0.0 and sim.timestamp == 0.0


def test_the_record_ticker_check_follows_the_exchanges_ticker(engine):
    sim = SimMatchEx(None, dorvik=engine, seed=1)
    for ticker in ("BBB", "CCC"):                      # no ticker: any record
        sim(market_data=trade(9.0, ticker=ticker))
    sim.ticker = "BBB"
    with pytest.raises(ValueError, match="ticker 'CCC' is not this exchange's ticker 'BBB'"):
        sim(market_data=trade(9.0, ticker="CCC"))
    sim(market_data=trade(8.0, ticker="BBB"))
    del sim.ticker
    sim(market_data=trade(7.0, ticker="CCC"))
    sim.__init__("CCC", dorvik=engine)                 # the constructor sets it too
    with pytest.raises(ValueError, match="ticker 'BBB'"):
        sim(market_data=trade(6.0, ticker="BBB"))
    assert sim.last_price is None
    sim(market_data=trade(6.0, ticker="CCC"))
    assert sim.last_price == 6.0


@pytest.mark.parametrize("ticker", ["", "A\0B", "\ud800"])
def test_an_exchange_ticker_no_record_can_carry_matches_no_record(engine, ticker):
    sim = SimMatchEx(ticker, dorvik=engine)
    with pytest.raises(ValueError, match="is not this exchange's ticker"):
        sim(market_data=trade(9.0, ticker="A"))
    assert sim.timestamp == 0.0


def test_records_made_in_shared_memory_match_by_text(engine):
    from varnel.base import c_memplan

    with c_memplan.MD_SHARED:
        shared_sim = SimMatchEx("AAA", dorvik=engine, seed=1)
        shared = trade(9.0, volume=100.0)
    plain_sim = SimMatchEx("AAA", dorvik=engine, seed=1)
    plain = trade(9.0, volume=100.0)
    for sim, record in ((shared_sim, plain), (plain_sim, shared)):  # tickers from the other pool
        o = order()
        sim.launch_order(o)
        sim(market_data=record)
        assert o.order_state_int == 7
        with pytest.raises(ValueError, match="ticker 'BBB'"):
            sim(market_data=trade(9.0, ticker="BBB"))


def test_a_record_without_ticker_is_another_tickers(engine):
    import _fillforge_probe as probe

    sim = SimMatchEx("AAA", dorvik=engine, seed=1)
    sim.launch_order(order())
    with pytest.raises(ValueError, match="the record's ticker None is not this exchange's ticker 'AAA'"):
        probe.on_market_data(sim, trade(9.0, volume=100.0), True)
    assert clock(sim) == (0.0, None, 0)
    anything = SimMatchEx(None, dorvik=engine, seed=1)
    o = order()
    anything.launch_order(o)
    assert probe.on_market_data(anything, trade(9.0, volume=100.0), True) == 0
    assert o.order_state_int == 7 and [r.ticker for r in o.trades.values()] == ["AAA"]


# Ids of different kinds are different ids to the dicts, and so to the exchange.
@pytest.mark.parametrize("first, second", [(2 ** 64 + 5, 5), (5, 2 ** 64 + 5), ("abc", b"abc"), (b"abc", "abc"),
                                           (-1, 2 ** 64 - 1), (2 ** 64 - 1, -1)])
def test_ids_of_different_kinds_never_match(sim, caplog, first, second):
    a, b = order(order_id=first), order(order_id=second)
    sim.launch_order(a)
    sim.launch_order(b)
    assert sim.working == {first: a, second: b}
    with caplog.at_level(logging.INFO, logger="varnel.backtest"):
        sim.cancel_order(order_id=first)
    assert "Sim-canceled" in caplog.text
    assert (a.order_state_int, b.order_state_int) == (9, 5)
    assert sim.working == {second: b} and sim.history == {first: a}


def rebuild(o, **changes):
    """Runs the order's constructor again with some fields changed and places it again."""
    fields = dict(ticker="AAA", timestamp=T0, side=BUY, volume=10.0, order_type=LIMIT, limit_price=10.0,
                  order_id=o.order_id)
    o.__init__(**{**fields, **changes})
    o.set_order_state(5)


# A working order's record changed from Python between two records: matching follows the record as
# it is now (a buy at 10 for 10, then a trade of 5 at 9.5).
@pytest.mark.parametrize("change, filled, state", [
    (lambda o: o.set_order_state(9), 0.0, 9),
    (lambda o: o.set_order_state(3), 0.0, 3),
    (lambda o: (o.set_order_state(9), o.set_order_state(5)), 5.0, 6),
    (lambda o: o.cancel_order(), 5.0, 6),  # cancelling is still matched until the exchange cancels
    (lambda o: o.reset(), 0.0, 3),
    (lambda o: (o.reset(), o.set_order_state(5)), 5.0, 6),
    (lambda o: rebuild(o, limit_price=9.0), 0.0, 5),
    (lambda o: rebuild(o, limit_price=float("nan"), order_type=MARKET), 0.0, 5),  # takes buy-side trades only
    (lambda o: rebuild(o, side=SELL, limit_price=9.0), 5.0, 6),
    (lambda o: rebuild(o, side=SELL), 0.0, 5),
    (lambda o: rebuild(o, timestamp=T0 + 2.0), 0.0, 5),
    (lambda o: rebuild(o, volume=2.0), 2.0, 7),
    (lambda o: o.reset_order_id("renamed"), 5.0, 6),
], ids=["canceled", "pending", "canceled-then-placed", "canceling", "reset", "reset-then-placed", "lower-limit",
        "market", "sell", "sell-above", "later-timestamp", "smaller-volume", "renamed"])
def test_matching_follows_records_changed_while_working(sim, change, filled, state):
    o = order()
    sim.launch_order(o)
    sim(market_data=trade(10.5))  # walked once before the change
    change(o)
    sim(market_data=trade(9.5))
    assert (o.filled_volume, o.order_state_int) == (filled, state)


EXCHANGE_IMPORTED_FIRST = """
from varnel.backtest.c_fillforge import SimMatchEx  # imports the order module itself
from sim_helpers import RecordingEngine, order, trade
sim = SimMatchEx("AAA", dorvik=RecordingEngine(), seed=1)
o = order()
sim.launch_order(o)
sim(market_data=trade(10.5))  # walked once: the core holds copies of the order's fields
o.set_order_state(9)
sim(market_data=trade(9.5))
print(o.filled_volume, o.order_state_int)
"""


def test_exchange_imported_first_sees_order_writes_made_from_python():
    # The count of order writes that tells the core its copies are stale is shared with the order
    # module without any named entry; a fresh process checks it whatever was imported first.
    out = subprocess.run([sys.executable, "-c", EXCHANGE_IMPORTED_FIRST], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0.0", "9"]


# An order whose id was reset while it works is still the exchange's under the id it was launched
# with (its key in `working`): found by the object itself, by its launch id, or by a cancel
# instruction naming that id; its new id names nothing of its own, but another order launched under it.
@pytest.mark.parametrize("cancel, found", [
    (lambda sim, o: sim.cancel_order(order=o), True),
    (lambda sim, o: sim.cancel_order(order_id="first"), True),
    (lambda sim, o: sim(order=order(order_type=CANCEL, order_id="first")), True),
    (lambda sim, o: sim.cancel_order(order_id="second"), False),
], ids=["by-object", "by-launch-id", "cancel-instruction", "by-new-id"])
@pytest.mark.parametrize("taken", [False, True], ids=["new-id-free", "new-id-taken"])
def test_an_order_renamed_while_working_is_cancelled_by_object_or_launch_id(sim, caplog, cancel, found, taken):
    o, other = renamed(sim, taken)
    with caplog.at_level(logging.INFO, logger="varnel.backtest"):
        cancel(sim, o)
    lines = [r.getMessage().split("] ")[1] for r in caplog.records]
    if found:
        assert o.order_state_int == 9 and sim.history == {"first": o}
        assert sim.working == ({"second": other} if taken else {}) and core_orders(sim) == ([other] if taken else [])
    elif taken:  # the other order is the one working under that id
        assert other.order_state_int == 9 and sim.history == {"second": other} and sim.working == {"first": o}
    else:
        assert lines == ["failed to cancel second order!"] and sim.working == {"first": o} and sim.history == {}
    if found or taken:
        assert len(lines) == 1 and lines[0].startswith("Sim-canceled")
    sim(market_data=trade(9.5, volume=20.0))
    assert (o.filled_volume, other.filled_volume) == (0.0 if found else 10.0, 10.0 if taken and found else 0.0)


# An instant fill is for the order as launched: one that its launch's call-outs cancelled, set to a
# state that is not working, rebuilt or took out of `working` is left as they left it.
@pytest.mark.parametrize("call_out, state, where", [
    (lambda sim, o: None, 7, "history"),
    (lambda sim, o: o.canceled(), 9, "working"),
    (lambda sim, o: o.set_order_state(c_orderkit.OrderState.STATE_CANCELED), 9, "working"),
    (lambda sim, o: o.set_order_state(c_orderkit.OrderState.STATE_FILLED), 7, "working"),
    (lambda sim, o: o.__init__(ticker="AAA", timestamp=T0, side=BUY, volume=10.0, order_id=o.order_id), 3, "working"),
    (lambda sim, o: sim.cancel_order(order=o), 9, "history"),
    (lambda sim, o: sim.working.clear(), 5, "core only"),
], ids=["untouched", "canceled", "state-canceled", "state-filled", "rebuilt", "cancel_order", "working-cleared"])
@pytest.mark.parametrize("limit", [10.0, float("nan")])
def test_instant_fill_follows_what_the_launchs_call_outs_did(engine, call_out, state, where, limit):
    class Meddling(SimMatchEx):
        def on_order(self, order, **kwargs):
            if order.order_state_int == 5 and not order.trades:
                call_out(self, order)

    sim = Meddling("AAA", dorvik=engine, seed=1, instant_fill=True)
    sim.last_price = 9.0
    o = order(limit_price=limit, order_type=LIMIT if limit == limit else MARKET)
    sim.launch_order(o)
    assert o.order_state_int == state and len(o.trades) == (state == 7 and where == "history")
    assert o.filled_volume == (10.0 if o.trades else 0.0)
    assert core_orders(sim) == ([] if where == "history" else [o])
    assert sim.working == ({o.order_id: o} if where == "working" else {})
    sim.eod()  # what the core holds leaves it
    assert core_orders(sim) == [] and sim.working == {} and o.filled_volume == (10.0 if o.trades else 0.0)


# The launch asks `working` whether it still holds the order before the instant fill. A Ctrl-C in
# that look-up (a UUID id's hash is Python code) is no answer: the fill is skipped, the order works
# on where the launch put it, and the next record fills it.
def test_a_ctrl_c_in_the_instant_fill_look_up_skips_the_fill(engine):
    class InterruptedOnce(dict):
        armed = True

        def __getitem__(self, key):
            if InterruptedOnce.armed:
                InterruptedOnce.armed = False
                raise KeyboardInterrupt
            return super().__getitem__(key)

    sim = SimMatchEx("AAA", dorvik=engine, seed=1, instant_fill=True)
    sim.last_price = 9.0
    sim.working = InterruptedOnce()
    o = order()
    with pytest.raises(KeyboardInterrupt):
        sim.launch_order(o)
    assert not InterruptedOnce.armed
    assert o.order_state_int == 5 and o.trades == {} and sim.working == {o.order_id: o} and core_orders(sim) == [o]
    sim(market_data=trade(9.0, volume=10.0))
    assert o.order_state_int == 7 and o.filled_volume == 10.0 and sim.history == {o.order_id: o}
    assert sim.working == {} and core_orders(sim) == []


def test_launch_without_limit_price_warns_but_launches(sim, caplog):
    o = order(limit_price=float("nan"))
    with caplog.at_level(logging.WARNING, logger="varnel.backtest"):
        sim.launch_order(o)
    assert "does not have a valid limit price!" in caplog.text
    assert o.order_id in sim.working


def test_cancel_paths(sim, engine, caplog, cn_active):
    o = order(side=SELL, limit_price=12.0)
    sim.launch_order(o)
    sim.timestamp = T0
    with caplog.at_level(logging.INFO, logger="varnel.backtest"):
        sim.cancel_order(order_id=o.order_id)
        sim.cancel_order(order_id="nope")
        assert sim.cancel_order(order=o) is None  # already gone: logged, no error
    assert o.order_state_int == 9 and sim.history == {o.order_id: o}
    lines = [r.getMessage() for r in caplog.records]
    side = TransactionSide(SELL).name
    assert lines == [f"[2024-01-02 09:30:00] Sim-canceled {side} AAA order!",
                     "[2024-01-02 09:30:00] failed to cancel nope order!",
                     f"[2024-01-02 09:30:00] failed to cancel {o.order_id} order!"]
    with pytest.raises(ValueError, match="Must assign a order or order_id to cancel order"):
        sim.cancel_order()
    with pytest.raises(TypeError, match="Argument 'order'"):
        sim.cancel_order(order=1)


@pytest.mark.parametrize("clock", [1e18, -1e300, float("inf")])
def test_cancel_under_a_clock_the_calendar_cannot_show_is_not_reported_as_failed(sim, caplog, clock):
    o = order(limit_price=11.0)
    sim.launch_order(o)
    sim(market_data=trade(20.0, ts=clock))  # the record's timestamp becomes the clock
    with caplog.at_level(logging.INFO, logger="varnel.backtest"):
        assert sim.cancel_order(order=o) is None
        assert sim.cancel_order(order_id="nope") is None
    assert o.order_state_int == 9 and sim.history == {o.order_id: o}
    side = TransactionSide(BUY).name
    assert [r.getMessage() for r in caplog.records] == [f"[{clock!r}] Sim-canceled {side} AAA order!",
                                                         f"[{clock!r}] failed to cancel nope order!"]


def test_cancel_of_an_order_whose_side_code_names_no_side_is_not_reported_as_failed(sim, caplog):
    o = order(side=7, limit_price=11.0)  # the constructor takes any int32; the side getter refuses 7
    with pytest.raises(ValueError):
        o.side
    sim.launch_order(o)
    with caplog.at_level(logging.INFO, logger="varnel.backtest"):
        assert sim.cancel_order(order=o) is None
    assert o.order_state_int == 9 and sim.history == {o.order_id: o} and sim.working == {}
    assert [r.getMessage()[r.getMessage().index("]"):] for r in caplog.records] == ["] Sim-canceled 7 AAA order!"]


# The clock of the log line is written natively for the years 1000-9999 and by strftime for the
# others; either way it reads as the exchange's market_time through strftime.
@pytest.mark.parametrize("when", [(2024, 1, 2, 9, 30, 0.999999), (1000, 1, 1, 0, 0, 0), (999, 12, 31, 23, 59, 59),
                                  (1, 1, 1, 0, 0, 0), (9999, 12, 31, 23, 59, 59), (1970, 1, 1, 0, 0, 0)])
@pytest.mark.parametrize("profile", ["default", "cn"])
def test_cancel_log_clock_reads_as_strftime_of_the_market_time(sim, caplog, request, when, profile):
    if profile == "cn":
        request.getfixturevalue("cn_active")
    *whole, second = when
    clock = calendar.timegm((*whole, int(second))) + second % 1
    o = order(limit_price=11.0)
    sim.launch_order(o)
    sim.timestamp = clock
    try:
        expected = sim.market_time.strftime("%Y-%m-%d %H:%M:%S")
    except ValueError:  # outside the datetime range in this profile's zone
        expected = repr(sim.timestamp)
    with caplog.at_level(logging.INFO, logger="varnel.backtest"):
        sim.cancel_order(order=o)
        sim.cancel_order(order_id="nope")
    side = TransactionSide(BUY).name
    assert [r.getMessage() for r in caplog.records] == [f"[{expected}] Sim-canceled {side} AAA order!",
                                                         f"[{expected}] failed to cancel nope order!"]


def test_cancel_log_line_keeps_the_error_of_an_order_attribute(sim):
    looked_up = []

    class Broken(c_orderkit.TradeInstruction):
        @property
        def side(self):
            raise RuntimeError("no side")

        @property
        def ticker(self):
            looked_up.append("ticker")
            return "AAA"

    o = Broken(ticker="AAA", timestamp=T0, side=BUY, volume=1.0, order_type=LIMIT, limit_price=10.0)
    sim.launch_order(o)
    with pytest.raises(RuntimeError, match="no side"):
        sim.cancel_order(order_id=o.order_id)
    assert looked_up == [] and o.order_state_int == 9 and list(sim.history) == [o.order_id]


def test_cancel_of_a_replaced_working_entry_logs_failure(sim, caplog):
    o = order()
    sim.launch_order(o)
    sim.working[o.order_id] = "not an order"
    with caplog.at_level(logging.INFO, logger="varnel.backtest"):
        sim.cancel_order(order_id=o.order_id)
    assert "failed to cancel" in caplog.text and o.order_state_int == 5


def test_call_dispatches_orders_and_data(sim):
    o = order()
    sim(order=o)
    assert o.order_id in sim.working
    cancel = order(order_type=CANCEL, order_id=o.order_id)
    sim(order=cancel)
    assert o.order_state_int == 9
    market = order(order_type=MARKET, limit_price=float("nan"))
    with pytest.raises(ValueError, match="Invalid order "):
        sim(order=market)
    with pytest.raises(TypeError, match="positional"):
        sim(trade(1.0))
    with pytest.raises(TypeError, match="Argument 'market_data' has incorrect type"):
        sim(market_data=1)
    with pytest.raises(ValueError):
        sim(market_data=c_quotecore.MarketData.__new__(c_quotecore.MarketData))
    o2 = order(limit_price=11.0)
    sim(order=o2, market_data=trade(10.5), other=1)  # the order first, then the data fills it
    assert o2.order_state_int == 6
    assert sim(market_data=None, order=None) is None


# ---- bars ------------------------------------------------------------------------------------------
def bar(volume=100.0, ts=T0 + 60.0, **kwargs):
    """A one-minute bar 9.5-10.5; without `notional` it is built as most bar sources build it."""
    return c_barline.BarData(ticker="AAA", timestamp=ts, bar_span=60.0, high_price=10.5, low_price=9.5,
                             open_price=10.0, close_price=10.0, volume=volume, **kwargs)


@pytest.mark.parametrize("kwargs, price", [
    ({}, None),                                   # built without notional: no average price
    ({"notional": 0.0}, None),
    ({"volume": 0.0}, None),                      # no volume: no average price either
    ({"notional": 1010.0}, 10.1),
    ({"notional": 101000.0}, 1010.0),             # a notional carrying a multiplier is taken as given
])
def test_market_order_on_a_bar_fills_at_its_average_price_only(engine, kwargs, price):
    sim = SimMatchEx("AAA", dorvik=engine, seed=1, slippery_rate=0.0)
    o = order(order_type=MARKET, limit_price=float("nan"))
    sim.launch_order(o)
    sim(market_data=bar(**kwargs))
    if price is None:
        assert o.order_state_int == 5 and o.filled_volume == 0.0 and o.trades == {}
        assert sim.working == {o.order_id: o}
        sim(market_data=bar(notional=1010.0, ts=T0 + 120.0))  # still working: the next priced bar fills it
    assert o.order_state_int == 7 and [r.price for r in o.trades.values()] == [pytest.approx(price or 10.1)]


def test_bars_without_notional_warn_once_per_exchange(engine, caplog):
    def run():
        sim = SimMatchEx("AAA", dorvik=engine, seed=1)
        sim.launch_order(order(limit_price=11.0))
        sim(market_data=bar())                     # only limit orders: nothing to say
        sim.launch_order(order(order_type=MARKET, limit_price=float("nan")))
        for i in range(3):
            sim(market_data=bar(ts=T0 + 120.0 + i))
        return sim

    with caplog.at_level(logging.WARNING, logger="varnel.backtest"):
        first = run()
        second = run()
    warnings = [r.getMessage() for r in caplog.records if "notional" in r.getMessage()]
    assert len(warnings) == 2 and "cannot fill market orders" in warnings[0]
    assert len(first.working) == len(second.working) == 1


# A daily bar's timestamp is its market date, YYYYMMDD; the exchange reads it as the close of that
# day's session.
def daily_bar(**kwargs):
    return c_barline.DailyBar(ticker="AAA", market_date=datetime.date(2024, 2, 19), high_price=7.2, low_price=6.8,
                              open_price=7.0, close_price=7.1, volume=1e6, notional=7.05e6, **kwargs)


@pytest.mark.parametrize("profile, close", [("cn", 15 * 3600.0), ("default", 86400.0 - 1e-6)])
def test_a_daily_bar_stands_at_its_days_session_close(request, engine, profile, close):
    if profile == "cn":
        request.getfixturevalue("cn_active")
    midnight = calendar.timegm((2024, 2, 19, 0, 0, 0)) - request.getfixturevalue("active_offset")
    sim = SimMatchEx("AAA", dorvik=engine, seed=1)
    that_day, next_day = (order(limit_price=7.0, ts=midnight + day * 86400.0 + 9.5 * 3600.0) for day in (0, 1))
    for o in (that_day, next_day):
        sim.launch_order(o)
    bar = daily_bar()
    sim(market_data=bar)
    assert sim.timestamp == pytest.approx(midnight + close, abs=1e-6) and bar.timestamp == 20240219.0
    assert [(r.price, r.timestamp) for r in that_day.trades.values()] == [(7.0, sim.timestamp)]
    assert that_day.order_state_int == 7 and next_day.order_state_int == 5   # the next day's order waits


def test_the_time_lag_counts_to_a_daily_bars_close(engine, cn_active):
    sim = SimMatchEx("AAA", dorvik=engine, seed=1, lag_ts=3600.0)
    early, late = order(limit_price=7.0, ts=1708320600.0), order(limit_price=7.0, ts=1708324200.0)  # 13:30, 14:30
    for o in (early, late):
        sim.launch_order(o)
    sim(market_data=daily_bar())
    assert (early.order_state_int, late.order_state_int) == (7, 5)


@pytest.mark.parametrize("timestamp", [20241345.0, 20240230.0, 99999999.0, 101.0, 0.0, -5.0, -math.inf])
def test_a_bar_timestamp_below_the_date_limit_that_is_no_date_reads_as_unix_seconds(engine, timestamp):
    sim = SimMatchEx("AAA", dorvik=engine, seed=1)
    o = order(limit_price=7.0, ts=-math.inf)
    sim.launch_order(o)
    sim(market_data=c_barline.BarData(ticker="AAA", timestamp=timestamp, bar_span=60.0, high_price=7.2,
                                      low_price=6.8, open_price=7.0, close_price=7.1, volume=1.0, notional=7.0))
    assert sim.timestamp == timestamp and o.order_state_int == 7


# ---- prices of 0 -----------------------------------------------------------------------------------
# Records without a price carry 0 in its place (an exchange's cancellation records, a tick before
# the first trade, internal data): no fill ever happens at 0.
def record_at(kind, price, side, ts=T0 + 1.0):
    """A record of `kind` at `price` that matches an order of `side` (limit 10 buy, limit -2 sell)."""
    common = dict(ticker="AAA", timestamp=ts)
    if kind == "transaction":     # a market order needs a trade of its own direction
        return c_transaction.TransactionData(**common, price=price, volume=5.0, side=side)
    if kind == "order data":      # ... and order data of the other one
        return c_transaction.OrderData(**common, price=price, volume=5.0, side=SELL if side == BUY else BUY)
    if kind == "light tick":
        return c_transaction.TickDataLite(**common, last_price=price, bid_price=price, bid_volume=5.0,
                                          ask_price=price, ask_volume=5.0)
    if kind == "tick":
        return c_transaction.TickData(**common, last_price=price, bid=[(price, 5.0)], ask=[(price, 5.0)])
    return c_barline.BarData(**common, bar_span=60.0, high_price=price, low_price=price, open_price=price,
                             close_price=price, volume=5.0, notional=5.0 * price)


@pytest.mark.parametrize("kind", ["transaction", "order data", "light tick", "tick", "bar"])
@pytest.mark.parametrize("side, limit", [(BUY, 10.0), (SELL, -2.0), (BUY, None), (SELL, None)],
                         ids=["buy limit", "sell limit", "market buy", "market sell"])
@pytest.mark.parametrize("price", [0.0, -0.0, -1.0])
def test_no_fill_at_a_price_of_zero(engine, kind, side, limit, price):
    sim = SimMatchEx("AAA", dorvik=engine, seed=1, incremental_order_volume=True)
    market = limit is None
    o = order(side=side, order_type=MARKET if market else LIMIT, limit_price=math.nan if market else limit)
    sim.launch_order(o)
    record = record_at(kind, price, side)
    sim(market_data=record)
    assert (sim.timestamp, sim.last_price) == (record.timestamp, price)  # the clock moves all the same
    if price:                     # negative prices fill, slipped by a fraction of themselves and capped
        sign = 1 if side == BUY else -1
        expected = price + price * 0.0001 * sign if market else capped(price, limit, sign=sign)
        assert [r.price for r in o.trades.values()] == [pytest.approx(expected)] and o.filled_volume > 0
        return
    assert o.trades == {} and o.filled_volume == 0.0 and o.order_state_int == 5
    assert sim.working == {o.order_id: o}
    sim(market_data=record_at("transaction", 9.0 if side == BUY else 5.0, side, ts=T0 + 2.0))  # still working
    assert o.filled_volume == 5.0 and o.order_state_int == 6


def priceless(kind):
    """A record after which the exchange's last price is 0."""
    common = dict(ticker="AAA", timestamp=T0 + 1.0)
    if kind == "internal":
        return c_sidechan.InternalData(**common, code=7)
    if kind == "tick before the first trade":
        return c_transaction.TickDataLite(**common, last_price=0.0)
    if kind == "cancellation transaction":
        return c_transaction.TransactionData(**common, price=0.0, volume=300.0, side=SELL)
    return c_transaction.OrderData(**common, price=0.0, volume=300.0, side=BUY, order_type=CANCEL)


@pytest.mark.parametrize("kind", ["internal", "tick before the first trade", "cancellation transaction",
                                  "cancellation order"])
def test_instant_fills_after_a_priceless_record(engine, kind):
    sim = SimMatchEx("AAA", dorvik=engine, seed=1, instant_fill=True)
    sim(market_data=priceless(kind))
    assert sim.last_price == 0.0
    buy, sell = (order(side=side, order_type=MARKET, limit_price=math.nan) for side in (BUY, SELL))
    limits = [order(side=BUY, limit_price=5.0), order(side=SELL, limit_price=5.0)]
    for o in (buy, sell, *limits):
        sim.launch_order(o)
    # market orders wait for a price; limit orders still execute at their limit
    assert [o.order_state_int for o in (buy, sell)] == [5, 5] and buy.trades == sell.trades == {}
    assert sim.working == {buy.order_id: buy, sell.order_id: sell}
    assert [[r.price for r in o.trades.values()] for o in limits] == [[5.0], [5.0]]
    for o in (buy, sell):
        sim(market_data=trade(9.0, volume=100.0, side=o.side.value, ts=T0 + 2.0))
    assert [o.order_state_int for o in (buy, sell)] == [7, 7]
    assert [r.price for r in buy.trades.values()] == [pytest.approx(9.0009)]
    assert [r.price for r in sell.trades.values()] == [pytest.approx(8.9991)]


def test_native_table_feed_matches_like_a_call(sim, engine):
    import _fillforge_probe as probe

    o = order(limit_price=10.0)
    sim.launch_order(o)
    assert probe.on_market_data(sim, trade(9.99, volume=4.0)) == 0
    assert o.filled_volume == 4.0 and sim.working == {o.order_id: o}
    assert probe.on_market_data(sim, trade(9.98, volume=40.0, ts=T0 + 2.0)) == 0
    assert o.order_state_int == 7 and sim.working == {} and sim.history == {o.order_id: o}
    assert (sim.timestamp, sim.last_price, sim.last_transaction_count) == (T0 + 2.0, 9.98, 2)
    assert sorted(r.price for r in o.trades.values()) == pytest.approx([capped(9.98, 10.0), capped(9.99, 10.0)])
    assert [kind for kind in engine.kinds() if kind[0] == "on_report"] == [("on_report", "report")] * 2
    # a null record is the core's argument error, and changes nothing
    assert probe.on_market_data(sim, None) == -1 and sim.timestamp == T0 + 2.0


def test_eod_cancels_every_working_order_newest_first(sim, engine):
    orders = [order(limit_price=9.0 + i) for i in range(3)]
    for o in orders:
        sim.launch_order(o)
    engine.events.clear()
    sim.eod()
    assert [o.order_state_int for o in orders] == [9, 9, 9]
    assert list(sim.history) == [o.order_id for o in reversed(orders)]
    assert [kw["order"] for _, kw in engine.events] == list(reversed(orders))


def test_clear_resets_the_run_and_keeps_registration(sim, engine):
    sim.register()
    first = order()
    sim.launch_order(first)
    sim(market_data=trade(9.0))
    sim.launch_order(order())
    sim.clear()
    assert (sim.working, sim.history, sim.timestamp, sim.last_price) == ({}, {}, 0.0, None)
    assert sim.random.random() == random.Random(1).random()
    assert len(engine.handlers) == 3
    again = order()
    sim.launch_order(again)
    sim(market_data=trade(9.0))
    assert list(again.trades) == list(first.trades)  # the generator starts again from the seed


def test_on_order_and_on_report_go_through_put(sim, engine):
    o = order()
    report = c_orderkit.TradeReport(ticker="AAA", timestamp=T0, price=1.0, volume=1.0, side=BUY)
    sim.on_order(o, dropped=1)
    sim.on_report(report=report, passed=2)
    assert engine.events == [("on_order", {"order": o}), ("on_report", {"report": report, "passed": 2})]
    with pytest.raises(TypeError, match="multiple values for keyword argument 'topic'"):
        sim.on_report(report, topic="elsewhere")


# ---- handlers on a non-native engine --------------------------------------------------------------
def test_register_and_unregister_python_handlers(sim, engine):
    sim.register()
    assert [t for t, _ in engine.handlers] == ["launch_order.AAA", "cancel_order.AAA", "realtime.AAA.{dtype}"]
    assert engine.handlers[0][1] == sim.launch_order and engine.handlers[2][1] is sim
    other = RecordingEngine()
    sim.register(dorvik=other)
    assert engine.handlers == [] and len(other.handlers) == 3 and sim.dorvik is other
    sim.unregister()
    assert other.handlers == []
    sim.unregister()  # nothing registered: nothing happens


def test_handlers_drive_the_exchange(sim, engine):
    sim.register()
    handlers = dict(engine.handlers)
    o = order()
    handlers["launch_order.AAA"](order=o)
    handlers["realtime.AAA.{dtype}"](market_data=trade(9.5, volume=3.0))
    handlers["cancel_order.AAA"](order=o)
    assert o.filled_volume == 3.0 and o.order_state_int == 9


def test_register_failure_midway_takes_back_what_was_registered(sim):
    class Flaky(RecordingEngine):
        def register_handler(self, topic, handler):
            if str(topic).startswith("realtime"):
                raise RuntimeError("no")
            super().register_handler(topic, handler)

    flaky = Flaky()
    with pytest.raises(RuntimeError, match="no"):
        sim.register(dorvik=flaky)
    assert flaky.handlers == []


# An engine whose register_handler registers the exchange again: one set of handlers stays, the one
# unregister takes away, and nothing keeps the exchange alive afterwards.
@pytest.mark.parametrize("outer_fails", [False, True])
def test_register_called_again_from_the_engines_register_handler(outer_fails):
    class Reentrant(RecordingEngine):
        depth = 0

        def register_handler(self, topic, handler):
            outer = self.depth == 0
            if outer and outer_fails and str(topic).startswith("realtime"):
                raise RuntimeError("no")
            super().register_handler(topic, handler)
            if outer and len(self.handlers) == 1:
                self.depth += 1
                sim.register()
                self.depth -= 1

    engine = Reentrant()
    sim = SimMatchEx("AAA", dorvik=engine, seed=1)
    if outer_fails:
        with pytest.raises(RuntimeError, match="no"):
            sim.register()
    else:
        sim.register()
        assert sorted(t for t, _ in engine.handlers) == ["cancel_order.AAA", "launch_order.AAA",
                                                         "realtime.AAA.{dtype}"]
        sim.unregister()
    assert engine.handlers == []
    gone = weakref.ref(sim)
    del sim
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("case", ["undo after a failed register", "unregister"])
def test_an_interrupt_while_handlers_are_removed_wins_over_an_ordinary_error(case):
    # The first removal fails with an ordinary error and a later one meets Ctrl-C: the interrupt,
    # not the ordinary error, reaches the caller.
    class Failing(RecordingEngine):
        removals = 0

        def register_handler(self, topic, handler):
            if case.startswith("undo") and str(topic).startswith("realtime"):
                raise RuntimeError("cannot register")
            super().register_handler(topic, handler)

        def unregister_handler(self, topic, handler):
            self.removals += 1
            raise ValueError("cannot remove") if self.removals == 1 else KeyboardInterrupt

    engine = Failing()
    sim = SimMatchEx("AAA", dorvik=engine, seed=1)
    with pytest.raises(KeyboardInterrupt):
        if case == "unregister":
            sim.register()
            sim.unregister()
        else:
            sim.register()
    assert engine.removals == (3 if case == "unregister" else 2)  # every removal is still tried


# ---- subclasses and callbacks that call back ------------------------------------------------------
class Recorder(SimMatchEx):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = []

    def on_order(self, order, **kwargs):
        self.seen.append(("order", order.order_state_int))

    def on_report(self, report, **kwargs):
        self.seen.append(("report", report.volume))

    def launch_order(self, order, **kwargs):
        self.seen.append(("launch", order.order_id))
        super().launch_order(order, **kwargs)


def test_subclass_overrides_are_used(engine):
    s = Recorder("AAA", dorvik=engine)
    o = order(volume=2.0)
    s(order=o)
    s(market_data=trade(9.0, volume=5.0))
    assert s.seen == [("launch", o.order_id), ("order", 5), ("report", 2.0), ("order", 7)]
    assert engine.events == []  # the overrides replaced put


def test_watcher_errors_go_to_unraisablehook(engine):
    class Failing(SimMatchEx):
        def on_order(self, order, **kwargs):
            raise KeyError("boom")

    s = Failing("AAA", dorvik=engine)
    seen = []
    sys_hook, sys.unraisablehook = sys.unraisablehook, seen.append
    try:
        o = order()
        s.launch_order(o)  # the caller sees no error
        s(market_data=trade(9.0, volume=100.0))
    finally:
        sys.unraisablehook = sys_hook
    assert [type(u.exc_value) for u in seen] == [KeyError, KeyError]
    assert o.order_state_int == 7 and s.history == {o.order_id: o}


class Interrupting(SimMatchEx):
    """Its first call-out raises `interrupt`; it records every call-out."""

    def __init__(self, *args, interrupt=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.interrupt, self.calls = interrupt, []

    def on_order(self, order, **kwargs):
        self.tell("order", order.order_state_int)

    def on_report(self, report, **kwargs):
        self.tell("report", report.volume)

    def tell(self, *call):
        self.calls.append(call)
        interrupt, self.interrupt = self.interrupt, None
        if interrupt is not None:
            raise interrupt


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("step", ["launch", "fill", "cancel", "eod"])
def test_an_interrupt_in_a_call_out_is_raised_once_the_core_is_done(engine, monkeypatch, step, kind):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    s = Interrupting("AAA", dorvik=engine, seed=1)
    orders = [order(limit_price=10.0 + i, volume=2.0) for i in range(3)]
    for o in orders[:2 if step == "launch" else 3]:
        s.launch_order(o)
    s.calls.clear()
    s.interrupt = kind()
    with pytest.raises(kind):
        if step == "launch":
            s.launch_order(orders[2])
        elif step == "fill":
            s(market_data=trade(9.0, volume=100.0))  # fills all three in one walk
        elif step == "cancel":
            s.cancel_order(orders[0])
        else:
            s.eod()
    assert reported == []
    # The operation was carried through and mirrored; no call-out followed the interrupt.
    ids = [o.order_id for o in orders]
    if step == "launch":
        assert set(s.working) == set(ids) and orders[2].order_state_int == 5 and s.calls == [("order", 5)]
    elif step == "fill":
        assert [o.order_state_int for o in orders] == [7, 7, 7] and all(len(o.trades) == 1 for o in orders)
        assert s.working == {} and set(s.history) == set(ids) and s.calls == [("report", 2.0)]
    elif step == "cancel":
        assert orders[0].order_state_int == 9 and list(s.history) == ids[:1] and s.calls == [("order", 9)]
    else:
        assert [o.order_state_int for o in orders] == [9, 9, 9] and s.working == {} and set(s.history) == set(ids)
        assert s.calls == [("order", 9)]
    s.launch_order(order(limit_price=9.0))  # the exchange goes on normally
    assert s.calls[-1] == ("order", 5)


def sigint_at_hash(monkeypatch):
    """Trips a real SIGINT (Python's default handler raises KeyboardInterrupt) at the `at`-th hash of a
    uuid.UUID made while call() runs: where a Ctrl-C lands when an exchange's dict update hashes an
    id. The returned run(call, at) says whether the signal was tripped; the caller must then have
    got the KeyboardInterrupt."""
    monkeypatch.setattr(_SigintHandler(), "handler", signal.default_int_handler)
    hash_, count = uuid.UUID.__hash__, {"at": 0, "n": 0}

    def counting(self):
        if count["at"]:
            count["n"] += 1
            if count["n"] == count["at"]:
                signal.raise_signal(signal.SIGINT)
        return hash_(self)

    def run(call, at):
        count.update(at=at, n=0)
        try:
            call()
            raised = False
        except KeyboardInterrupt:
            raised = True
        finally:
            count["at"] = 0
        tripped = count["n"] >= at
        assert raised == tripped
        return tripped

    monkeypatch.setattr(uuid.UUID, "__hash__", counting)
    return run


def assert_mirrored(sim, orders):
    """Each order sits where its state says, the core holds exactly the working ones, and each one's
    fills all have their report in its trades."""
    held = [id(o) for o in core_orders(sim)]
    for o in orders:
        oid, state = o.order_id, o.order_state_int
        assert sum(r.volume for r in o.trades.values()) == o.filled_volume
        if state in (5, 6):
            assert sim.working.get(oid) is o and oid not in sim.history and id(o) in held
        elif state in (7, 9):
            assert sim.history.get(oid) is o and oid not in sim.working and id(o) not in held
        else:  # the interrupt came before the launch took it
            assert oid not in sim.working and oid not in sim.history and id(o) not in held


@pytest.mark.parametrize("boundary, text_ids", [
    ("launch_order", False), ("__call__", False), ("__call__", True), ("native slot", False),
    ("engine hook: realtime", False), ("engine hook: launch", False), ("cancel_order", False), ("eod", False)])
def test_a_ctrl_c_in_any_mirroring_step_leaves_the_dicts_agreeing_with_the_core(monkeypatch, boundary, text_ids):
    # A Ctrl-C lands at each hash of an id in turn. Whatever it interrupts, once the core has acted
    # every dict update of the event is made: the order sits where its state says, its reports are
    # all in its trades, and end of day then finds in the core exactly the orders `working` shows.
    run = sigint_at_hash(monkeypatch)
    monkeypatch.setattr(sys, "unraisablehook", lambda u: pytest.fail(f"reported {u.exc_value!r}"))
    native_engine = pytest.importorskip("dorvik.capi.c_engine").DorvikEx if boundary.startswith("engine") else None
    at = 0
    while True:
        at += 1
        native = native_engine and native_engine()
        sim = SimMatchEx("AAA", dorvik=native or RecordingEngine(), seed=1, instant_fill=boundary == "launch_order")
        if native:
            sim.register()
        # Filled in full, in full, in part by a trade of 3 at 9.0.
        orders = [order(limit_price=10.0 + i, volume=2.0 + i, **({"order_id": f"o{i}"} if text_ids else {}))
                  for i in range(3)]
        last = orders.pop() if "launch" in boundary else None
        for o in orders:
            sim.launch_order(o)
        if native:
            native.drain()
        op = {
            "launch_order": lambda: sim.launch_order(last),
            "__call__": lambda: sim(market_data=trade(9.0, volume=3.0)),
            "native slot": lambda: feed_natively(sim, trade(9.0, volume=3.0)),
            "engine hook: realtime": lambda record=trade(9.0, volume=3.0): (
                native.put(topic=c_topicdesk.TOPIC.push(record), market_data=record), native.drain()),
            "engine hook: launch": lambda: (native.put(topic=c_topicdesk.TOPIC.launch_order(ticker="AAA"),
                                                       order=last), native.drain()),
            "cancel_order": lambda: sim.cancel_order(order=orders[1]),
            "eod": sim.eod,
        }[boundary]
        everyone = orders + [last] * bool(last)
        tripped = run(op, at)
        assert_mirrored(sim, everyone)
        sim.eod()
        assert_mirrored(sim, everyone)
        assert sim.working == {} and core_orders(sim) == []
        if not tripped:
            break
    assert at > 1  # some step was interrupted


@pytest.mark.parametrize("unset", ["working", "history"])
def test_a_completing_fill_keeps_its_report_when_a_dict_is_none(sim, engine, monkeypatch, unset):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(type(u.exc_value)))
    o = order(volume=2.0)
    sim.launch_order(o)
    told = len(engine.events)
    setattr(sim, unset, None)
    sim(market_data=trade(9.0, volume=5.0))
    assert o.order_state_int == 7 and [r.volume for r in o.trades.values()] == [2.0]
    # The other dict is updated all the same; the failed update is reported and nothing is told.
    assert (sim.history if unset == "working" else sim.working) == ({o.order_id: o} if unset == "working" else {})
    assert reported == [AttributeError if unset == "working" else TypeError] and len(engine.events) == told


class FailingStores(dict):
    """A dict whose first stores raise the errors given, one each; it counts every store."""

    def __init__(self, *errors):
        super().__init__()
        self.errors, self.stores = list(errors), 0

    def __setitem__(self, key, value):
        self.stores += 1
        if self.errors:
            raise self.errors.pop(0)
        super().__setitem__(key, value)


@pytest.mark.parametrize("errors, stores, raised, reported", [
    ((KeyboardInterrupt,), 2, KeyboardInterrupt, []),  # made again
    ((KeyboardInterrupt, SystemExit), 2, KeyboardInterrupt, []),  # given up; the second interrupt dropped
    ((KeyboardInterrupt, ValueError), 2, KeyboardInterrupt, [ValueError]),  # given up and reported
    ((ValueError,), 1, None, [ValueError]),  # an ordinary error: not made again
], ids=["interrupt", "two interrupts", "interrupt then error", "error"])
def test_a_history_store_is_made_once_more_after_an_interrupt_and_never_costs_the_report(
        sim, engine, monkeypatch, errors, stores, raised, reported):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(type(u.exc_value)))
    o = order(volume=2.0)
    sim.launch_order(o)
    told = len(engine.events)
    sim.history = FailingStores(*errors)
    if raised:
        with pytest.raises(raised):
            sim(market_data=trade(9.0, volume=5.0))
    else:
        sim(market_data=trade(9.0, volume=5.0))
    assert seen == reported and sim.history.stores == stores
    assert (o.order_id in sim.history) == (stores > len(errors)) and sim.working == {}
    assert [r.volume for r in o.trades.values()] == [2.0] and len(engine.events) == told  # booked, not told


class Released(c_orderkit.TradeInstruction):
    """An order that runs `then` when it is released."""

    def __del__(self):
        self.then()


class StopsOnCancel(SimMatchEx):
    """Drops its references to an order it is told was cancelled, then raises KeyboardInterrupt: the
    core's reference, released as the operation finishes, is the order's last."""

    def on_order(self, order, **kwargs):
        if order.order_state_int == 9:
            self.history.pop(order.order_id)
            del order
            raise KeyboardInterrupt


def feed_natively(other, record):
    import _fillforge_probe
    return _fillforge_probe.on_market_data(other, record)


@pytest.mark.parametrize("nested, result, state, calls", [
    ("launch_order", None, 5, [("launch", "nested"), ("order", 5)]),  # another order: `working` stays
    ("cancel_order", None, 9, [("order", 9)]),
    ("__call__", None, 7, [("report", 2.0), ("order", 7)]),
    ("eod", None, 9, [("order", 9)]),
    ("native slot", 0, 7, [("report", 2.0), ("order", 7)]),
    ("engine hook", True, 7, []),  # bound: the core publishes instead of calling out
])
def test_a_call_from_a_finaliser_leaves_the_held_interrupt_to_its_operation(engine, monkeypatch, nested, result,
                                                                            state, calls):
    # eod() tells of a cancel whose call-out raises; the cancelled order's finaliser, run as the
    # core lets go of it, calls another exchange. That call runs as any other, call-outs included,
    # and the interrupt stays eod()'s, which raises it.
    reported, results = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    native = None
    if nested == "engine hook":
        native = pytest.importorskip("dorvik.capi.c_engine").DorvikEx()
    other = Recorder("AAA", dorvik=native or engine, seed=1)
    if native:
        other.register()
    working = order(limit_price=10.0, volume=2.0)
    other.launch_order(working)
    other.seen.clear()
    if native:
        native.drain()  # the launch's order event
        native.put(topic=c_topicdesk.TOPIC.push(trade(9.0)), market_data=trade(9.0))
    call = {
        "launch_order": lambda: other.launch_order(order(limit_price=9.0, order_id="nested")),
        "cancel_order": lambda: other.cancel_order(order=working),
        "__call__": lambda: other(market_data=trade(9.0)),
        "eod": other.eod,
        "native slot": lambda: feed_natively(other, trade(9.0)),
        "engine hook": native and native.run_once,
    }[nested]
    s = StopsOnCancel("AAA", dorvik=engine, seed=1)
    dropped = Released(ticker="AAA", timestamp=T0, side=BUY, volume=1.0, order_type=LIMIT, limit_price=9.0)
    dropped.then = lambda: results.append(call())
    s.launch_order(dropped)
    del dropped
    with pytest.raises(KeyboardInterrupt):
        s.eod()
    assert reported == [] and results == [result]
    assert working.order_state_int == state and other.seen == calls


class Reentrant(SimMatchEx):
    """Calls back into itself from its first report, as `action` says."""

    action = None
    holder = None

    def on_report(self, report, **kwargs):
        act, Reentrant.action = Reentrant.action, None
        if act:
            reenter(self, act, lambda: setattr(Reentrant, "holder", None))

    def on_order(self, order, **kwargs):
        pass


@pytest.mark.parametrize("action", REENTRY)
def test_callbacks_that_call_back_mid_fill(engine, action):
    s = Reentrant("AAA", dorvik=engine)
    orders = [order(limit_price=10.0 + i, volume=1.0 + i) for i in range(4)]
    for o in orders:
        s.launch_order(o)
    Reentrant.holder = s
    ref = weakref.ref(s)
    Reentrant.action = action
    feed = s.__call__
    del s
    feed(market_data=trade(9.0, volume=2.0))
    feed(market_data=trade(8.0, volume=10.0))
    del feed
    gc.collect()
    if action == "drop":
        assert ref() is None
    else:
        s = ref()
        assert set(s.working).isdisjoint(s.history)
        assert all(o.order_state_int in (5, 6, 7, 9) for o in orders)
    Reentrant.holder = None


class Mirror(SimMatchEx):
    """Notes at every call-out whether the core holds exactly the orders of `working`; its first
    call-out for `when` (a state of the order, or "report") runs `act`."""

    def __init__(self, *args, when=None, act=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.when, self.act, self.checks = when, act, []

    def check(self, when, item):
        self.checks.append(sorted(map(id, core_orders(self))) == sorted(map(id, self.working.values())))
        if when == self.when:
            act, self.act = self.act, None
            if act:
                act(self, item)

    def on_report(self, report, **kwargs):
        self.check("report", report)

    def on_order(self, order, **kwargs):
        self.check(order.order_state_int, order)


def relaunch(sim, item):
    """Takes the finished order's id out of `history` and launches a new order under it."""
    sim.history.pop(item.order_id)
    sim.launch_order(order(order_id=item.order_id, limit_price=8.0))


# A fill decides once, from the state it wrote, whether the order is done: the exchange's core and
# `working` agree at every call-out and after every step, whatever the call-outs write meanwhile.
@pytest.mark.parametrize("step, when, act, state, left", [
    ("partial fill", "report", lambda sim, r: sim.o.set_order_state(7), 7, "working"),
    ("fill", "report", lambda sim, r: sim.o.__init__(ticker="AAA", timestamp=T0, side=BUY, volume=10.0,
                                                        order_type=LIMIT, limit_price=10.0, order_id="o"), 3, "history"),
    ("fill", "report", lambda sim, r: relaunch(sim, r), 7, "relaunched"),
    ("cancel", 9, relaunch, 9, "relaunched"),
    ("eod", 9, relaunch, 9, "relaunched"),
])
def test_a_fill_or_cancel_decides_once_whether_the_order_left(engine, monkeypatch, step, when, act, state, left):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    sim = Mirror("AAA", dorvik=engine, seed=1, when=when, act=act)
    sim.o = o = order(order_id="o")
    sim.launch_order(o)
    if step == "cancel":
        sim.cancel_order(order=o)
    elif step == "eod":
        sim.eod()
    else:
        sim(market_data=trade(9.0, volume=4.0 if step == "partial fill" else 10.0))
    assert reported == [] and sim.act is None and all(sim.checks)
    assert o.order_state_int == state
    core = core_orders(sim)
    if left == "working":      # a state written from outside: still working, and cancelled as such
        assert sim.working == {"o": o} and core == [o] and sim.history == {}
        sim.cancel_order(order=o)
        assert sim.history == {"o": o} and o.order_state_int == 7
    elif left == "history":    # done: rebuilding it does not bring it back to work
        assert sim.working == {} and core == [] and sim.history == {"o": o}
        o.set_order_state(5)
        sim(market_data=trade(9.0, volume=10.0, ts=T0 + 2.0))
        assert o.filled_volume == 0.0
    else:                      # its id was free again for a new order
        assert list(sim.working) == ["o"] and sim.working["o"] is not o and core == [sim.working["o"]]
    assert sorted(map(id, core_orders(sim))) == sorted(map(id, sim.working.values())) and all(sim.checks)


class Marker:
    pass


def test_garbage_collector_sees_orders_held_by_the_core():
    s = SimMatchEx("AAA", dorvik=RecordingEngine())  # keeps what is put: no outside reference
    o = order()
    o.exchange = s            # order -> exchange -> (core node, working) -> order
    o.marker = Marker()       # dies with the order
    s.launch_order(o)
    s.dorvik.events.clear()
    ref_s, ref_o = weakref.ref(s), weakref.ref(o.marker)
    del s, o
    gc.collect()
    assert ref_s() is None and ref_o() is None


KEEP_REPORTS_MID_FILL = """
import gc
from sim_helpers import RecordingEngine, order, trade
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.base.c_quotecore import c_orderkit
kept = []
def keep(phase, info):
    if phase == "start":
        kept.extend(o for o in gc.get_objects() if type(o) is c_orderkit.TradeReport)
sim = SimMatchEx("AAA", dorvik=RecordingEngine(), seed=1)
for _ in range(3):
    sim.launch_order(order(limit_price=11.0))
gc.callbacks.append(keep)
gc.set_threshold(1, 1, 1)
sim(market_data=trade(10.0, volume=100.0))
gc.callbacks.remove(keep)
gc.set_threshold(700, 10, 10)
sim.launch_order(order(limit_price=11.0, volume=4.0))
sim(market_data=trade(10.5, volume=100.0))  # a later fill reuses the core's scratch space
print(len(kept) > 3, sorted({(r.ticker, r.price, r.volume) for r in kept}))
"""


def test_reports_the_collector_reaches_mid_fill_stay_readable():
    # A collection during a fill may hand any live report to Python code (here a gc callback that
    # keeps them); none of them may point at the core's own short-lived record. Run apart, where
    # the collector's counts are known.
    out = subprocess.run([sys.executable, "-c", KEEP_REPORTS_MID_FILL], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"True [('AAA', {capped(10.0, 11.0)!r}, 10.0)]"]


def test_module_surface():
    assert c_fillforge.py_random is random
    assert c_fillforge.LOGGER is logging.getLogger("varnel.backtest")
    assert isinstance(SimMatchEx.__dict__["best_price"], staticmethod)
    assert SimMatchEx.__module__ == "varnel.backtest.c_fillforge"
    class Sub(SimMatchEx):
        pass
    assert Sub("X").ticker == "X"


CALL_OUT_ON_A_DAEMON_THREAD_AT_EXIT = """
import sys, threading, time
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.base.c_quotecore.c_orderkit import TradeInstruction
from varnel.base.c_quotecore.c_transaction import OrderType, TransactionData, TransactionSide
inside = threading.Event()
def wait_out_the_exit(self, *args, **kw):
    inside.set()
    time.sleep(0.3)  # wakes while the interpreter finalises
class Ex(SimMatchEx):
    on_report = wait_out_the_exit if sys.argv[1] == "fill" else SimMatchEx.on_report
    on_order = wait_out_the_exit if sys.argv[1] == "cancel" else SimMatchEx.on_order
ex = Ex("600000.SH", seed=1)
order = TradeInstruction(ticker="600000.SH", timestamp=1708306200.0, side=TransactionSide.SIDE_BUY, volume=100.0,
                         order_type=OrderType.ORDER_LIMIT, limit_price=7.0, order_id="x")
ex.launch_order(order)
trade = TransactionData(ticker="600000.SH", timestamp=1708306201.0, price=6.99, volume=500.0,
                        side=TransactionSide.SIDE_SELL)
call = (lambda: ex(market_data=trade)) if sys.argv[1] == "fill" else (lambda: ex.cancel_order(order=order))
threading.Thread(target=call, daemon=True).start()
inside.wait(10)
"""


@pytest.mark.parametrize("call", ["fill", "cancel"])
def test_an_exchange_call_on_a_daemon_thread_at_exit_touches_nothing(call):
    # Run apart: the woken thread is ended by unwinding its stack, and the exchange's clean-up then
    # touched objects without the interpreter lock while the interpreter finalised (SIGSEGV).
    out = exit_race.run_to_exit(CALL_OUT_ON_A_DAEMON_THREAD_AT_EXIT, call)
    assert (out.returncode, out.stdout) == (0, "exiting\n"), out.stderr
