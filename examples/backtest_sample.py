"""A one-day backtest on the simulated exchange, on data made here with a fixed seed.

One China-market trading day (2024-02-19) for three tickers: order-book ticks and trades through
the morning session, snapshot ticks without trades over the lunch break, then the afternoon. Every
record is queued on the event engine DORVIK under its realtime topic and dispatched at once: the
simulated exchange of its ticker (SimMatchEx, registered on DORVIK) matches the working orders
against it, and the strategy's handler feeds the market-data service MDS and decides.

The strategy is deliberately small: a mean-reversion quoter. A monitor keeps an exponential average
of each ticker's trade prices; when the last price (read from MDS) is below the average by more than
a threshold the strategy bids at the best bid, when it is above the average and it holds shares it
offers them at the best ask. Quotes older than QUOTE_LIFE seconds are cancelled, nothing is quoted
over the lunch break, and every order still working at the close is cancelled by end of day. The
strategy learns of its fills only through the engine's order and report events.

The strategy sells shares the same day it buys them. The CN market allows selling shares only from
the trading day after they were bought; neither this sample nor SimMatchEx models that rule.

It prints, per ticker, the number of fills, the shares bought and sold, the position, the last
price, the fees and the P&L, then the number of orders placed, and draws a chart of prices, fills
and P&L.

Run: python3 examples/backtest_sample.py [--chart PATH] [--seed N]
"""
import argparse
import math
import pathlib
import random
import sys
import time

from varnel.base.c_quotecore.c_orderkit import OrderState, TradeInstruction
from varnel.base.c_quotecore.c_quotecore import DataType
from varnel.base.c_quotecore.c_transaction import OrderType, TickData, TransactionData, TransactionSide
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.engine import c_feedhub, c_topicdesk
from varnel.exchange_profile import c_sessiongrid as sg

DAY_OPEN = 1708306200.0                 # 2024-02-19 09:30 in Shanghai
BREAK_START = DAY_OPEN + 2 * 3600       # 11:30
BREAK_END = DAY_OPEN + 3.5 * 3600       # 13:00
DAY_CLOSE = DAY_OPEN + 5.5 * 3600       # 15:00
TICKERS = {"600000.SH": 7.00, "600036.SH": 33.50, "601318.SH": 41.20}   # ticker: opening price
TICK_SIZE = 0.01
BUY, SELL = TransactionSide.SIDE_BUY, TransactionSide.SIDE_SELL
LIMIT = OrderType.ORDER_LIMIT

LOT = 1000.0                            # shares per order
MAX_POSITION = 3000.0                   # shares per ticker
THRESHOLD = 0.0015                      # relative distance from the average that triggers a quote
QUOTE_LIFE = 30.0                       # seconds a quote may work before it is cancelled
LATENCY = 0.001                         # seconds between a record and an order it triggers
FEE_RATE = 0.00025                      # fee per unit of notional

REPO = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_CHART = REPO / "docs" / "backtest_sample.png"


# ---- data ---------------------------------------------------------------------------------------
def _book(mid, rng, side):
    """Five levels away from the mid price, best first, as (price, volume)."""
    sign = -1 if side == "bid" else 1
    first = round(mid + sign * TICK_SIZE, 2)
    return [(round(first + sign * i * TICK_SIZE, 2), float(rng.randrange(5, 60) * 100)) for i in range(5)]


def _ticker_records(ticker, open_price, rng, close=DAY_CLOSE):
    """Ticks every 3 s with a few trades between them in both sessions, until `close`; one snapshot
    tick a minute over the lunch break. The price walks on the tick grid and drifts back toward its
    opening."""
    records = []
    mid = open_price
    volume_total = notional_total = 0.0
    trade_count = 0
    t = DAY_OPEN + rng.uniform(0.0, 1.0)
    while t < close:
        in_break = BREAK_START <= t < BREAK_END
        if not in_break:
            step = rng.choice((-1, 0, 0, 1)) * TICK_SIZE
            step += TICK_SIZE * (rng.random() < 0.05) * (1 if mid < open_price else -1)
            mid = max(TICK_SIZE, round(mid + step, 2))
        bid, ask = _book(mid, rng, "bid"), _book(mid, rng, "ask")
        if not in_break:
            for _ in range(rng.randrange(0, 4)):
                t_trade = t + rng.uniform(0.05, 2.9)
                buyer = rng.random() < 0.5
                price = ask[0][0] if buyer else bid[0][0]
                size = float(rng.randrange(1, 30) * 100)
                trade_count += 1
                volume_total += size
                notional_total += size * price
                records.append(TransactionData(
                    ticker=ticker, timestamp=t_trade, price=price, volume=size, notional=price * size,
                    side=BUY if buyer else SELL, transaction_id=trade_count, multiplier=1.0))
        records.append(TickData(
            ticker=ticker, timestamp=t, last_price=records[-1].price if records else open_price,
            bid_price=bid[0][0], bid_volume=bid[0][1], ask_price=ask[0][0], ask_volume=ask[0][1],
            total_traded_volume=volume_total, total_traded_notional=notional_total,
            total_trade_count=trade_count, bid=bid, ask=ask))
        t += 60.0 if in_break else 3.0
        if BREAK_START <= t < BREAK_END and not in_break:
            t = BREAK_START  # the first snapshot of the break lands on 11:30
    return records


