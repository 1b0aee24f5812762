"""The replay path with a fill every 10 records, from one run: time per record and per fill.

Transactions of one ticker are put on the engine and drained one at a time (the sample backtest's
replay) to a registered SimMatchEx holding one large resting buy limit; every 10th transaction is
priced under the limit and fills part of it: the exchange writes the fill into the order, keeps a
report in its `trades` and publishes the report and the order, which reach a Python handler on the
report topic. The same records priced above the limit give the path without fills; per fill =
(time with fills - time without) / fills.

There is no baseline in the run: compare two builds' figures (the last line, or --json PATH).
"""
import time

from benchutil import example, figure, header, options, quick, summary
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.base.c_quotecore import c_orderkit, c_transaction
from varnel.engine import c_topicdesk
from dorvik.capi import c_engine

sample = example("backtest_sample")
TOPIC = c_topicdesk.TOPIC
TICKER = "600000.SH"
T0 = 1708306200.0
BUY, SELL, LIMIT = 10, 16, 10
LIMIT_PRICE = 10.0
FILL_EVERY = 10
TRADE_VOLUME = 100.0


def transactions(n, fills):
    """n transactions; with `fills`, every FILL_EVERY-th is priced under the limit."""
    def price(i):
        return LIMIT_PRICE - 0.01 if fills and i % FILL_EVERY == FILL_EVERY - 1 else LIMIT_PRICE + 0.01 * (1 + i % 3)
    return [c_transaction.TransactionData(ticker=TICKER, timestamp=T0 + 1.0 + i * 0.001, price=price(i),
                                          volume=TRADE_VOLUME, side=BUY if i % 2 else SELL,
                                          notional=price(i) * TRADE_VOLUME, multiplier=1.0)
            for i in range(n)]


def run(records):
    """Seconds for the replay of the records, and the number of fills (checked three ways)."""
    engine = c_engine.DorvikEx()
    exchange = SimMatchEx(TICKER, dorvik=engine, topic_set=TOPIC, seed=1)
    exchange.register()
    reports = []
    engine.register_handler(topic=TOPIC.on_report, handler=lambda report, **kw: reports.append(report))
    order = c_orderkit.TradeInstruction(ticker=TICKER, timestamp=T0, side=BUY, volume=1e12, order_type=LIMIT,
                                        limit_price=LIMIT_PRICE)
    exchange.launch_order(order)
    engine.drain()
    try:
        started = time.perf_counter()
        sample.replay(engine, TOPIC, records)
        elapsed = time.perf_counter() - started
    finally:
        exchange.unregister()
    fills = len(order.trades)
    assert len(reports) == fills and order.filled_volume == fills * TRADE_VOLUME, "a fill was not reported"
    assert exchange.publish_failures == 0, "an event was not queued"
    return elapsed, fills


def main():
    options(__doc__.splitlines()[0])
    header(__doc__.splitlines()[0], ratios=False)
    n, repeat = (5_000, 2) if quick() else (50_000, 5)
    with_fills, without = transactions(n, True), transactions(n, False)
    t_fill = t_none = float("inf")
    for _ in range(repeat):  # the two in turn, so that a change in the machine's load hits both
        elapsed, fills = run(with_fills)
        t_fill = min(t_fill, elapsed)
        elapsed, none = run(without)
        t_none = min(t_none, elapsed)
    assert fills == n // FILL_EVERY and none == 0, (fills, none)
    per_record = t_fill * 1e9 / n
    per_fill = (t_fill - t_none) * 1e9 / fills
    figure("per record, a fill every 10 records", per_record, note=f"{n:,} records, {fills:,} fills")
    figure("per record, the same records without fills", t_none * 1e9 / n)
    figure("per fill (difference / fills)", per_fill, note="fill, report copies, publishing, a Python handler")
    summary()
    print(f"fill path: {per_record:.0f} ns/record, {per_fill:.0f} ns/fill")


if __name__ == "__main__":
    main()
