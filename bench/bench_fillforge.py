"""The simulated exchange against baselines measured in the same run.

1. Matching: `sim(market_data=record)` with 10 working orders that do not fill, against the same
   matching rules in plain Python (bench/pymatch.py) on the same records: target 30 times faster
   (ratio >= 30).
2. Replay: the sample backtest's path for one record (put on the engine -> dispatch -> matcher
   hook -> strategy handler -> MDS -> decision) against a loop that only calls the strategy's
   handler on the same records (no engine, no matching; the exchanges tell the strategy of its
   orders directly, so its quotes are launched and cancelled as in the replay): target at most 3
   times that loop's time (ratio >= 1/3).
   Ratio = replay time / handler-only time (lower is better); target <= 3.
"""
import math
import time

from benchutil import best_of, compare, example, header, summary
from pymatch import PyMatcher, PyOrder
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.base.c_quotecore import c_orderkit, c_transaction
from varnel.engine import c_feedhub, c_topicdesk
from varnel.exchange_profile import c_sessiongrid as sg
from dorvik.capi import c_engine

sample = example("backtest_sample")

T0 = 1704187800.0
N_ORDERS = 10


class NullEngine:
    """An engine that is not native and drops what it is given."""

    def put(self, **kwargs):
        pass

    def register_handler(self, **kwargs):
        pass

    def unregister_handler(self, **kwargs):
        pass


class TellStrategy(NullEngine):
    """Hands the exchanges' order and report events straight to the strategy, so that its quotes
    come and go as in the replay (they are never filled here: no exchange sees the data)."""

    strategy = None

    def put(self, topic=None, order=None, report=None, **kwargs):
        if order is not None:
            self.strategy.on_order(order)
        if report is not None:
            self.strategy.on_report(report)


def transactions(n=20000):
    # Prices above every working buy limit: nothing fills, so every record tests all 10 orders.
    return [c_transaction.TransactionData(ticker="AAA", timestamp=T0 + i * 0.01, price=10.0 + (i % 7) * 0.01,
                                          volume=100.0, side=10 if i % 2 else 16, notional=1000.0, multiplier=1.0)
            for i in range(n)]


def check_same_rules():
    """The baseline is only a fair one if it fills like the exchange: both run one mixed stream."""
    import random
    rng = random.Random(5)
    sim = SimMatchEx("AAA", dorvik=NullEngine(), seed=9, hit_prob=0.7)
    py = PyMatcher(seed=9, hit_prob=0.7)
    ours, theirs = [], []
    for i in range(200):
        if i % 10 == 0:
            side, limit = (10, 10.0 + rng.uniform(-0.15, 0.05)) if i % 20 else (16, 10.0 + rng.uniform(-0.05, 0.15))
            o = c_orderkit.TradeInstruction(ticker="AAA", timestamp=T0 + i, side=side, volume=500.0, order_type=10,
                                            limit_price=limit)
            sim.launch_order(o)
            p = PyOrder(order_id=i, timestamp=T0 + i, side=side, volume=500.0, limit_price=limit)
            py.launch(p)
            ours.append(o)
            theirs.append(p)
        r = c_transaction.TransactionData(ticker="AAA", timestamp=T0 + i + 0.5, price=10.0 + rng.uniform(-0.1, 0.1),
                                          volume=float(rng.randrange(1, 300)), side=10 if i % 3 else 16,
                                          notional=0.0, multiplier=1.0)
        sim(market_data=r)
        py(r)
    for o, p in zip(ours, theirs):
        assert math.isclose(o.filled_volume, p.filled_volume) and o.order_state_int == p.order_state, (o, p)
        assert math.isclose(o.filled_notional, p.filled_notional, rel_tol=1e-12)
    states = {o.order_state_int for o in ours}
    assert 7 in states and states & {5, 6}, states


def bench_matching():
    check_same_rules()
    records = transactions()
    sim = SimMatchEx("AAA", dorvik=NullEngine(), seed=1)
    py = PyMatcher(seed=1)
    for i in range(N_ORDERS):
        limit = 9.0 + i * 0.01
        sim.launch_order(c_orderkit.TradeInstruction(ticker="AAA", timestamp=T0 - 1, side=10, volume=100.0,
                                                     order_type=10, limit_price=limit))
        py.launch(PyOrder(order_id=i, timestamp=T0 - 1, side=10, volume=100.0, limit_price=limit))

    def run_ours():
        for r in records:
            sim(market_data=r)

    def run_python():
        for r in records:
            py(r)

    t_ours, t_py = best_of(run_ours, 5), best_of(run_python, 5)
    assert len(sim.working) == N_ORDERS and len(py.working) == N_ORDERS, "an order filled: not the intended case"
    n = len(records)
    return compare(f"sim(market_data=) vs plain Python, {N_ORDERS} orders", t_ours * 1e9 / n, t_py * 1e9 / n,
                   target=30.0, note="per record")


def bench_replay():
    sg.PROFILE_CN.activate()
    try:
        records = sample.make_day(2024)
        topics = c_topicdesk.TOPIC

        def replay_run():
            engine = c_engine.DorvikEx()
            mds = c_feedhub.MarketDataService()
            exchanges, strategy = sample.build(engine, topics, mds, 1)
            started = time.perf_counter()
            sample.replay(engine, topics, records)
            elapsed = time.perf_counter() - started
            sample.teardown(engine, topics, exchanges, strategy)
            fills = sum(len(b.fills) for b in strategy.books.values())
            assert fills > 0 and mds.timestamp == records[-1].timestamp, "the replay did not reach the strategy"
            return elapsed, fills

        def handler_run():
            mds = c_feedhub.MarketDataService()
            told = TellStrategy()
            exchanges = {t: SimMatchEx(t, dorvik=told, seed=1) for t in sample.TICKERS}
            strategy = told.strategy = sample.Strategy(mds, exchanges)
            on_data = strategy.on_data
            started = time.perf_counter()
            for r in records:
                on_data(market_data=r)
            return time.perf_counter() - started

        runs = [replay_run() for _ in range(3)]
        t_replay, fills = min(runs)
        t_handler = min(handler_run() for _ in range(3))
    finally:
        sg.PROFILE_DEFAULT.activate()
    n = len(records)
    return compare("replay path vs the strategy handler alone", t_replay * 1e9 / n, t_handler * 1e9 / n,
                   target=1 / 3, note=f"per record; {n} records, {fills} fills; engine path "
                                      f"{n / t_replay:,.0f} records/s, handler alone {n / t_handler:,.0f}")


if __name__ == "__main__":
    header(__doc__.strip().splitlines()[0])
    bench_matching()
    bench_replay()
    summary()
