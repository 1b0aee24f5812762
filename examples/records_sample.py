"""Market-data records and an order's life cycle on the China-market profile.

Makes a short stream of trades for one ticker (generated here with a fixed seed), rolls them into
one-minute bars, sends each record through its byte form and back, and walks a limit order from
placement to its fill with trade reports. The default profile is active again at the end.
"""
import random

from varnel.base.c_quotecore import c_barline, c_orderkit, c_quotecore, c_transaction
from varnel.exchange_profile import c_sessiongrid as sg

TICKER = "600000.SH"
OPEN = 1708306200.0  # 2024-02-19 09:30 in Shanghai
BUY, SELL = c_transaction.TransactionSide.SIDE_BUY, c_transaction.TransactionSide.SIDE_SELL
LIMIT = c_transaction.OrderType.ORDER_LIMIT


def make_trades(n=240, seed=7):
    rng = random.Random(seed)
    price, trades = 7.00, []
    t = OPEN
    for i in range(n):
        t += rng.uniform(0.5, 2.0)
        price = round(max(0.01, price + rng.choice([-0.01, 0.0, 0.0, 0.01])), 2)
        volume = float(rng.randrange(1, 50) * 100)
        trades.append(c_transaction.TransactionData(
            ticker=TICKER, timestamp=t, price=price, volume=volume, notional=price * volume,
            side=rng.choice([BUY, SELL]), transaction_id=i + 1, multiplier=1.0))
    return trades


def to_bars(trades, span=60.0):
    bars, bucket = [], []
    start = trades[0].timestamp - (trades[0].timestamp - OPEN) % span
    for tr in trades + [None]:
        if tr is None or tr.timestamp >= start + span:
            if bucket:
                prices = [b.price for b in bucket]
                bars.append(c_barline.BarData(
                    ticker=TICKER, timestamp=start + span, high_price=max(prices), low_price=min(prices),
                    open_price=prices[0], close_price=prices[-1], volume=sum(b.volume for b in bucket),
                    notional=sum(b.price * b.volume for b in bucket), trade_count=len(bucket), bar_span=span))
            if tr is None:
                break
            start += span * ((tr.timestamp - start) // span)
            bucket = []
        bucket.append(tr)
    return bars


def describe(order):
    """One line for an order; the average price only once something is filled."""
    side = c_transaction.TransactionSide(order.side).name
    kind = c_transaction.OrderType(order.order_type).name
    filled = f"filled {order.filled_volume:.0f}"
    if order.filled_volume:
        filled += f" @ {order.average_price:.4f}"
    state = c_orderkit.OrderState(order.order_state).state_name
    return (f"{order.order_id} {order.ticker} {kind} {side} {order.volume:.0f} at {order.limit_price:.2f}; "
            f"{filled}; {state}")


def main():
    sg.PROFILE_CN.activate()
    try:
        trades = make_trades()
        first = trades[0]
        print(f"{len(trades)} trades of {TICKER}; the first at {first.market_time} "
              f"(session {first.session_time.isoformat()}, {first.session_time.session_phase.name}), "
              f"{len(first.to_bytes())} bytes on the wire")
        if any(c_quotecore.MarketData.from_bytes(t.to_bytes()).price != t.price for t in trades):
            raise SystemExit("a trade did not survive its byte form")

        bars = to_bars(trades)
        print(f"{len(bars)} one-minute bars:")
        for bar in bars:
            back = c_quotecore.MarketData.from_bytes(bar.to_bytes())
            print(f"  {back}")

        order = c_orderkit.TradeInstruction(
            ticker=TICKER, timestamp=first.timestamp, side=BUY, volume=6000.0, order_type=LIMIT,
            limit_price=7.00, order_id="demo-1")
        order.set_order_state(c_orderkit.OrderState.STATE_PLACED, first.timestamp)
        print(f"\nplaced: {describe(order)}")
        for n, tr in enumerate(t for t in trades if t.price <= order.limit_price):
            if order.filled_volume >= order.volume:
                break
            volume = min(tr.volume, order.volume - order.filled_volume)
            report = c_orderkit.TradeReport(
                ticker=TICKER, timestamp=tr.timestamp, price=tr.price, volume=volume, side=BUY,
                fee=round(volume * tr.price * 2.5e-4, 4), order_id="demo-1", trade_id=n + 1)
            order.fill(report)
            print(f"  fill {report}")
        print(f"final:  {describe(order)}")
        print(f"        {len(order.trades)} trade reports, fee {order.fee:.4f}")
    finally:
        sg.PROFILE_DEFAULT.activate()


if __name__ == "__main__":
    main()
