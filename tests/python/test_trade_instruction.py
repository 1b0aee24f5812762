"""TradeInstruction: construction, order life cycle, fills with their checks, JSON and dispatch."""
import gc
import json
import logging
import math
import os
import pickle
import struct
import subprocess
import sys
import uuid

import pytest

from md_samples import header_bytes
from varnel.base.c_quotecore import c_orderkit as ok
from varnel.base.c_quotecore import c_quotecore as qc
from varnel.base.c_quotecore import c_transaction as ct
from varnel.backtest.c_fillforge import SimMatchEx

TS = 1704187800.0
OS = ok.OrderState


def order(**kw):
    args = dict(ticker="AAA", timestamp=TS, side=10, volume=100.0, order_id=5)
    args.update(kw)
    return ok.TradeInstruction(**args)


def report(volume, order_id=5, **kw):
    args = dict(ticker="AAA", timestamp=TS + 1, price=10.0, volume=volume, side=10, order_id=order_id)
    args.update(kw)
    return ok.TradeReport(**args)


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.WARNING, logger="varnel.base")
    return caplog


def test_new_instruction():
    o = ok.TradeInstruction(ticker="AAA", timestamp=TS, side=10, volume=100.0)
    assert o.order_state is OS.STATE_PENDING and o.order_state_int == 3
    assert not (o.is_working or o.is_placed or o.is_done)
    assert (o.filled_volume, o.filled_notional, o.fee) == (0.0, 0.0, 0.0)
    assert (o.placed_ts, o.canceled_ts, o.finished_ts) == (0.0, 0.0, 0.0)
    assert o.placed_time is o.canceled_time is o.finished_time is None
    assert math.isnan(o.average_price) and math.isnan(o.limit_price) and math.isnan(o.price)
    assert o.trades == {} and isinstance(o.order_id, uuid.UUID)
    assert (o.multiplier, o.order_type_int, o.working_volume) == (1.0, 0, 100.0)
    assert o.start_time == o.market_time and o.data_addr == int(o.address, 16)


@pytest.mark.parametrize(
    "kw,exc,text",
    [({"volume": 0.0}, ValueError, "Volume must be positive"),
     ({"volume": -3.0}, ValueError, "Volume must be positive"),
     ({"order_type": -(2**31) - 1}, OverflowError, "value too large to convert to md_order_type"),
     ({"side": 2**40}, OverflowError, "value too large to convert to md_side"),
     ({"ticker": None}, TypeError, "Argument 'ticker' has incorrect type (expected str, got NoneType)"),
     ({"order_id": 2**130}, ValueError, "is too large to fit in the ID buffer.")],
)
def test_construction_errors(kw, exc, text):
    with pytest.raises(exc) as info:
        order(**kw)
    assert text in str(info.value)


@pytest.mark.parametrize("missing", ["ticker", "timestamp", "side", "volume"])
def test_required_keywords(missing):
    full = dict(ticker="AAA", timestamp=TS, side=10, volume=1.0)
    del full[missing]
    with pytest.raises(TypeError, match=f"needs keyword-only argument {missing}"):
        ok.TradeInstruction(**full)
    with pytest.raises(TypeError, match="takes exactly 0 positional arguments"):
        ok.TradeInstruction("AAA", timestamp=TS, side=10, volume=1.0)


def test_nan_volume_passes():
    assert math.isnan(order(volume=math.nan).volume)


@pytest.mark.parametrize(
    "state,stamp",
    [(5, "placed_ts"), (7, "finished_ts"), (9, "canceled_ts"), (6, None), (8, None), (1, None)],
)
def test_set_order_state_stamps(state, stamp):
    o = order()
    assert o.set_order_state(state, 123.0) is o
    assert o.order_state_int == state
    stamps = {"placed_ts": o.placed_ts, "finished_ts": o.finished_ts, "canceled_ts": o.canceled_ts}
    assert stamps == {k: (123.0 if k == stamp else 0.0) for k in stamps}


