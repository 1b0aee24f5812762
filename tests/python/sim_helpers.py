"""Orders, records and a plain-Python engine shared by the simulated-exchange tests."""
import gc
import math

from varnel.base.c_quotecore import c_orderkit, c_transaction

T0 = 1704159000.0  # 2024-01-02 09:30 in Shanghai
BUY, SELL = 10, 16
LIMIT, CANCEL, MARKET = 10, 1, 20


def order(ticker="AAA", side=BUY, volume=10.0, limit_price=10.0, ts=T0, order_type=LIMIT, **kw):
    return c_orderkit.TradeInstruction(ticker=ticker, timestamp=ts, side=side, volume=volume,
                                       order_type=order_type, limit_price=limit_price, **kw)


def trade(price, volume=5.0, ticker="AAA", ts=T0 + 1.0, side=SELL):
    return c_transaction.TransactionData(ticker=ticker, timestamp=ts, price=price, volume=volume,
                                         side=side, notional=price * volume, multiplier=1.0)


def capped(price, limit, rate=0.0001, sign=1):
    """The fill price after slippage (price plus or minus price times rate) and the limit cap."""
    p = price + price * rate * sign
    return min(p, limit) if sign > 0 else max(p, limit)


class RecordingEngine:
    """An engine that is not native: keeps what is put and the handlers registered."""

    def __init__(self):
        self.events = []
        self.handlers = []

    def put(self, topic, **kwargs):
        self.events.append((str(topic), kwargs))

    def register_handler(self, topic, handler):
        self.handlers.append((str(topic), handler))

    def unregister_handler(self, topic, handler):
        self.handlers.remove((str(topic), handler))

    def kinds(self):
        return [(topic, next(iter(kw))) for topic, kw in self.events]


def nan_or(value):
    return None if value is None or math.isnan(value) else value


REENTRY = ("cancel", "launch", "clear", "drop", "eod", "unregister")


def reenter(sim, action, drop):
    """What a callback does that calls back into the exchange it is being told about; `drop`
    releases the caller's last reference to it."""
    if action == "cancel":
        for oid in list(sim.working):
            sim.cancel_order(order_id=oid)
    elif action == "launch":
        sim.launch_order(order(limit_price=9.5, volume=1.0))
    elif action == "clear":
        sim.clear()
    elif action == "drop":
        drop()
    elif action == "eod":
        sim.eod()
    elif action == "unregister":
        sim.unregister()


def core_orders(sim):
    """The orders the exchange's core holds, as its collector traversal reports them."""
    return [o for o in gc.get_referents(sim) if isinstance(o, c_orderkit.TradeInstruction)]


def renamed(sim, taken):
    """An order launched as "first" whose id was then reset to "second", and an order of id "second"
    that is launched too when `taken`."""
    o = order(order_id="first")
    sim.launch_order(o)
    o.reset_order_id("second")
    other = order(order_id="second")
    if taken:
        sim.launch_order(other)
    return o, other
