"""Shared pieces of the market-engine tests: sample records, a recording monitor, and a reader of
the service's native subscription table (its layout is published in the module's header)."""
import ctypes
import math

from varnel.base.c_quotecore import c_barline as bl
from varnel.base.c_quotecore import c_orderkit as ok
from varnel.base.c_quotecore import c_quotecore as qc
from varnel.base.c_quotecore import c_sidechan as sc
from varnel.base.c_quotecore import c_transaction as tr
from varnel.engine import c_feedhub as fh

TS = 1704159000.25


def transaction(ticker="A", price=10.5, ts=TS):
    return tr.TransactionData(ticker=ticker, timestamp=ts, price=price, volume=300, side=10, transaction_id=1,
                              multiplier=1.0)


def order(ticker="A", price=10.4, ts=TS):
    return tr.OrderData(ticker=ticker, timestamp=ts, price=price, volume=100, side=6, order_id="o-1", order_type=10)


def tick_lite(ticker="A", last=10.1, ts=TS):
    return tr.TickDataLite(ticker=ticker, timestamp=ts, last_price=last, bid_price=10.0, ask_price=10.2)


def tick(ticker="A", last=10.1, ts=TS):
    with qc.MD_BOOK10:
        return tr.TickData(ticker=ticker, timestamp=ts, last_price=last, bid_price=10.0, bid_volume=5, ask_price=10.2,
                           ask_volume=7, bid=[(10.0, 5, 2), (9.9, 8, 3)], ask=[(10.2, 7, 1)])


def bar(ticker="A", close=10.2, ts=TS + 60):
    return bl.BarData(ticker=ticker, timestamp=ts, bar_span=60.0, high_price=10.5, low_price=9.9, open_price=10.0,
                      close_price=close)


def report(ticker="A", price=9.5, ts=TS):
    return ok.TradeReport(ticker=ticker, timestamp=ts, price=price, volume=10, side=1)


def instruction(ticker="A", limit=9.25, ts=TS):
    return ok.TradeInstruction(ticker=ticker, timestamp=ts, side=1, volume=10, order_type=10, limit_price=limit)


def internal(ticker="A", code=7, ts=TS):
    return sc.InternalData(ticker=ticker, timestamp=ts, code=code)


class Recorder(fh.MarketDataMonitor):
    """Keeps every object it is fed; `on_call(self, md)` runs after recording."""

    def __init__(self, name="rec", monitor_id=None, value=None, on_call=None):
        super().__init__(name, monitor_id)
        self.seen = []
        self._value = {} if value is None else value
        self.on_call = on_call

    def __call__(self, market_data):
        self.seen.append(market_data)
        if self.on_call is not None:
            self.on_call(self, market_data)

    def clear(self):
        self.seen.clear()

    @property
    def value(self):
        return self._value


class Entry(ctypes.Structure):
    _fields_ = [("ticker", ctypes.c_char_p), ("timestamp", ctypes.c_double), ("market_price", ctypes.c_double),
                ("update_count", ctypes.c_size_t), ("subscribed_transaction", ctypes.c_uint8),
                ("subscribed_order", ctypes.c_uint8), ("subscribed_tick_lite", ctypes.c_uint8),
                ("subscribed_tick", ctypes.c_uint8), ("subscribed_bar", ctypes.c_uint8)]


class ServiceLayout(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p), ("vtab", ctypes.c_void_p),
                ("subscription_capacity", ctypes.c_size_t), ("subscriptions", ctypes.c_void_p),
                ("subscription_buffer", ctypes.POINTER(Entry)), ("profile", ctypes.c_void_p),
                ("timestamp", ctypes.c_double), ("n_subscribed", ctypes.c_size_t)]


def layout(service):
    return ServiceLayout.from_address(id(service))


def entries(service):
    """The entries in use, as dicts of their fields (the ticker decoded)."""
    raw = layout(service)
    out = []
    for i in range(raw.n_subscribed):
        e = raw.subscription_buffer[i]
        fields = {name: getattr(e, name) for name, _ in Entry._fields_}
        fields["ticker"] = e.ticker.decode()
        out.append(fields)
    return out


def is_nan(x):
    return isinstance(x, float) and math.isnan(x)