def test_set_order_state_reads_the_clock(monkeypatch):
    o = order()
    monkeypatch.setattr(ok.time, "time", lambda: 555.0)
    o.set_order_state(OS.STATE_PLACED)
    assert o.placed_ts == 555.0 and o.placed_time is not None and o.is_placed
    o.set_order_state(order_state=42)
    assert o.order_state_int == 42
    with pytest.raises(ValueError):
        o.order_state
    with pytest.raises(ValueError):
        repr(o)
    with pytest.raises(OverflowError, match="value too large to convert to md_order_state"):
        o.set_order_state(2**31)


@pytest.mark.parametrize("clock, check", [
    ("iter(range(1000000, 1000003)).__next__", "stamps == [1000000.0, 1000001.0, 1000002.0]"),
    ("time.monotonic", "stamps == sorted(stamps) and stamps[-1] < 1e9"),  # another built-in of time
])
def test_a_clock_patched_before_the_first_reading_is_called_every_time(clock, check):
    # In a child: this process read the clock long ago.
    code = (f"import time\nfrom varnel.base.c_quotecore import c_orderkit as ok\ntime.time = {clock}\n"
            "o = ok.TradeInstruction(ticker='AAA', timestamp=1.0, side=10, volume=1.0, order_id=5)\n"
            "stamps = [o.set_order_state(5).placed_ts for _ in range(3)]\n"
            f"print(stamps, {check})")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[-1] == "True", out.stdout


# Every way an omitted identifier is made afresh: (name, make an object, read the fresh id, where
# that id lies in the record).
FRESH_IDS = {
    "order": (lambda: ok.TradeInstruction(ticker="AAA", timestamp=TS, side=10, volume=1.0),
              lambda o: o.order_id, 92),
    "order reset_order_id": (lambda: order().reset_order_id(), lambda o: o.order_id, 92),
    "report": (lambda: report(1.0), lambda r: r.trade_id, 256),
    "report reset_trade_id": (lambda: report(1.0, trade_id=7).reset_trade_id(), lambda r: r.trade_id, 256),
    "report reset_order_id": (lambda: report(1.0, trade_id=7).reset_order_id(), lambda r: r.order_id, 120),
}
UUID4_FIXED = (0xF000 << 64) | (0xC000 << 48)  # the version nibble and the variant bits


@pytest.mark.parametrize("path", FRESH_IDS)
def test_fresh_ids_are_uuid4s_as_the_interpreter_makes_them(path):
    make, read, offset = FRESH_IDS[path]
    objects = [make() for _ in range(2000)]
    ids = [read(o) for o in objects]
    assert len(set(ids)) == len(ids)
    reference = uuid.uuid4()
    for o, u in zip(objects, ids):
        assert type(u) is uuid.UUID and u.version == 4 and u.variant == uuid.RFC_4122
        assert u.is_safe is reference.is_safe and u == uuid.UUID(bytes=u.bytes) and hash(u) == hash(u.int)
        # Stored as any uuid.UUID value is: its kind and bytes_le image in the record.
        payload = o.to_bytes()[len(header_bytes(o.dtype, b"AAA")):]
        assert struct.unpack_from("<i16s", payload, offset - 72) == (7, u.bytes_le)
    # The 122 random bits all vary: no byte is left fixed, zero or uninitialised.
    random_bits = ~UUID4_FIXED & (2**128 - 1)
    ored, anded = 0, random_bits
    for u in ids:
        ored |= u.int
        anded &= u.int
    assert (ored & random_bits, anded) == (random_bits, 0)


@pytest.mark.parametrize("patch", ["uuid.uuid4", "module attribute uuid"])
def test_a_patched_uuid4_is_called_every_time(monkeypatch, patch):
    for make, _, _ in FRESH_IDS.values():
        make()  # the interpreter's own uuid4 seen first
    fake = iter(range(1000, 2000)).__next__
    if patch == "uuid.uuid4":
        monkeypatch.setattr(uuid, "uuid4", fake)
    else:
        monkeypatch.setattr(ok, "uuid", type(sys)("fake_uuid"))
        ok.uuid.uuid4 = fake
    got = [read(make()) for make, read, _ in FRESH_IDS.values() for _ in range(2)]
    assert got == list(range(1000, 1000 + len(got)))

    def broken():
        raise KeyError("no entropy today")

    monkeypatch.setattr(ok.uuid, "uuid4", broken)
    r = report(1.0, trade_id="kept")
    with pytest.raises(KeyError, match="no entropy today"):
        r.reset_trade_id()
    assert r.trade_id == "kept"
    monkeypatch.undo()
    assert all(read(make()).version == 4 for make, read, _ in FRESH_IDS.values())