def make_day(seed=2024, tickers=None, close=DAY_CLOSE):
    """Every record of the day until `close` for the tickers (ticker: opening price; the three of
    TICKERS by default), in time order."""
    rng = random.Random(seed)
    records = []
    for ticker, price in (TICKERS if tickers is None else tickers).items():
        records.extend(_ticker_records(ticker, price, rng, close))
    records.sort(key=lambda r: r.timestamp)
    return records


# ---- strategy -----------------------------------------------------------------------------------
class AveragePrice(c_feedhub.MarketDataMonitor):
    """Exponential average of one ticker's trade prices (its value is None before the first trade)."""

    def __init__(self, ticker, weight=0.02):
        super().__init__(f"average.{ticker}")
        self.ticker = ticker
        self.weight = weight
        self.average = None

    def __call__(self, market_data, **kwargs):
        if market_data.ticker != self.ticker or market_data.dtype != DataType.DTYPE_TRANSACTION:
            return
        price = market_data.price
        self.average = price if self.average is None else self.average + self.weight * (price - self.average)

    def clear(self):
        self.average = None

    @property
    def value(self):
        return {self.ticker: self.average}


class Book:
    """What the strategy knows of one ticker: its working quote, its position and its fills."""

    def __init__(self):
        self.quote = None        # the working TradeInstruction, if any
        self.position = 0.0
        self.cash = 0.0
        self.fees = 0.0
        self.fills = []          # (time, price, signed volume)
        self.last_price = math.nan


class Strategy:
    """The mean-reversion quoter; `on_data` is the engine handler of every realtime record."""

    def __init__(self, mds, exchanges):
        self.mds = mds
        self.exchanges = exchanges
        self.books = {ticker: Book() for ticker in exchanges}
        self.monitors = {ticker: AveragePrice(ticker) for ticker in exchanges}
        for monitor in self.monitors.values():
            mds.add_monitor(monitor)
        self.pnl_curve = []      # (time, P&L of all tickers), one point a minute
        self._next_sample = DAY_OPEN

    # engine handlers --------------------------------------------------------------------------
    def on_data(self, market_data, **kwargs):
        self.mds.on_market_data(market_data)
        ticker = market_data.ticker
        book = self.books.get(ticker)
        if book is None:
            return
        now = market_data.timestamp
        book.last_price = self.mds.get_market_price(ticker)
        if now >= self._next_sample:
            self.pnl_curve.append((now, self.total_pnl()))
            self._next_sample = now + 60.0
        if market_data.dtype == DataType.DTYPE_TICK:
            self.decide(ticker, book, market_data, now)

    def on_report(self, report, **kwargs):
        book = self.books.get(report.ticker)
        if book is None:
            return
        signed = report.volume * report.side.sign
        book.position += signed
        book.cash -= report.notional * report.side.sign
        book.fees += report.fee
        book.fills.append((report.timestamp, report.price, signed))

    def on_order(self, order, **kwargs):
        book = self.books.get(order.ticker)
        if book is not None and book.quote is not None and order.order_id == book.quote.order_id:
            if order.order_state in (OrderState.STATE_FILLED, OrderState.STATE_CANCELED):  # it may quote again
                book.quote = None

    # decisions ------------------------------------------------------------------------------------
    def decide(self, ticker, book, tick, now):
        exchange = self.exchanges[ticker]
        if book.quote is not None:
            if now - book.quote.timestamp >= QUOTE_LIFE:
                exchange.cancel_order(order=book.quote)
            return
        if BREAK_START - QUOTE_LIFE <= now < BREAK_END or now >= DAY_CLOSE - QUOTE_LIFE:
            return
        average = self.monitors[ticker].average
        price = book.last_price
        if average is None or not price > 0:
            return
        if price < average * (1 - THRESHOLD) and book.position + LOT <= MAX_POSITION:
            self.quote(exchange, book, ticker, BUY, tick.bid_price, now)
        elif price > average * (1 + THRESHOLD) and book.position >= LOT:
            self.quote(exchange, book, ticker, SELL, tick.ask_price, now)

    def quote(self, exchange, book, ticker, side, price, now):
        order = TradeInstruction(ticker=ticker, timestamp=now + LATENCY, side=side, volume=LOT, order_type=LIMIT,
                                 limit_price=price)
        book.quote = order
        exchange.launch_order(order)

    # results ----------------------------------------------------------------------------------------
    def pnl(self, book):
        mark = book.last_price if book.last_price > 0 else 0.0
        return book.cash + book.position * mark - book.fees

    def total_pnl(self):
        return sum(self.pnl(book) for book in self.books.values())

    def end_curve(self, now):
        """Ends the P&L curve at `now` with the final P&L (the points before are a minute apart)."""
        if self.pnl_curve and self.pnl_curve[-1][0] == now:
            self.pnl_curve.pop()
        self.pnl_curve.append((now, self.total_pnl()))


