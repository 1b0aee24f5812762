"""The cost of the order calls of a simulated exchange, from one run (time per call).

1. Placement as orders rest: `launch_order` on a SimMatchEx registered on an engine, with 100,
   1,000 and 10,000 orders already working (orders made beforehand with their default ids; a few
   are launched per round, then cancelled outside the timing, so the count stays put). Ours: with
   10,000 resting; baseline: with 100. Target: at most 2 times the cost with 100 (ratio >= 0.5).
   The 1,000 figure is shown against 100 with no target.
2. TradeInstruction creation: with the default id (made afresh for every order) against an
   explicit integer id; and with the explicit id against the plain-Python order of the matching
   baseline (bench/pymatch.py's PyOrder, a class with `__slots__`) given the same values. No
   target.
3. `cancel_order` with one working order, against `launch_order` of the same order on the same
   exchange (each call timed alone, the timer's own cost taken off). No target.
"""
import statistics
import time

from benchutil import compare, header, options, quick, summary
from pymatch import PyOrder
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.base.c_quotecore import c_orderkit
from varnel.engine import c_topicdesk
from dorvik.capi import c_engine

TICKER = "600000.SH"
T0 = 1708306200.0
BUY, LIMIT = 10, 10
FIELDS = dict(ticker=TICKER, timestamp=T0, side=BUY, volume=100.0, order_type=LIMIT, limit_price=1.0)


def new_order(**extra):
    return c_orderkit.TradeInstruction(**FIELDS, **extra)


def registered_exchange():
    engine = c_engine.DorvikEx()
    exchange = SimMatchEx(TICKER, dorvik=engine, topic_set=c_topicdesk.TOPIC, seed=1)
    exchange.register()
    return engine, exchange


def placement_cost(resting, per_round, rounds):
    """Least time per launch_order over the rounds, with `resting` orders working throughout."""
    engine, exchange = registered_exchange()
    try:
        for _ in range(resting):
            exchange.launch_order(new_order())
        engine.drain()
        best = float("inf")
        for _ in range(rounds):
            batch = [new_order() for _ in range(per_round)]
            launch = exchange.launch_order
            started = time.perf_counter()
            for order in batch:
                launch(order)
            best = min(best, (time.perf_counter() - started) / per_round)
            for order in batch:
                exchange.cancel_order(order=order)
            engine.drain()
        assert len(exchange.working) == resting, "the resting orders changed during the benchmark"
    finally:
        exchange.unregister()
    return best


def bench_placement(rounds):
    per = {n: placement_cost(n, max(10, n // 100), rounds) * 1e9 for n in (100, 1_000, 10_000)}
    compare("launch_order, 10,000 resting vs 100", per[10_000], per[100], target=0.5)
    compare("launch_order, 1,000 resting vs 100", per[1_000], per[100], note="no target")


def bench_creation(n, repeat):
    ids = list(range(1, n + 1))
    make = c_orderkit.TradeInstruction

    def default_id():
        for _ in ids:
            make(**FIELDS)

    def explicit_id():
        for i in ids:
            make(**FIELDS, order_id=i)

    def plain():
        for i in ids:
            PyOrder(order_id=i, timestamp=T0, side=BUY, volume=100.0, limit_price=1.0)

    t = {fn.__name__: float("inf") for fn in (default_id, explicit_id, plain)}
    for _ in range(repeat):
        for fn in (default_id, explicit_id, plain):
            started = time.perf_counter()
            fn()
            t[fn.__name__] = min(t[fn.__name__], time.perf_counter() - started)
    per = {k: v * 1e9 / n for k, v in t.items()}
    compare("TradeInstruction, default id vs explicit id", per["default_id"], per["explicit_id"], note="no target")
    compare("TradeInstruction, explicit id vs Python PyOrder", per["explicit_id"], per["plain"], note="no target")


def timer_cost(n=2000):
    clock = time.perf_counter
    samples = []
    for _ in range(n):
        started = clock()
        samples.append(clock() - started)
    return statistics.median(samples)


def bench_cancel(n, repeat):
    """Each order is launched and cancelled at once, so one order is working at each cancel."""
    clock = time.perf_counter
    overhead = timer_cost()
    best_launch = best_cancel = float("inf")
    for _ in range(repeat):
        engine, exchange = registered_exchange()
        orders = [new_order() for _ in range(n)]
        launch, cancel = exchange.launch_order, exchange.cancel_order
        t_launch = t_cancel = 0.0
        try:
            for order in orders:
                started = clock()
                launch(order)
                launched = clock()
                cancel(order=order)
                t_cancel += clock() - launched
                t_launch += launched - started
            engine.drain()
        finally:
            exchange.unregister()
        assert not exchange.working and len(exchange.history) == n, "an order was not cancelled"
        assert all(o.order_state_int == 9 for o in orders)
        best_launch = min(best_launch, t_launch / n - overhead)
        best_cancel = min(best_cancel, t_cancel / n - overhead)
    compare("cancel_order, one working, vs launch_order", best_cancel * 1e9, best_launch * 1e9,
            note=f"no target; timer cost {overhead * 1e9:.0f} ns taken off each call")


def main():
    options(__doc__.splitlines()[0])
    header(__doc__.splitlines()[0])
    if quick():
        bench_placement(2)
        bench_creation(2_000, 1)
        bench_cancel(500, 1)
    else:
        bench_placement(20)
        bench_creation(20_000, 5)
        bench_cancel(5_000, 3)
    summary()


if __name__ == "__main__":
    main()
