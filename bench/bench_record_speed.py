"""Record classes against what a user would pick instead, measured side by side in one run.

ratio = baseline / ours (higher is better). The targets, as cost ratios ours / theirs:
- reading an enumeration-valued field against reading a float field of the same object  <= 1.5
- creation by keyword (identifiers given) against a msgspec Struct with the same fields  <= 1.5
  (TransactionData <= 1.3)
- a pickle round trip of one record, and of a list of 1,000, against dataclass(slots=True)
  <= 1.0 and <= 0.6
- creation while 1 M records are alive, collector enabled against disabled              <= 1.1
- to_bytes / from_bytes against msgspec's msgpack encoding of the Struct, for reference: the
  byte form is to stay at least as fast as it was (no target against this baseline)
so each line's target is the least baseline / ours ratio, 1 / (cost-ratio target).
Needs msgspec (a benchmark-only dependency).
"""
import dataclasses
import gc
import math
import pickle
import sys

import msgspec

from benchutil import best_of_each, compare, header, summary
from varnel.base.c_quotecore import c_barline as bl
from varnel.base.c_quotecore import c_orderkit as ok
from varnel.base.c_quotecore import c_transaction as tx

TS = 1704187800.0
N = 100_000


def line(name, ours_fn, theirs_fn, n, cost_target=None, repeat=7):
    """Times both sides in turn and prints one line in ns per item; `cost_target` is the issue's
    bound on ours / theirs (None: a reference figure)."""
    ours, theirs = best_of_each([ours_fn, theirs_fn], repeat)
    target = None if cost_target is None else 1 / cost_target
    note = "reference" if cost_target is None else f"ours/theirs <= {cost_target}"
    compare(name, ours * 1e9 / n, theirs * 1e9 / n, target=target, note=note)


# ---- enumeration-valued fields ----------------------------------------------------------------
def enum_reads():
    report = ok.TradeReport(ticker="AAA", timestamp=TS, price=10.0, volume=2.0, side=10, order_id=1, trade_id=2)
    order = ok.TradeInstruction(ticker="AAA", timestamp=TS, side=10, volume=2.0, order_id=1)
    trade = tx.TransactionData(ticker="AAA", timestamp=TS, price=10.0, volume=2.0, side=10)
    rng = range(N)

    def reader(obj, attr):
        code = compile(f"for _ in rng: obj.{attr}", "<bench>", "exec")
        return lambda: exec(code, {"rng": rng, "obj": obj})

    for label, obj, enum_attr, float_attr in [
        ("TradeReport.side vs .price", report, "side", "price"),
        ("TradeInstruction.order_state vs .volume", order, "order_state", "volume"),
        ("TransactionData.side vs .price", trade, "side", "price"),
        ("TransactionData.dtype vs .timestamp", trade, "dtype", "timestamp"),
    ]:
        line(f"read {label}", reader(obj, enum_attr), reader(obj, float_attr), N, 1.5)


# ---- creation by keyword ----------------------------------------------------------------------
# Field lists of the baselines: (name, type) or (name, type, default).
NAN = math.nan
REPORT = [("ticker", str), ("timestamp", float), ("price", float), ("volume", float), ("side", int),
          ("notional", float, NAN), ("multiplier", float, 1.0), ("fee", float, 0.0), ("order_id", object, None),
          ("trade_id", object, None)]
INSTRUCTION = [("ticker", str), ("timestamp", float), ("side", int), ("volume", float), ("order_type", int, 0),
               ("limit_price", float, NAN), ("multiplier", float, 1.0), ("order_id", object, None)]
BAR = [("ticker", str), ("timestamp", float), ("high_price", float), ("low_price", float), ("open_price", float),
       ("close_price", float), ("volume", float, 0.0), ("notional", float, 0.0), ("trade_count", int, 0),
       ("start_timestamp", float, 0.0), ("bar_span", object, None)]
TRANSACTION = [("ticker", str), ("timestamp", float), ("price", float), ("volume", float), ("side", int),
               ("multiplier", float, 1.0), ("notional", float, NAN), ("transaction_id", object, None),
               ("buyer_id", object, None), ("seller_id", object, None)]


def struct(name, fields):
    return msgspec.defstruct(name, fields)


def slots_dataclass(name, fields):
    spec = [f if len(f) == 2 else (f[0], f[1], dataclasses.field(default=f[2])) for f in fields]
    cls = dataclasses.make_dataclass(name, spec, slots=True)
    cls.__module__, cls.__qualname__ = __name__, name  # so that pickle finds it here
    return cls


SReport, SInstruction, SBar, STransaction = (struct(n, f) for n, f in [
    ("SReport", REPORT), ("SInstruction", INSTRUCTION), ("SBar", BAR), ("STransaction", TRANSACTION)])