def test_a_uuid4_patched_before_import_is_never_taken_for_the_interpreters_own():
    # In a child, so that the module's set-up meets the replacement.
    code = ("import uuid\nreal = uuid.uuid4\nuuid.uuid4 = iter(range(10, 20)).__next__\n"
            "from varnel.base.c_quotecore import c_orderkit as ok\n"
            "make = lambda: ok.TradeInstruction(ticker='AAA', timestamp=1.0, side=10, volume=1.0).order_id\n"
            "ids = [make() for _ in range(3)]\nuuid.uuid4 = real\n"
            "print(ids == [10, 11, 12] and make().version == 4)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[-1] == "True", out.stdout


def test_fill_to_completion():
    o = order()
    a, b = report(40.0, notional=-400.0, fee=1.0), report(60.0, fee=2.0, timestamp=TS + 9)
    assert o.fill(a) is o
    assert (o.order_state, o.filled_volume, o.filled_notional, o.fee) == (OS.STATE_PARTFILLED, 40.0, 400.0, 1.0)
    o.fill(b)
    assert o.order_state is OS.STATE_FILLED and o.finished_ts == TS + 9 and o.is_done
    assert o.trades == {a.trade_id: a, b.trade_id: b} and o.trades[a.trade_id] is a
    assert o.average_price == 1000.0 / 100.0 and o.working_volume == 0.0


def test_fill_duplicate_only_warns(warnings):
    o = order()
    a = report(40.0)
    o.fill(a)
    o.fill(a)
    assert o.filled_volume == 40.0 and len(o.trades) == 1
    assert warnings.messages[-1] == f"Duplicated trade received!\nInstruction {o!r}.\nReport {a!r}."


def test_fill_over_the_volume_is_refused(warnings):
    o = order()
    a = report(40.0)
    o.fill(a)
    big = report(70.0)
    with pytest.raises(ValueError, match="Fatal error! trade reports filled volume exceed order volume!"):
        o.fill(big)
    assert o.filled_volume == 40.0 and len(o.trades) == 1
    assert warnings.messages[-1] == (
        f"Fatal error!\nTradeInstruction: \n\t{o!r}\nTradeReport:\n\t{a}\n\t<new> {big}")
    o.fill(report(60.0))  # reaching the volume exactly is fine
    assert o.order_state is OS.STATE_FILLED


def with_id_bytes(r, at, tail):
    """`r` rebuilt from its bytes with `tail` written into its order id's data area from byte `at` on:
    bytes that no id of its kind stores there, as a record read from outside bytes may carry."""
    raw = bytearray(r.to_bytes())
    at += len(header_bytes(r.dtype, r.ticker.encode())) + (120 - 72) + 4
    raw[at:at + len(tail)] = tail
    return qc.MarketData.from_bytes(bytes(raw))


def tailed(order_id, at):
    return lambda: with_id_bytes(report(10.0, order_id=order_id), at, b"zz")


# A report names the order by an id of the same kind that is equal under that kind's rule, the
# rule the exchange files reports by: 16 data bytes for the 128-bit integers, 8 for the 64-bit
# ones, a text up to its first zero byte (as Python reads it back), every data byte otherwise.
@pytest.mark.parametrize(
    "mine,theirs,match",
    [(5, 5, True), (5, 6, False), ("abc", "abc", True), ("abc", b"abc", False), (b"abc", "abc", False),
     ("abc", "abd", False), (b"abc", b"abc", True), (-1, -1, True), (2**70, 2**70, True), (None, None, True),
     (None, 1, False), (None, 0, False), (0, None, False), (5, 2**64 + 5, False), (2**64 + 5, 5, False),
     (65, "A", False), ("A", 65, False), (-1, 2**64 - 1, False), (2**64 - 1, -1, False), (-5, 2**128 - 5, False),
     (uuid.UUID(int=7), uuid.UUID(int=7), True), (uuid.UUID(int=7), 7, False),
     # texts end at their first zero byte; bytes keep theirs
     ("a\x00b", "a", True), ("a", "a\x00b", True), ("a\x00b", "a\x00c", True), ("ab", "a\x00b", False),
     ("a\x00b", b"a\x00b", False), (b"a\x00b", b"a", False), (b"a\x00b", b"a\x00c", False),
     # bytes past the ones a kind's rule reads do not count, inside them they do
     ("abc", tailed("abc", 4), True), (5, tailed(5, 8), True), (-1, tailed(-1, 8), True),
     (2**70, tailed(2**70, 16), True), (-2**70, tailed(-2**70, 16), True),
     (uuid.UUID(int=7), tailed(uuid.UUID(int=7), 16), False), (b"abc", tailed(b"abc", 4), False),
     (None, tailed(None, 0), False)],
)
def test_fill_order_id_comparison(warnings, mine, theirs, match):
    o = order(order_id=mine)
    r = theirs() if callable(theirs) else report(10.0, order_id=theirs)
    o.fill(r)
    assert (o.filled_volume == 10.0) is match
    if not match:
        assert warnings.messages[-1] == f"Order ID mismatch! Instruction: {o.order_id}, Report: {r.order_id}"
        assert o.trades == {}


def test_a_json_copy_takes_the_reports_the_exchange_files_under_the_original():
    # A text id with a zero byte reads back (and so travels in JSON) as its text up to that byte,
    # while the exchange files the original's fills under its whole stored id.
    sim = SimMatchEx("AAA", seed=1)
    o = order(order_id="a\x00b", order_type=10, limit_price=10.0)
    sim.launch_order(o)
    sim(market_data=ct.TransactionData(ticker="AAA", timestamp=TS + 1, price=9.9, volume=40.0, side=16,
                                       notional=396.0, multiplier=1.0))
    assert o.order_id == "a" and o.filled_volume == 40.0
    filed = list(o.trades.values())
    copy = ok.TradeInstruction.from_json(o.to_json())
    for r in filed:
        copy.fill(r)
    assert copy.filled_volume == 40.0 and copy.order_state is OS.STATE_PARTFILLED
    assert list(copy.trades) == [r.trade_id for r in filed] and all(copy.trades[r.trade_id] is r for r in filed)


def test_fill_reads_the_logger_at_each_use(monkeypatch):
    # the warning goes to whatever LOGGER the module holds now; without one the fill fails as a
    # Python module's code would, and nothing is recorded
    class Recorder:
        def __init__(self):
            self.texts = []

        def warning(self, text):
            self.texts.append(text)

    logger = Recorder()
    monkeypatch.setattr(ok, "LOGGER", logger)
    o = order(order_id=5)
    o.fill(report(10.0, order_id=6))
    assert logger.texts == ["Order ID mismatch! Instruction: 5, Report: 6"]
    monkeypatch.delattr(ok, "LOGGER")
    with pytest.raises(NameError, match="^name 'LOGGER' is not defined$"):
        o.fill(report(10.0, order_id=6))
    assert o.trades == {} and o.filled_volume == 0.0


def test_fill_takes_the_first_multiplier():
    o = order(multiplier=math.nan)
    o.fill(report(10.0, multiplier=100.0))
    assert o.multiplier == 100.0
    other = report(10.0, multiplier=10.0)
    with pytest.raises(ValueError) as info:
        o.fill(other)
    assert str(info.value) == f"Multiplier not match for order {o!r} and report {other!r}."
    assert o.filled_volume == 10.0


def test_zero_volume_report_keeps_the_state():
    o = order()
    o.fill(report(0.0))
    assert o.order_state is OS.STATE_PENDING and len(o.trades) == 1


@pytest.mark.parametrize("bad", [None, 1, "x"])
def test_fill_and_add_trade_need_a_report(bad):
    o = order()
    for method in (o.fill, o.add_trade):
        with pytest.raises(TypeError, match="Argument 'trade_report' has incorrect type"):
            method(bad)


# A key of the reports dict whose comparison runs the order's constructor again, which replaces the
# dict the call is looking into (in a child: the dict read after it is freed crashes the process).
TRADES_REPLACED_MID_CALL = """
from varnel.base.c_quotecore import c_orderkit as ok
order = ok.TradeInstruction(ticker="A", timestamp=1.0, side=10, volume=100, order_id="abc")
report = ok.TradeReport(ticker="A", timestamp=1.0, side=10, volume=50, price=10.0, order_id="abc", trade_id=5)

class SameHash:
    def __hash__(self):
        return 5

    def __eq__(self, other):
        order.__init__(ticker="A", timestamp=1.0, side=10, volume=100, order_id="abc")
        return False

order.trades[SameHash()] = None
getattr(order, "{method}")(report)
print(type(order.trades).__name__)
"""


@pytest.mark.parametrize("method", ["fill", "add_trade"])
def test_reports_dict_replaced_while_a_report_is_stored(method):
    out = subprocess.run([sys.executable, "-c", TRADES_REPLACED_MID_CALL.format(method=method)],
                         capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
                                                                  PYTHONMALLOC="debug"))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["dict"]


