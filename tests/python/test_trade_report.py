"""TradeReport: construction, identifiers, JSON forms, equality, representation and to_trade."""
import copy
import json
import math
import pickle
import uuid

import pytest

from varnel.base.c_quotecore import c_orderkit as ok
from varnel.base.c_quotecore import c_quotecore as qc
from varnel.base.c_quotecore import c_transaction as tx

TS = 1704187800.0


def report(**kw):
    args = dict(ticker="AAA", timestamp=TS, price=10.0, volume=2.0, side=10)
    args.update(kw)
    return ok.TradeReport(**args)


def test_defaults():
    r = report()
    assert (r.price, r.volume, r.side_int, r.notional, r.multiplier, r.fee) == (10.0, 2.0, 10, 20.0, 1.0, 0.0)
    assert r.order_id is None and isinstance(r.trade_id, uuid.UUID)
    assert report().trade_id != r.trade_id
    assert r.ticker == "AAA" and r.timestamp == TS and r.dtype == qc.DataType.DTYPE_REPORT
    assert r.owner and r.data_addr == int(r.address, 16)


@pytest.mark.parametrize(
    "kw,notional",
    [({}, 20.0), ({"notional": 0.0}, 0.0), ({"multiplier": 100.0}, 2000.0), ({"notional": 7.5}, 7.5),
     ({"volume": 0.0}, 0.0)],
)
def test_notional(kw, notional):
    assert report(**kw).notional == notional


def test_nan_volume_is_accepted():
    assert math.isnan(report(volume=math.nan).volume)


@pytest.mark.parametrize(
    "args,kw,exc,text",
    [
        (("AAA",), {}, TypeError, "__init__() takes exactly 0 positional arguments (1 given)"),
        ((), {"ticker": None}, TypeError, "Argument 'ticker' has incorrect type (expected str, got NoneType)"),
        ((), {"ticker": b"AAA"}, TypeError, "Argument 'ticker' has incorrect type (expected str, got bytes)"),
        ((), {"volume": -1.0}, ValueError, "Volume must be non-negative."),
        ((), {"side": 2**31}, OverflowError, "value too large to convert to md_side"),
        ((), {"price": "x"}, TypeError, "must be real number"),
        ((), {"order_id": "x" * 129}, ValueError, "is too long to fit in the ID buffer."),
    ],
)
def test_construction_errors(args, kw, exc, text):
    full = dict(ticker="AAA", timestamp=TS, price=10.0, volume=2.0, side=10)
    full.update(kw)
    with pytest.raises(exc) as info:
        ok.TradeReport(*args, **full)
    assert text in str(info.value)


@pytest.mark.parametrize("missing", ["ticker", "timestamp", "price", "volume", "side"])
def test_required_keywords(missing):
    full = dict(ticker="AAA", timestamp=TS, price=10.0, volume=2.0, side=10)
    del full[missing]
    with pytest.raises(TypeError, match=f"__init__\\(\\) needs keyword-only argument {missing}"):
        ok.TradeReport(**full)


def test_extra_keywords_go_to_the_instance_dict():
    r = report(foo=1, note="x")
    assert (r.foo, r.note) == (1, "x")
    assert pickle.loads(pickle.dumps(r)).foo == 1


@pytest.mark.parametrize("value", [None, 5, -7, 2**64 - 1, -(2**63), "abc", b"ab", uuid.uuid4(), "x" * 128])
def test_identifiers_round_trip(value):
    r = report(order_id=value, trade_id=value)
    assert r.order_id == value and r.trade_id == value


def test_reset_ids():
    r = report()
    first = r.trade_id
    assert r.reset_trade_id() is r and isinstance(r.trade_id, uuid.UUID) and r.trade_id != first
    assert r.reset_trade_id(None).trade_id is None
    assert r.reset_order_id("A1").order_id == "A1"
    assert isinstance(r.reset_order_id().order_id, uuid.UUID)