DReport = slots_dataclass("DReport", REPORT)


CREATIONS = [
    ("TradeReport", ok.TradeReport, SReport,
     dict(ticker="AAA", timestamp=TS, price=10.0, volume=2.0, side=10, order_id=1, trade_id=2), 1.5),
    ("TradeInstruction", ok.TradeInstruction, SInstruction,
     dict(ticker="AAA", timestamp=TS, side=10, volume=2.0, limit_price=10.0, order_id=1), 1.5),
    ("BarData", bl.BarData, SBar,
     dict(ticker="AAA", timestamp=TS, high_price=11.0, low_price=9.0, open_price=10.0, close_price=10.5,
          volume=100.0, bar_span=60.0), 1.5),
    ("TransactionData", tx.TransactionData, STransaction,
     dict(ticker="AAA", timestamp=TS, price=10.0, volume=2.0, side=10, transaction_id=7), 1.3),
]


def keyword_loop(cls, kwargs):
    call = ", ".join(f"{k}={k}" for k in kwargs)
    code = compile(f"for _ in rng: cls({call})", "<bench>", "exec")
    namespace = dict(kwargs, rng=range(N), cls=cls)
    return lambda: exec(code, namespace)


def creations():
    for name, ours, theirs, kwargs, target in CREATIONS:
        line(f"create {name} vs msgspec Struct", keyword_loop(ours, kwargs), keyword_loop(theirs, kwargs), N,
             target)


# ---- pickle -----------------------------------------------------------------------------------
def pickles():
    kwargs = dict(ticker="AAA", timestamp=TS, price=10.0, volume=2.0, side=10, order_id=1, trade_id=2)
    ours, theirs = ok.TradeReport(**kwargs), DReport(**kwargs)
    assert pickle.loads(pickle.dumps(ours)).trade_id == 2
    n = 20_000

    def one(obj):
        return lambda: [pickle.loads(pickle.dumps(obj, 5)) for _ in range(n)]

    line("pickle one TradeReport vs dataclass(slots=True)", one(ours), one(theirs), n, 1.0)
    many_ours = [ok.TradeReport(**dict(kwargs, trade_id=i)) for i in range(1000)]
    many_theirs = [DReport(**dict(kwargs, trade_id=i)) for i in range(1000)]
    assert pickle.loads(pickle.dumps(many_ours))[999].trade_id == 999
    reps = 50

    def many(objs):
        return lambda: [pickle.loads(pickle.dumps(objs, 5)) for _ in range(reps)]

    line("pickle 1,000 TradeReports vs dataclass list", many(many_ours), many(many_theirs), reps * 1000, 0.6)


# ---- the collector with many records alive ------------------------------------------------------
def collector():
    kwargs = dict(ticker="AAA", timestamp=TS, price=10.0, volume=2.0, side=10, transaction_id=7)
    alive = [tx.TransactionData(**kwargs) for _ in range(1_000_000)]
    loop = keyword_loop(tx.TransactionData, kwargs)

    def with_gc(enabled):
        def run():
            (gc.enable if enabled else gc.disable)()
            try:
                loop()
            finally:
                gc.enable()
        return run

    line("create TransactionData, 1 M alive: gc on vs off", with_gc(True), with_gc(False), N, 1.1, repeat=3)
    del alive


# ---- byte form --------------------------------------------------------------------------------
def byte_form():
    kwargs = dict(ticker="AAA", timestamp=TS, price=10.0, volume=2.0, side=10, transaction_id=7)
    ours = tx.TransactionData(**kwargs)
    theirs = STransaction(**kwargs)
    data = ours.to_bytes()
    packed = msgspec.msgpack.encode(theirs)
    decoder = msgspec.msgpack.Decoder(STransaction)
    encoder = msgspec.msgpack.Encoder()
    from_bytes = tx.TransactionData.from_bytes
    line("TransactionData.to_bytes vs msgspec msgpack", lambda: [ours.to_bytes() for _ in range(N)],
         lambda: [encoder.encode(theirs) for _ in range(N)], N)
    line("TransactionData.from_bytes vs msgspec msgpack", lambda: [from_bytes(data) for _ in range(N)],
         lambda: [decoder.decode(packed) for _ in range(N)], N)


if __name__ == "__main__":
    header("Record classes against msgspec Struct, dataclass(slots=True) and the collector switched off")
    parts = sys.argv[1:] or ["enum", "create", "pickle", "gc", "bytes"]
    for part, fn in [("enum", enum_reads), ("create", creations), ("pickle", pickles), ("gc", collector),
                     ("bytes", byte_form)]:
        if part in parts:
            fn()
    summary()