def test_add_trade_is_unchecked():
    o = order()
    a = report(60.0, order_id="other", multiplier=3.0)
    o.add_trade(a).add_trade(a)
    assert o.filled_volume == 120.0 and list(o.trades) == [a.trade_id]
    assert o.order_state is OS.STATE_PARTFILLED
    exact = order()
    exact.add_trade(report(100.0, timestamp=TS + 5))
    assert exact.order_state is OS.STATE_FILLED and exact.finished_ts == TS + 5


def test_cancel_and_canceled():
    o = order()
    o.cancel_order(50.0)
    assert o.order_state is OS.STATE_CANCELING and o.canceled_ts == 0.0 and o.is_working
    o.canceled(timestamp=60.0)
    assert o.order_state is OS.STATE_CANCELED and o.canceled_ts == 60.0
    o.fill(report(10.0))  # no state refuses a fill
    assert o.order_state is OS.STATE_PARTFILLED and o.canceled_ts == 60.0


def test_reset():
    o = order()
    trades = o.trades
    o.fill(report(100.0))
    o.set_order_state(5, 1.0)
    assert o.reset() is o
    assert o.order_state is OS.STATE_PENDING and o.trades is trades and trades == {}
    assert (o.filled_volume, o.filled_notional, o.fee, o.placed_ts, o.finished_ts) == (0.0,) * 5
    assert o.order_id == 5 and o.volume == 100.0