# ---- driver -----------------------------------------------------------------------------------
class Progress:
    """A one-line progress bar; redrawn in place on a terminal, a few plain lines otherwise."""

    def __init__(self, total, label, stream=sys.stdout, width=30):
        self.total, self.label, self.stream, self.width = total, label, stream, width
        self.tty = stream.isatty()
        self.shown = -1

    def update(self, done):
        percent = done * 100 // self.total
        if percent == self.shown or (not self.tty and percent // 25 == self.shown // 25 and done != self.total):
            return
        self.shown = percent
        filled = self.width * done // self.total
        bar = "#" * filled + "." * (self.width - filled)
        end = "\r" if self.tty and done != self.total else "\n"
        self.stream.write(f"{self.label} [{bar}] {percent:3d}% {done}/{self.total} records{end}")
        self.stream.flush()


def build(engine, topics, mds, seed, tickers=None):
    """One simulated exchange per ticker (those of TICKERS by default) registered on the engine, and
    the strategy's handlers."""
    tickers = list(TICKERS if tickers is None else tickers)
    exchanges = {}
    for i, ticker in enumerate(tickers):
        exchange = SimMatchEx(ticker, dorvik=engine, topic_set=topics, seed=seed + i, fee_rate=FEE_RATE)
        exchange.register()
        exchanges[ticker] = exchange
    strategy = Strategy(mds, exchanges)
    # After the exchanges: a record reaches its exchange first, so an order it triggers can only
    # fill on later records.
    for ticker in tickers:
        engine.register_handler(topic=topics.realtime(ticker=ticker), handler=strategy.on_data)
    engine.register_handler(topic=topics.on_report, handler=strategy.on_report)
    engine.register_handler(topic=topics.on_order, handler=strategy.on_order)
    return exchanges, strategy


def teardown(engine, topics, exchanges, strategy):
    for ticker in exchanges:
        engine.unregister_handler(topic=topics.realtime(ticker=ticker), handler=strategy.on_data)
    engine.unregister_handler(topic=topics.on_report, handler=strategy.on_report)
    engine.unregister_handler(topic=topics.on_order, handler=strategy.on_order)
    for exchange in exchanges.values():
        exchange.unregister()
    for monitor in strategy.monitors.values():
        strategy.mds.pop_monitor(monitor=monitor)


def replay(engine, topics, records, progress=None):
    """Queues every record on its realtime topic and dispatches it before the next one."""
    put, push, drain = engine.put, topics.push, engine.drain
    if progress is None:  # nothing to count
        for record in records:
            put(topic=push(record), market_data=record)
            drain()
        return
    for i, record in enumerate(records, 1):
        put(topic=push(record), market_data=record)
        drain()
        if i % 500 == 0 or i == len(records):
            progress.update(i)


def draw_chart(strategy, records, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    from datetime import datetime, timedelta, timezone

    shanghai = timezone(timedelta(hours=8))
    when = lambda ts: datetime.fromtimestamp(ts, shanghai)
    tickers = list(strategy.books)
    fig, axes = plt.subplots(len(tickers) + 1, 1, figsize=(10, 2.4 * (len(tickers) + 1)), sharex=True)
    for ax, ticker in zip(axes, tickers):
        trades = [(r.timestamp, r.price) for r in records
                  if r.ticker == ticker and r.dtype == DataType.DTYPE_TRANSACTION]
        trades.append((BREAK_START, math.nan))  # no line across the lunch break
        trades.sort()
        ax.plot([when(t) for t, _ in trades], [p for _, p in trades], lw=0.6, color="0.35", label="trade price")
        fills = strategy.books[ticker].fills
        for sign, marker, color, label in ((1, "^", "tab:green", "bought"), (-1, "v", "tab:red", "sold")):
            pts = [(when(t), p) for t, p, v in fills if (v > 0) == (sign > 0)]
            if pts:
                ax.scatter(*zip(*pts), marker=marker, color=color, s=28, zorder=3, label=label)
        ax.axvspan(when(BREAK_START), when(BREAK_END), color="0.92", label="lunch break")
        ax.set_ylabel(f"{ticker}\nprice (CNY)")
        ax.legend(loc="upper left", fontsize=7, ncol=4)
    curve = strategy.pnl_curve
    axes[-1].plot([when(t) for t, _ in curve], [v for _, v in curve], color="tab:blue")
    axes[-1].axhline(0.0, color="0.6", lw=0.6)
    axes[-1].axvspan(when(BREAK_START), when(BREAK_END), color="0.92")
    axes[-1].set_ylabel("P&L, all tickers\n(CNY, after fees)")
    axes[-1].xaxis.set_major_formatter(mdates.DateFormatter("%H:%M", tz=shanghai))
    axes[0].set_title("Sample backtest, 2024-02-19: prices with the strategy's fills, and its P&L")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def summary(strategy, exchanges, elapsed, n_records):
    print(f"\nreplayed {n_records} records in {elapsed:.2f} s ({n_records / elapsed:,.0f} records/s)")
    print(f"{'ticker':<11}{'fills':>6}{'bought':>9}{'sold':>9}{'position':>10}{'last price':>12}"
          f"{'fees':>9}{'P&L':>10}")
    for ticker, book in strategy.books.items():
        bought = sum(v for _, _, v in book.fills if v > 0)
        sold = -sum(v for _, _, v in book.fills if v < 0)
        print(f"{ticker:<11}{len(book.fills):>6}{bought:>9.0f}{sold:>9.0f}{book.position:>10.0f}"
              f"{book.last_price:>12.2f}{book.fees:>9.2f}{strategy.pnl(book):>10.2f}")
    total_fees = sum(b.fees for b in strategy.books.values())
    print(f"{'all':<11}{sum(len(b.fills) for b in strategy.books.values()):>6}{'':>40}"
          f"{total_fees:>9.2f}{strategy.total_pnl():>10.2f}")
    orders = sum(len(x.history) for x in exchanges.values())
    print(f"orders placed {orders}; quantities in shares, money in CNY; P&L = cash + position at the "
          f"last price - fees")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chart", type=pathlib.Path, default=DEFAULT_CHART, help="where to write the PNG chart")
    parser.add_argument("--seed", type=int, default=2024, help="seed of the generated data")
    args = parser.parse_args(argv)

    sg.PROFILE_CN.activate()
    try:
        records = make_day(args.seed)
        print(f"sample backtest: {len(records)} records of {len(TICKERS)} tickers on 2024-02-19 "
              f"(ticks and trades, lunch break 11:30-13:00)")
        engine, topics = c_topicdesk.DORVIK, c_topicdesk.TOPIC
        exchanges, strategy = build(engine, topics, c_feedhub.MDS, args.seed)
        try:
            started = time.perf_counter()
            replay(engine, topics, records, Progress(len(records), "replaying"))
            for exchange in exchanges.values():
                exchange.eod()
            engine.drain()
            elapsed = time.perf_counter() - started
            strategy.end_curve(records[-1].timestamp)
            dropped = sum(x.publish_failures for x in exchanges.values())
            if dropped:
                print(f"warning: {dropped} order or report events could not be queued")
            summary(strategy, exchanges, elapsed, len(records))
            draw_chart(strategy, records, args.chart)
            print(f"chart written to {args.chart}")
        finally:
            teardown(engine, topics, exchanges, strategy)
    finally:
        sg.PROFILE_DEFAULT.activate()


if __name__ == "__main__":
    main()