# Values an id reset refuses: the report keeps both ids, byte for byte.
REFUSED_IDS = [(2**200, ValueError), (-(2**200), ValueError), (2**128 - 1, ValueError), (1.5, TypeError),
               ("z" * 200, ValueError), (b"x" * 129, ValueError), ("\ud800", UnicodeEncodeError)]


@pytest.mark.parametrize("value, error", REFUSED_IDS)
@pytest.mark.parametrize("method", ["reset_order_id", "reset_trade_id"])
def test_refused_id_reset_changes_nothing(method, value, error):
    r = report(order_id=7, trade_id="T1")
    before = r.to_bytes()
    with pytest.raises(error):
        getattr(r, method)(value)
    assert (r.order_id, r.trade_id) == (7, "T1") and r.to_bytes() == before


def test_to_json_dict_and_text():
    r = report(order_id=3, trade_id="T1", fee=0.5)
    d = r.to_json("dict")
    assert list(d) == ["ticker", "timestamp", "price", "volume", "side", "notional", "multiplier", "fee",
                       "order_id", "trade_id"]
    assert d == {"ticker": "AAA", "timestamp": TS, "price": 10.0, "volume": 2.0, "side": 10, "notional": 20.0,
                 "multiplier": 1.0, "fee": 0.5, "order_id": 3, "trade_id": "T1"}
    assert json.loads(r.to_json()) == d
    assert r.to_json(fmt="str", indent=2) == json.dumps(d, indent=2)


def test_to_json_with_uuid_needs_a_default():
    r = report()
    with pytest.raises(TypeError):
        r.to_json()
    assert json.loads(r.to_json(default=str))["trade_id"] == str(r.trade_id)


@pytest.mark.parametrize(
    "fmt,exc,text",
    [("xml", ValueError, 'Invalid format xml, except "dict" or "str".'),
     (None, ValueError, 'Invalid format None, except "dict" or "str".'),
     (1, TypeError, "Argument 'fmt' has incorrect type (expected str, got int)")],
)
def test_to_json_bad_format(fmt, exc, text):
    with pytest.raises(exc) as info:
        report().to_json(fmt)
    assert str(info.value) == text


def test_from_json():
    r = report(order_id=3, trade_id="T1", multiplier=10.0, notional=5.0, fee=0.25)
    d = r.to_json("dict")
    back = ok.TradeReport.from_json(d)
    assert back == r and back.to_json("dict") == d
    assert ok.TradeReport.from_json(r.to_json()).to_json("dict") == d
    minimal = ok.TradeReport.from_json({"ticker": "B", "timestamp": 1.0, "price": 2.0, "volume": 3.0, "side": 16})
    assert minimal.notional == 0.0 and minimal.trade_id is None and minimal.order_id is None


def test_from_json_always_builds_trade_report():
    class Mine(ok.TradeReport):
        pass

    assert type(Mine.from_json(report(trade_id=1).to_json("dict"))) is ok.TradeReport


@pytest.mark.parametrize(
    "data,exc,text",
    [({"ticker": "A"}, KeyError, "timestamp"),
     ("[1, 2]", TypeError, "Expected dict, got list"),
     ("null", TypeError, "'NoneType' object is not subscriptable"),
     ("{bad", json.JSONDecodeError, "")],
)
def test_from_json_errors(data, exc, text):
    with pytest.raises(exc) as info:
        ok.TradeReport.from_json(data)
    assert text in str(info.value)


def test_from_json_refuses_dict_subclasses():
    class D(dict):
        pass

    with pytest.raises(TypeError, match="Expected dict, got D"):
        ok.TradeReport.from_json(D(report(trade_id=1).to_json("dict")))


def test_equality_by_ids_only():
    a = report(order_id=1, trade_id=2, price=1.0)
    assert a == report(order_id=1, trade_id=2, price=99.0)
    assert a != report(order_id=1, trade_id=3)
    assert a != report(order_id=5, trade_id=2)
    with pytest.raises(TypeError, match=r"expected TradeReport, got int"):
        a == 1
    with pytest.raises(AttributeError):
        a == None  # noqa: E711
    with pytest.raises(TypeError):
        a < a
    with pytest.raises(TypeError):
        hash(a)