def test_reset_order_id_reaches_every_report():
    o = order()
    reports = [report(10.0), report(20.0)]
    for r in reports:
        o.fill(r)
    assert o.reset_order_id("A7") is o
    assert o.order_id == "A7" and [r.order_id for r in reports] == ["A7", "A7"]
    assert isinstance(o.reset_order_id().order_id, uuid.UUID)


class BytesLeAddsJunk(uuid.UUID):
    """A UUID whose conversion puts a value that is not a report into the order's reports."""
    target = None

    @property
    def bytes_le(self):
        self.target.trades["junk"] = 1
        return super().bytes_le


# A refused reset: the order and every report it holds keep their ids, byte for byte.
@pytest.mark.parametrize("value, held, error, text", [
    (2**200, None, ValueError, "too large"),
    (1.5, None, TypeError, "Cannot convert float"),
    ("z" * 200, None, ValueError, "too long"),
    (-(2**200), None, ValueError, "too small"),
    ("B", 1, TypeError, "Cannot convert int to TradeReport"),
    ("B", ok.TradeReport.__new__(ok.TradeReport), ValueError, "holds no record"),
    (BytesLeAddsJunk(int=5), None, TypeError, "Cannot convert int to TradeReport"),
], ids=["too-large", "float", "long-text", "too-small", "not-a-report", "report-without-record", "uuid-adds-junk"])
def test_refused_reset_order_id_changes_nothing(value, held, error, text):
    o = order(order_id="A7")
    reports = [report(10.0, order_id="A7"), report(20.0, order_id="A7")]
    for r in reports:
        o.fill(r)
    if held is not None:
        o.trades["junk"] = held  # after the reports, in the dict's order
    if isinstance(value, BytesLeAddsJunk):
        BytesLeAddsJunk.target = o
    before = [x.to_bytes() for x in [o, *reports]]
    with pytest.raises(error, match=text):
        o.reset_order_id(value)
    assert o.order_id == "A7" and [r.order_id for r in reports] == ["A7", "A7"]
    assert [x.to_bytes() for x in [o, *reports]] == before


