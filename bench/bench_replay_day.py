"""The sample backtest's day through the event engine against a plain-Python loop with no engine, at
1 and at 100 tickers, from one run.

- ours: the sample's set-up (`backtest_sample.build`: one SimMatchEx per ticker registered on the
  engine DORVIK, a fresh MarketDataService, the sample's strategy on every ticker's realtime topic
  and on the order and report topics) and its replay: every record is put on its realtime topic and
  drained at once;
- baseline: the same records, exchanges and strategy with no engine (the exchanges publish into a
  list): for each record the loop calls the ticker's exchange, `exchange(market_data=r)`, then the
  strategy's handler (which feeds MDS and decides), then hands the exchanges' order and report
  events to the strategy's handlers in the order the engine would. It stands for the fastest
  Python-driven peers, which make one native call per event.
Both sides must give the strategy the same fills; that is checked on every run. Target: ours at
most 1.3 times the baseline's time per record at each ticker count (ratio >= 1/1.3).

Data: the sample's generator and opening prices spread over 100 tickers. One ticker replays the
whole day; 100 tickers replay its first minutes (--minutes; --minutes 330 is the whole day, about
1.2 million records).
"""
import collections
import time

from benchutil import best_of_each, compare, example, header, options, quick, summary
from varnel.engine import c_feedhub, c_topicdesk
from varnel.exchange_profile import c_sessiongrid as sg

sample = example("backtest_sample")
TOPIC = c_topicdesk.TOPIC
SEED = 2024
TARGET = 1 / 1.3


def tickers(n):
    """n tickers with opening prices between 5 and 50; the sample's own first ticker when n is 1."""
    if n == 1:
        first = next(iter(sample.TICKERS))
        return {first: sample.TICKERS[first]}
    return {f"{600000 + 3 * i}.SH": round(5.0 + (i * 7.37) % 45.0, 2) for i in range(n)}


class Outbox:
    """Stands in for the engine on the baseline's side: keeps the handlers that `build` registers
    and the events the exchanges publish, for the loop to hand over after the strategy's handler."""

    def __init__(self):
        self.handlers = {}
        self.events = collections.deque()

    def put(self, **event):
        self.events.append(event)

    def register_handler(self, topic, handler):
        self.handlers[topic] = handler

    def unregister_handler(self, topic, handler):
        self.handlers.pop(topic, None)


def fills_of(strategy):
    return {ticker: list(book.fills) for ticker, book in strategy.books.items()}


def engine_run(records, names):
    engine = c_topicdesk.DORVIK
    exchanges, strategy = sample.build(engine, TOPIC, c_feedhub.MarketDataService(), SEED, names)
    try:
        started = time.perf_counter()
        sample.replay(engine, TOPIC, records)
        elapsed = time.perf_counter() - started
    finally:
        sample.teardown(engine, TOPIC, exchanges, strategy)
    return elapsed, fills_of(strategy)


def direct_run(records, names):
    outbox = Outbox()
    exchanges, strategy = sample.build(outbox, TOPIC, c_feedhub.MarketDataService(), SEED, names)
    on_data, events, handlers = strategy.on_data, outbox.events, outbox.handlers
    try:
        started = time.perf_counter()
        for r in records:
            exchanges[r.ticker](market_data=r)
            on_data(market_data=r)
            while events:
                event = events.popleft()
                handlers[event["topic"]](**event)
        elapsed = time.perf_counter() - started
    finally:
        sample.teardown(outbox, TOPIC, exchanges, strategy)
    return elapsed, fills_of(strategy)


def bench(n_tickers, minutes, repeat):
    names = tickers(n_tickers)
    close = min(sample.DAY_CLOSE, sample.DAY_OPEN + minutes * 60.0)
    records = sample.make_day(SEED, names, close)
    results = {"ours": [], "baseline": []}

    def side(name, run):
        def timed():
            results[name].append(run(records, names))
        return timed

    best_of_each([side("ours", engine_run), side("baseline", direct_run)], repeat)
    expected = results["ours"][0][1]
    n_fills = sum(len(f) for f in expected.values())
    assert n_fills > 0, "the strategy never filled: the replay is too short to compare fills"
    for name, runs in results.items():
        for _, fills in runs:
            assert fills == expected, f"{name}: the fills differ from the engine's first run"
    t_ours = min(t for t, _ in results["ours"])
    t_base = min(t for t, _ in results["baseline"])
    n = len(records)
    span = "the whole day" if close >= sample.DAY_CLOSE else f"the first {minutes:g} min"
    compare(f"replay of a day, {n_tickers} ticker{'s' if n_tickers > 1 else ''}: engine vs direct loop",
            t_ours * 1e9 / n, t_base * 1e9 / n, target=TARGET,
            note=f"per record; {n:,} records ({span}), {n_fills} fills, the same on both sides; engine "
                 f"{n / t_ours:,.0f} records/s, direct loop {n / t_base:,.0f}")


def main():
    args = options(__doc__.splitlines()[0], more=lambda p: p.add_argument(
        "--minutes", type=float, default=10.0, help="minutes of the day replayed at 100 tickers (default 10)"))
    header(" ".join(__doc__.split("\n\n")[0].split()))
    sg.PROFILE_CN.activate()
    try:
        if quick():
            bench(1, 60.0, 1)
            bench(100, 2.0, 1)
        else:
            bench(1, 330.0, 3)
            bench(100, args.minutes, 3)
    finally:
        sg.PROFILE_DEFAULT.activate()
    summary()


if __name__ == "__main__":
    main()
