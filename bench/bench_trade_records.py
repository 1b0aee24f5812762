"""Trade records and bars against plain-Python equivalents, from one run.

Prints three ratios (plain-Python time / varnel time; higher is better):
- TradeInstruction(...) against an equivalent dataclass(slots=True)     target >= 1
- BarData(...) against an equivalent dataclass(slots=True)              target >= 1
- TradeInstruction.fill(report) against a Python model of its checks    target >= 3
Both sides are called the same way: by keyword (the record classes take keywords only), with the
identifiers given (no uuid4 in the loops). Fills use integer trade ids; a second fill line shows
UUID trade ids, where the native side rebuilds a uuid.UUID from the record for every fill.
"""
import dataclasses
import math
import time
import uuid

from benchutil import best_of, compare, header, summary
from varnel.base.c_quotecore import c_barline as bl
from varnel.base.c_quotecore import c_orderkit as ok

N = 200_000
TS = 1704187800.0


def measure(name, baseline, varnel, n, target):
    return compare(name, best_of(varnel, 5) * 1e9 / n, best_of(baseline, 5) * 1e9 / n, target=target)


@dataclasses.dataclass(slots=True)
class PyInstruction:
    ticker: str
    timestamp: float
    side: int
    volume: float
    order_type: int = 0
    limit_price: float = math.nan
    multiplier: float = 1.0
    order_id: object = None
    order_state: int = 3
    filled_volume: float = 0.0
    filled_notional: float = 0.0
    fee: float = 0.0
    placed_ts: float = 0.0
    canceled_ts: float = 0.0
    finished_ts: float = 0.0
    trades: dict = dataclasses.field(default_factory=dict)

    def set_order_state(self, order_state, timestamp=math.nan):
        if math.isnan(timestamp):
            timestamp = time.time()
        self.order_state = order_state
        if order_state == 5:
            self.placed_ts = timestamp
        elif order_state == 7:
            self.finished_ts = timestamp
        elif order_state == 9:
            self.canceled_ts = timestamp
        return self

    def fill(self, report):
        if report.order_id != self.order_id:
            return self
        tid = report.trade_id
        if tid in self.trades:
            return self
        if math.isnan(self.multiplier):
            self.multiplier = report.multiplier
        elif report.multiplier != self.multiplier:
            raise ValueError("Multiplier not match")
        filled = report.volume + self.filled_volume
        if filled > self.volume:
            raise ValueError("Fatal error! trade reports filled volume exceed order volume!")
        self.filled_volume = filled
        self.filled_notional += abs(report.notional)
        self.fee += report.fee
        if filled == self.volume:
            self.set_order_state(7, report.timestamp)
            self.finished_ts = report.timestamp
        elif self.filled_volume > 0:
            self.set_order_state(6)
        self.trades[tid] = report
        return self


@dataclasses.dataclass(slots=True)
class PyReport:
    ticker: str
    timestamp: float
    price: float
    volume: float
    side: int
    notional: float
    multiplier: float
    fee: float
    order_id: object
    trade_id: object


@dataclasses.dataclass(slots=True)
class PyBar:
    ticker: str
    timestamp: float
    high_price: float
    low_price: float
    open_price: float
    close_price: float
    volume: float = 0.0
    notional: float = 0.0
    trade_count: int = 0
    start_timestamp: float = 0.0
    bar_span: float = 0.0


def fill_line(name, trade_ids):
    n = len(trade_ids)
    native_reports = [ok.TradeReport(ticker="AAA", timestamp=TS, price=10.0, volume=1.0, side=10, order_id=1,
                                     trade_id=t) for t in trade_ids]
    py_reports = [PyReport("AAA", TS, 10.0, 1.0, 10, 10.0, 1.0, 0.0, 1, t) for t in trade_ids]

    def native():
        order = ok.TradeInstruction(ticker="AAA", timestamp=TS, side=10, volume=float(n) + 1, order_id=1)
        fill = order.fill
        for r in native_reports:
            fill(r)

    def python():
        order = PyInstruction("AAA", TS, 10, float(n) + 1, order_id=1)
        fill = order.fill
        for r in py_reports:
            fill(r)

    return measure(name, python, native, n, 3)


def main():
    header(f"Trade records and bars against plain-Python equivalents, {N} objects per loop")
    TI, PI = ok.TradeInstruction, PyInstruction
    measure("TradeInstruction() / dataclass",
            lambda: [PI(ticker="AAA", timestamp=TS, side=10, volume=100.0, order_type=10, limit_price=10.5,
                        multiplier=1.0, order_id=i) for i in range(N)],
            lambda: [TI(ticker="AAA", timestamp=TS, side=10, volume=100.0, order_type=10, limit_price=10.5,
                        multiplier=1.0, order_id=i) for i in range(N)], N, 1)
    BD, PB = bl.BarData, PyBar
    measure("BarData() / dataclass",
            lambda: [PB(ticker="AAA", timestamp=TS, high_price=10.5, low_price=9.9, open_price=10.0,
                        close_price=10.2, volume=1000.0, notional=10100.0, trade_count=12, bar_span=60.0)
                     for _ in range(N)],
            lambda: [BD(ticker="AAA", timestamp=TS, high_price=10.5, low_price=9.9, open_price=10.0,
                        close_price=10.2, volume=1000.0, notional=10100.0, trade_count=12, bar_span=60.0)
                     for _ in range(N)], N, 1)
    fill_line("TradeInstruction.fill / Python model (int ids)", list(range(N)))
    fill_line("TradeInstruction.fill / Python model (UUID ids)", [uuid.UUID(int=i + 1) for i in range(N // 4)])
    summary()


if __name__ == "__main__":
    main()