def test_json_forms():
    o = order(order_type=10, limit_price=10.5, multiplier=2.0, order_id="X1")
    o.fill(report(10.0, order_id="X1", multiplier=2.0))
    d = o.to_json("dict")
    assert d == {"ticker": "AAA", "timestamp": TS, "side": 10, "volume": 100.0, "order_type": 10,
                 "limit_price": 10.5, "multiplier": 2.0, "order_id": "X1"}
    back = ok.TradeInstruction.from_json(d)
    assert back == o and back.order_state is OS.STATE_PENDING and back.filled_volume == 0.0
    assert ok.TradeInstruction.from_json(o.to_json()).to_json("dict") == d
    nan_limit = json.loads(order(order_id=1).to_json())
    assert math.isnan(nan_limit["limit_price"])
    del d["order_id"]
    with pytest.raises(KeyError):
        ok.TradeInstruction.from_json(d)
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        ok.TradeInstruction.from_json("null")


def test_equality():
    assert order(order_id=1) == order(order_id=1, volume=3.0)
    assert order(order_id=1) != order(order_id=2)
    with pytest.raises(TypeError, match=r"\(expected TradeInstruction, got [\w.]*TradeReport\)"):
        order() == report(1.0)
    with pytest.raises(TypeError):
        hash(order())


def test_representation():
    o = order(order_type=10, limit_price=10.5)
    assert repr(o) == "<TradeInstruction id=5>(AAA limit buy 100.0 limit 10.50; filled 0.00 @ nan now pending)"
    m = order(order_type=20, limit_price=9.0, side=16, volume=10.0, order_id=6)
    m.fill(report(10.0, order_id=6, price=9.9, side=16))
    assert repr(m) == "<TradeInstruction id=6>(AAA market sell 10.0; filled 10.00 @ 9.90 now filled)"
    assert repr(ok.TradeInstruction.__new__(ok.TradeInstruction)) == "<TradeInstruction>(Uninitialized)"


def test_copies_carry_the_record_but_no_reports():
    o = order(extra=1)
    o.fill(report(40.0))
    for other in (qc.MarketData.from_bytes(o.to_bytes()), pickle.loads(pickle.dumps(o)), o.__copy__()):
        assert type(other) is ok.TradeInstruction and other.trades is None
        assert other.filled_volume == 40.0 and other.order_state is OS.STATE_PARTFILLED
        assert other.to_bytes() == o.to_bytes()
        with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
            other.fill(report(1.0))
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'clear'"):
            other.reset()
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'values'"):
            other.reset_order_id(1)
        with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
            other.add_trade(report(1.0))


def test_pickle_and_copy_keep_the_instance_dict():
    o = order(extra=1)
    assert pickle.loads(pickle.dumps(o)).extra == 1 and o.__copy__().extra == 1
    assert o.__dict__ == {"extra": 1}


def test_object_without_record_raises():
    bare = ok.TradeInstruction.__new__(ok.TradeInstruction)
    assert bare.trades is None
    for name in ["volume", "order_state", "is_working", "average_price", "placed_time", "order_id"]:
        with pytest.raises(ValueError):
            getattr(bare, name)
    for call in [bare.reset, lambda: bare.set_order_state(5), lambda: bare.fill(report(1.0)),
                 lambda: bare.add_trade(report(1.0)), bare.cancel_order, bare.canceled, bare.reset_order_id]:
        with pytest.raises(ValueError):
            call()


