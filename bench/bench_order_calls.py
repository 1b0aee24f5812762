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
4. Cancels with 100 and 10,000 orders resting, each way an order can be named: the working order
   itself, a copy of it, an ORDER_CANCEL instruction of its id given to `exchange(order=...)` and
   carried by a cancel event (put, then the engine drained), an order that no longer works (a
   failed cancel), and a working order whose id was reset. As in 1, a few orders are launched per
   round on top of the resting ones and cancelled (timed). Ours: with 10,000 resting; baseline:
   with 100. Target: at most 2 times the cost with 100 (ratio >= 0.5).
   The same with the orders cancelled picked at random among the resting ones (replaced outside
   the timing): no target, as there the memory of 10,000 orders outgrows the processor's caches
   and every cancel waits for memory that the one with 100 finds in them; a cancel that walks the
   resting orders shows there whatever the position of the order it looks for.
"""
import contextlib
import copy
import random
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
BUY, LIMIT, CANCEL = 10, 10, 1
FIELDS = dict(ticker=TICKER, timestamp=T0, side=BUY, volume=100.0, order_type=LIMIT, limit_price=1.0)


def new_order(**extra):
    return c_orderkit.TradeInstruction(**FIELDS, **extra)


def registered_exchange():
    engine = c_engine.DorvikEx()
    exchange = SimMatchEx(TICKER, dorvik=engine, topic_set=c_topicdesk.TOPIC, seed=1)
    exchange.register()
    return engine, exchange


@contextlib.contextmanager
def resting_exchange(resting):
    """A registered exchange with `resting` orders working (given with it as a list); the count must
    be the same at the end. Unregistered at the end."""
    engine, exchange = registered_exchange()
    try:
        live = [new_order() for _ in range(resting)]
        for order in live:
            exchange.launch_order(order)
        engine.drain()
        yield engine, exchange, live
        assert len(exchange.working) == resting, "the resting orders changed during the benchmark"
    finally:
        exchange.unregister()


def placement_cost(resting, per_round, rounds):
    """Least time per launch_order over the rounds, with `resting` orders working throughout."""
    with resting_exchange(resting) as (engine, exchange, _):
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


def cancel_instruction(o):
    return c_orderkit.TradeInstruction(**{**FIELDS, "order_type": CANCEL}, order_id=o.order_id)


CANCEL_CASES = ("the working order", "a copy", "ORDER_CANCEL, exchange(order=)", "ORDER_CANCEL, cancel event",
                "an order not working", "an order whose id was reset")


def cancel_costs(resting, per_round, rounds, picked_at_random):
    """Least time per cancel of each case over the rounds, with `resting` orders working throughout."""
    topic = c_topicdesk.TOPIC.cancel_order(ticker=TICKER)
    rng = random.Random(resting)
    best = dict.fromkeys(CANCEL_CASES, float("inf"))
    renamed = 0
    with resting_exchange(resting) as (engine, exchange, live):
        cancel = exchange.cancel_order
        finished = [new_order() for _ in range(per_round)]
        for o in finished:
            exchange.launch_order(o)
            cancel(order=o)
        for _ in range(rounds):
            for case in CANCEL_CASES:
                if picked_at_random:
                    picked = rng.sample(range(resting), per_round)
                    victims = [live[i] for i in picked]
                else:
                    picked, victims = [], [new_order() for _ in range(per_round)]
                    for o in victims:
                        exchange.launch_order(o)
                if case == "a copy":
                    targets = [copy.copy(o) for o in victims]
                elif case.startswith("ORDER_CANCEL"):
                    targets = [cancel_instruction(o) for o in victims]
                elif case == "an order not working":
                    targets = finished
                else:
                    targets = victims
                if case == "an order whose id was reset":
                    for o in victims:
                        renamed += 1
                        o.reset_order_id(f"renamed-{renamed}")
                engine.drain()
                started = time.perf_counter()
                if case == "ORDER_CANCEL, cancel event":
                    for t in targets:
                        engine.put(topic=topic, order=t)
                    engine.drain()
                elif case == "ORDER_CANCEL, exchange(order=)":
                    for t in targets:
                        exchange(order=t)
                else:
                    for t in targets:
                        cancel(order=t)
                best[case] = min(best[case], (time.perf_counter() - started) / per_round)
                if case == "an order not working":
                    for o in victims:
                        cancel(order=o)
                assert all(o.order_state_int == 9 for o in victims), f"{case}: an order was not cancelled"
                for i in picked:
                    live[i] = new_order()
                    exchange.launch_order(live[i])
                engine.drain()
    return best


def bench_cancels(rounds):
    for picked_at_random in (False, True):
        per = {n: cancel_costs(n, 50, rounds, picked_at_random) for n in (100, 10_000)}
        for case in CANCEL_CASES:
            name = f"cancel: {case}{', random' if picked_at_random else ''}, 10,000 resting vs 100"
            ours, baseline = per[10_000][case] * 1e9, per[100][case] * 1e9
            if picked_at_random:
                compare(name, ours, baseline, note="no target")
            else:
                compare(name, ours, baseline, target=0.5)


def main():
    options(__doc__.splitlines()[0])
    header(__doc__.splitlines()[0])
    if quick():
        bench_placement(2)
        bench_creation(2_000, 1)
        bench_cancel(500, 1)
        bench_cancels(2)
    else:
        bench_placement(20)
        bench_creation(20_000, 5)
        bench_cancel(5_000, 3)
        bench_cancels(20)
    summary()


if __name__ == "__main__":
    main()
