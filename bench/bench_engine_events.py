"""What an event costs on the engine as exchanges are added, from one run (time per event: every
event is one `put` of a transaction record on its realtime topic followed by `drain()`, as in the
sample backtest's replay).

1. Many exchanges: one SimMatchEx per ticker registered on the engine DORVIK and a Python strategy
   on every ticker's realtime topic (it feeds MDS with every record and, every 50th record, places
   a buy limit that fills on that ticker's next transaction; it also listens to the order and
   report topics); the events are spread evenly over the tickers. Ours: 100 tickers; baseline: the
   same with 1 ticker. Target: at most 1.3 times the 1-ticker cost per event (ratio >= 1/1.3).
2. The engine alone: put + drain on an engine with nothing registered, against a plain Python
   function called with the same keywords (`def f(topic, market_data)` called as
   `f(topic=t, market_data=r)`). Target: at most 2.5 times the call (ratio >= 0.4). Also shown,
   with no target: against a function that keeps the keywords in a dictionary, as the engine keeps
   an event's (`def handler(**event)`).
3. One exchange: the same put + drain with one SimMatchEx without orders registered for the
   events' ticker, against the engine alone. Target: the exchange adds at most 0.3 us per event.
"""
import time

from benchutil import best_of_each, compare, compare_added, example, header, options, quick, summary
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.base.c_quotecore import c_orderkit, c_transaction
from varnel.engine import c_feedhub, c_topicdesk
from dorvik.capi import c_engine

sample = example("backtest_sample")
TOPIC = c_topicdesk.TOPIC
T0 = 1708306200.0
BUY, SELL, LIMIT = 10, 16, 10
ORDER_EVERY = 50


def ticker_names(n):
    return [f"{600000 + 3 * i}.SH" for i in range(n)]


def transactions(names, n):
    """n transactions spread round-robin over the tickers, prices wandering around 10."""
    return [c_transaction.TransactionData(ticker=names[i % len(names)], timestamp=T0 + i * 0.001,
                                          price=10.0 + 0.01 * (i % 7), volume=100.0, side=BUY if i % 2 else SELL,
                                          notional=1000.0 + 1.0 * (i % 7), multiplier=1.0)
            for i in range(n)]


class Quoter:
    """The strategy of the many-exchanges case: MDS sees every record; every ORDER_EVERY-th record
    places a buy limit above its price, which the ticker's next transaction fills."""

    def __init__(self, mds, exchanges):
        self.mds = mds
        self.exchanges = exchanges
        self.seen = self.placed = self.reports = self.order_events = 0

    def on_data(self, market_data, **kwargs):
        self.mds.on_market_data(market_data)
        self.seen += 1
        if self.seen % ORDER_EVERY == 0:
            ticker = market_data.ticker
            self.exchanges[ticker].launch_order(c_orderkit.TradeInstruction(
                ticker=ticker, timestamp=market_data.timestamp, side=BUY, volume=100.0, order_type=LIMIT,
                limit_price=market_data.price + 1.0))
            self.placed += 1

    def on_report(self, report, **kwargs):
        self.reports += 1

    def on_order(self, order, **kwargs):
        self.order_events += 1


def many_exchanges_run(n_tickers, records):
    engine = c_topicdesk.DORVIK
    names = ticker_names(n_tickers)
    exchanges = {t: SimMatchEx(t, dorvik=engine, topic_set=TOPIC, seed=i + 1) for i, t in enumerate(names)}
    strategy = Quoter(c_feedhub.MarketDataService(), exchanges)
    handlers = [(TOPIC.realtime(ticker=t), strategy.on_data) for t in names]
    handlers += [(TOPIC.on_report, strategy.on_report), (TOPIC.on_order, strategy.on_order)]
    for exchange in exchanges.values():
        exchange.register()
    for topic, handler in handlers:
        engine.register_handler(topic=topic, handler=handler)
    try:
        started = time.perf_counter()
        sample.replay(engine, TOPIC, records)
        elapsed = time.perf_counter() - started
    finally:
        for topic, handler in handlers:
            engine.unregister_handler(topic=topic, handler=handler)
        for exchange in exchanges.values():
            exchange.unregister()
    working = sum(len(x.working) for x in exchanges.values())
    assert strategy.seen == len(records) and strategy.placed > 0, "the records did not reach the strategy"
    assert strategy.reports == strategy.placed - working, "an order did not fill on its ticker's next transaction"
    return elapsed, strategy


def bench_many_exchanges(n_events, repeat):
    times = {1: float("inf"), 100: float("inf")}
    records = {n: transactions(ticker_names(n), n_events) for n in times}
    fills = {}
    for _ in range(repeat):  # the two in turn, so that a change in the machine's load hits both
        for n in times:
            elapsed, strategy = many_exchanges_run(n, records[n])
            times[n] = min(times[n], elapsed)
            fills[n] = strategy.reports
    per = {n: t * 1e9 / n_events for n, t in times.items()}
    compare("per event, 100 exchanges vs 1", per[100], per[1], target=1 / 1.3,
            note=f"{n_events:,} events; {fills[100]} and {fills[1]} fills")


def put_drain_loop(engine, topic, records):
    put, drain = engine.put, engine.drain

    def run():
        for r in records:
            put(topic=topic, market_data=r)
            drain()
    return run


def bench_engine_alone(n_events, repeat):
    ticker = "600000.SH"
    records = transactions([ticker], n_events)
    topic = TOPIC.push(records[0])
    bare = c_engine.DorvikEx()
    with_exchange = c_engine.DorvikEx()
    exchange = SimMatchEx(ticker, dorvik=with_exchange, topic_set=TOPIC, seed=1)
    exchange.register()

    def handler(**event):
        pass

    def named(topic, market_data):
        pass

    def call_loop(fn):
        def run():
            for r in records:
                fn(topic=topic, market_data=r)
        return run

    try:
        t_bare, t_call, t_named, t_exchange = best_of_each(
            [put_drain_loop(bare, topic, records), call_loop(handler), call_loop(named),
             put_drain_loop(with_exchange, topic, records)], repeat)
    finally:
        exchange.unregister()
    assert exchange.timestamp == records[-1].timestamp, "the exchange did not see the events"
    assert bare.pending == 0 and bare.refused == 0, "the engine dropped or kept events"
    per = lambda t: t * 1e9 / n_events  # noqa: E731
    compare("put + drain, nothing registered, vs keyword call", per(t_bare), per(t_named), target=0.4,
            note=f"{n_events:,} events; the call is f(topic, market_data)")
    compare("put + drain, nothing registered, vs **kwargs call", per(t_bare), per(t_call),
            note="no target; the call is handler(**event)")
    compare_added("put + drain with one idle exchange vs without", per(t_exchange), per(t_bare), most=300.0,
                  note="a registered SimMatchEx with no orders")


def main():
    options(__doc__.splitlines()[0])
    header(" ".join(__doc__.split("\n\n")[0].split()))
    if quick():
        bench_many_exchanges(5_000, 1)
        bench_engine_alone(20_000, 2)
    else:
        bench_many_exchanges(50_000, 3)
        bench_engine_alone(200_000, 5)
    summary()


if __name__ == "__main__":
    main()