def test_constructing_again_reuses_the_record():
    import _orderkit_probe as probe

    o = order()
    o.fill(report(40.0))
    where = probe.record_address(o)
    view = probe.view(o)
    o.__init__(ticker="BBB", timestamp=TS, side=16, volume=7.0, order_id=8)
    assert probe.record_address(o) == where and o.data_addr == where
    assert (o.ticker, o.volume, o.filled_volume, o.trades) == ("BBB", 7.0, 0.0, {})
    assert view.volume == 7.0 and view.order_id == 8 and not view.owner


def test_trades_take_part_in_garbage_collection():
    import weakref

    class Holder(ok.TradeInstruction):
        pass

    o = Holder(ticker="AAA", timestamp=TS, side=10, volume=1.0)
    r = report(0.5, order_id=o.order_id)
    o.fill(r)
    r.back = o  # a cycle through trades and the report's instance dict
    ref = weakref.ref(o)
    del o, r
    gc.collect()
    assert ref() is None


class Recording(ok.TradeInstruction):
    """Records every state change; fill and add_trade reach it through the native slot."""

    def set_order_state(self, order_state, timestamp=math.nan):
        self.__dict__.setdefault("changes", []).append((int(order_state), timestamp))
        return super().set_order_state(order_state, 1.0 if math.isnan(timestamp) else timestamp)


def recording():
    return Recording(ticker="AAA", timestamp=TS, side=10, volume=100.0, order_id=5)


def test_subclass_set_order_state_sees_every_change():
    o = recording()
    o.fill(report(40.0))
    o.fill(report(60.0, timestamp=TS + 3))
    o.cancel_order(7.0)
    o.canceled()
    assert o.changes[0][0] == 6 and math.isnan(o.changes[0][1])
    assert o.changes[1:3] == [(7, TS + 3), (8, 7.0)]
    assert o.changes[3][0] == 9 and math.isnan(o.changes[3][1]) and len(o.changes) == 4
    assert o.finished_ts == TS + 3 and o.canceled_ts == 1.0


def test_native_callers_run_python_overrides():
    import _orderkit_probe as probe

    o = recording()
    assert probe.set_order_state(o, 5, 2.0) is o and o.changes == [(5, 2.0)] and o.placed_ts == 2.0
    probe.canceled(o)
    assert o.changes[-1][0] == 9 and math.isnan(o.changes[-1][1]) and o.canceled_ts == 1.0

    class Counting(ok.TradeInstruction):
        def fill(self, trade_report):
            self.count = getattr(self, "count", 0) + 1
            return super().fill(trade_report)

    c = Counting(ticker="AAA", timestamp=TS, side=10, volume=10.0, order_id=1)
    assert probe.fill(c, report(4.0, order_id=1)) is c and c.count == 1 and c.filled_volume == 4.0
    plain = order()
    assert probe.fill(plain, report(4.0)) is plain and plain.filled_volume == 4.0
    assert probe.add_trade(plain, report(4.0)).filled_volume == 8.0


def test_override_results_are_checked():
    import _orderkit_probe as probe

    class Wrong(ok.TradeInstruction):
        def set_order_state(self, order_state, timestamp=math.nan):
            return "nope"

    w = Wrong(ticker="AAA", timestamp=TS, side=10, volume=10.0, order_id=1)
    with pytest.raises(TypeError, match="Cannot convert str to TradeInstruction"):
        w.fill(report(5.0, order_id=1))
    assert w.filled_volume == 5.0 and w.trades == {}  # totals first, trades only after the state change
    with pytest.raises(TypeError, match="Cannot convert str to TradeInstruction"):
        probe.set_order_state(w, 5)

    class Silent(ok.TradeInstruction):
        def canceled(self, timestamp=math.nan):
            return None

    assert probe.canceled(Silent(ticker="AAA", timestamp=TS, side=10, volume=1.0)) is None