def test_representation():
    r = report(trade_id=7, price=10.5, volume=100.0)
    when = r.market_time.strftime("%Y-%m-%d %H:%M:%S")
    assert repr(r) == f"<TradeReport id=7>([{when}] AAA buy 100.0 at 10.5)"
    assert repr(ok.TradeReport.__new__(ok.TradeReport)) == "<TradeReport>(Uninitialized)"

    class Fill(ok.TradeReport):
        pass

    assert repr(Fill(ticker="AAA", timestamp=TS, price=1.0, volume=1.0, side=16, trade_id="x")).startswith(
        "<Fill id=x>(")


def test_object_without_record_raises():
    bare = ok.TradeReport.__new__(ok.TradeReport)
    for name in ["price", "volume", "side", "side_int", "side_sign", "order_id", "trade_id", "volume_flow",
                 "trade_time", "ticker"]:
        with pytest.raises(ValueError):
            getattr(bare, name)
    for call in [bare.reset_order_id, bare.reset_trade_id, bare.to_trade, lambda: bare.to_json("dict")]:
        with pytest.raises(ValueError):
            call()
    assert bare.to_bytes() == b""


def test_to_trade():
    r = report(order_id=9, trade_id=77, fee=3.0, multiplier=2.0)
    t = r.to_trade()
    assert isinstance(t, tx.TransactionData)
    assert (t.ticker, t.timestamp, t.price, t.volume, t.notional, t.multiplier) == ("AAA", TS, 10.0, 2.0, 40.0, 2.0)
    assert t.side == 10 and t.transaction_id == 77


def test_trade_time_follows_the_profile():
    r = report()
    assert r.trade_time == r.market_time
    with pytest.raises(ValueError):
        report(timestamp=math.nan).trade_time


def test_copy_pickle_and_bytes_keep_the_record():
    r = report(order_id="O", trade_id=uuid.uuid4(), fee=1.25, extra=5)
    for other in (copy.copy(r), pickle.loads(pickle.dumps(r)), qc.MarketData.from_bytes(r.to_bytes())):
        assert type(other) is ok.TradeReport
        assert other.to_bytes() == r.to_bytes() and other == r and other.data_addr == 0
    assert copy.copy(r).extra == 5


def test_payload_survives_the_wire_form_byte_for_byte():
    r = report(order_id="abc", trade_id=b"\x01\x02")
    raw = r.to_bytes()
    assert len(raw) == 62 + 3 + 320
    assert qc.MarketData.from_bytes(raw).to_bytes() == raw


def test_instance_dict_entry_stands_in_for_a_dispatching_method():
    import _orderkit_probe as probe

    r = report(to_trade=lambda: None)
    assert r.to_trade() is None  # Python callers find the instance-dict entry
    assert probe.to_trade(r) is None  # and so do native callers
    plain = report()
    assert isinstance(probe.to_trade(plain), tx.TransactionData)


def test_subclass_override_seen_by_native_callers():
    import _orderkit_probe as probe

    class Stamped(ok.TradeReport):
        def reset_trade_id(self, trade_id="default"):
            self.seen = trade_id
            return super().reset_trade_id("from-" + str(trade_id))

    r = Stamped(ticker="AAA", timestamp=TS, price=1.0, volume=1.0, side=10)
    assert probe.reset_trade_id(r) is r and r.seen == "default" and r.trade_id == "from-default"
    assert probe.reset_trade_id(r, "q") is r and r.trade_id == "from-q"

    class Wrong(ok.TradeReport):
        def to_trade(self):
            return 42

    with pytest.raises(TypeError, match="Cannot convert int to TransactionData"):
        probe.to_trade(Wrong(ticker="AAA", timestamp=TS, price=1.0, volume=1.0, side=10))