class Logged(ok.TradeInstruction):
    """reset, reset_order_id and cancel_order log their arguments and give the instance's `answer`
    back (raise it, when it is an exception); `answer` and `calls` come in as constructor extras."""

    def reset(self):
        return self.log("reset")

    def reset_order_id(self, *order_id):
        return self.log("reset_order_id", *order_id)

    def cancel_order(self, *timestamp):
        return self.log("cancel_order", *timestamp)

    def log(self, name, *args):
        self.calls.append((name, args))
        answer = self.answer(self)
        if isinstance(answer, BaseException):
            raise answer
        return answer


# (method, native call through the table, arguments the override gets)
NATIVE_LIFECYCLE_CALLS = [
    ("reset", lambda p, o: p.reset(o), ()),
    ("reset_order_id", lambda p, o: p.reset_order_id(o, "N1"), ("N1",)),
    ("reset_order_id", lambda p, o: p.reset_order_id(o), ()),  # omitted stays omitted
    ("cancel_order", lambda p, o: p.cancel_order(o, 7.0), (7.0,)),
]


@pytest.mark.parametrize("name, call, args", NATIVE_LIFECYCLE_CALLS)
def test_native_lifecycle_calls_run_python_overrides(name, call, args):
    import _orderkit_probe as probe

    o = Logged(ticker="AAA", timestamp=TS, side=10, volume=100.0, order_id=5, calls=[], answer=lambda s: s)
    o.fill(report(40.0))
    assert call(probe, o) is o and o.calls == [(name, args)]
    # the override stood in for the native body: nothing was reset, renamed or cancelled
    assert (o.filled_volume, o.order_id, o.order_state_int, len(o.trades)) == (40.0, 5, 6, 1)
    o.answer = lambda s: None
    assert call(probe, o) is None
    o.answer = lambda s: "nope"
    with pytest.raises(TypeError, match="^Cannot convert str to TradeInstruction$"):
        call(probe, o)
    o.answer = lambda s: KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        call(probe, o)
    assert len(o.calls) == 4 and (o.filled_volume, o.order_id, o.order_state_int) == (40.0, 5, 6)


def test_native_cancel_order_passes_an_omitted_timestamp_as_nan():
    import _orderkit_probe as probe

    o = Logged(ticker="AAA", timestamp=TS, side=10, volume=1.0, calls=[], answer=lambda s: s)
    probe.cancel_order(o)
    ((name, (ts,)),) = o.calls
    assert name == "cancel_order" and type(ts) is float and math.isnan(ts)


@pytest.mark.parametrize("call, done", [
    (lambda p, o: p.reset(o), lambda o: (o.filled_volume, o.order_state_int, o.trades) == (0.0, 3, {})),
    (lambda p, o: p.reset_order_id(o, "N1"),
     lambda o: o.order_id == "N1" and [r.order_id for r in o.trades.values()] == ["N1"]),
    (lambda p, o: p.reset_order_id(o), lambda o: isinstance(o.order_id, uuid.UUID)),
    (lambda p, o: p.cancel_order(o, 7.0), lambda o: o.order_state_int == 8),
])
def test_native_lifecycle_calls_without_override_run_the_native_body(call, done):
    import _orderkit_probe as probe

    o = order()
    o.fill(report(40.0))
    assert call(probe, o) is o and done(o)


def test_native_lifecycle_calls_reach_instance_dict_entries():
    import _orderkit_probe as probe

    seen = []
    o = order(reset_order_id=lambda *a: seen.append(("id",) + a), cancel_order=lambda ts: seen.append(ts))
    assert probe.reset_order_id(o, 9) is None and probe.cancel_order(o, 3.0) is None
    assert seen == [("id", 9), 3.0] and o.order_id == 5 and o.order_state_int == 3


def test_instance_dict_entry_overrides_for_native_callers():
    seen = []
    o = order(set_order_state=lambda state, ts: seen.append((state, ts)))
    o.fill(report(100.0, timestamp=TS + 2))
    assert seen == [(7, TS + 2)] and o.order_state_int == 3 and o.finished_ts == TS + 2
