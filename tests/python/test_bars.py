"""BarData and DailyBar: spans, bar types, item access, daily dates and the registry's 10^8 rule."""
import datetime as dt
import math
import pickle

import pytest

from varnel.base.c_quotecore import c_barline as bl
from varnel.base.c_quotecore import c_quotecore as qc

END = 1704187860.0  # 2024-01-02 09:31:00 UTC
PRICES = dict(high_price=10.5, low_price=9.9, open_price=10.0, close_price=10.2)


def bar(**kw):
    args = dict(ticker="AAA", timestamp=END, bar_span=60.0, **PRICES)
    args.update(kw)
    return bl.BarData(**args)


def daily(day=dt.date(2024, 1, 2), **kw):
    return bl.DailyBar(ticker="AAA", market_date=day, **PRICES, **kw)


def test_span_from_start_timestamp():
    b = bar(bar_span=None, start_timestamp=END - 60)
    assert (b.bar_span_seconds, b.bar_type, b.bar_span, b.start_timestamp) == (
        60.0, "Minute", dt.timedelta(minutes=1), END - 60)


def test_bar_span_wins_over_start_timestamp():
    b = bar(bar_span=dt.timedelta(hours=1), start_timestamp=END - 5)
    assert b.bar_span_seconds == 3600.0 and b.bar_type == "Hourly" and b.start_timestamp == END - 3600


def test_missing_span():
    with pytest.raises(ValueError, match=r"^Must assign either start_timestamp or bar_span or both.$"):
        bar(bar_span=None)
    nan_start = bar(bar_span=None, start_timestamp=math.nan)
    assert math.isnan(nan_start.bar_span_seconds) and nan_start.bar_type == "Sub-Minute"


@pytest.mark.parametrize(
    "span,name",
    [(3600.5, "Hourly-Plus"), (3600, "Hourly"), (61, "Minute-Plus"), (60, "Minute"), (59.9, "Sub-Minute"),
     (0, "Sub-Minute"), (-5, "Sub-Minute")],
)
def test_bar_types(span, name):
    assert bar(bar_span=span).bar_type == name


@pytest.mark.parametrize("volume,notional,vwap", [(4.0, 10.0, 2.5), (0.0, 10.0, math.nan), (-1.0, 3.0, math.nan),
                                                   (math.nan, 1.0, math.nan)])
def test_vwap(volume, notional, vwap):
    got = bar(volume=volume, notional=notional).vwap
    assert got == vwap or (math.isnan(got) and math.isnan(vwap))


def test_fields_and_defaults():
    b = bar(volume=1000.0, notional=10100.0, trade_count=12, foo=1)
    assert (b.high_price, b.low_price, b.open_price, b.close_price) == (10.5, 9.9, 10.0, 10.2)
    assert (b.volume, b.notional, b.trade_count, b.foo) == (1000.0, 10100.0, 12, 1)
    assert b.price == b.market_price == 10.2 and b.dtype == qc.DataType.DTYPE_BAR
    plain = bar()
    assert (plain.volume, plain.notional, plain.trade_count) == (0.0, 0.0, 0)
    assert plain.bar_end_time == plain.market_time
    assert plain.bar_start_time == plain.market_time - dt.timedelta(minutes=1)


@pytest.mark.parametrize(
    "kw,exc,text",
    [({"trade_count": -1}, OverflowError, "can't convert negative value to uint64_t"),
     ({"ticker": None}, TypeError, "Argument 'ticker' has incorrect type (expected str, got NoneType)"),
     ({"bar_span": "soon"}, TypeError, "must be real number"),
     ({"high_price": None}, TypeError, "must be real number")],
)
def test_construction_errors(kw, exc, text):
    with pytest.raises(exc) as info:
        bar(**kw)
    assert text in str(info.value)


def test_keyword_only_construction():
    with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 0 positional arguments \(1 given\)"):
        bl.BarData("AAA", timestamp=END, bar_span=60, **PRICES)
    with pytest.raises(TypeError, match="needs keyword-only argument ticker"):
        bl.BarData(timestamp=END, **PRICES)
    with pytest.raises(TypeError, match="needs keyword-only argument close_price"):
        bl.BarData(ticker="A", timestamp=END, high_price=1, low_price=1, open_price=1)


def test_item_access():
    b = bar()
    b["trade_count"] = 7
    b["volume"] = 5
    assert b.trade_count == 7 and b["trade_count"] == 7 and b["volume"] == 5.0 and b.volume == 5.0
    for key in ["high_price", "low_price", "open_price", "close_price", "notional"]:
        b[key] = 1.5
        assert b[key] == getattr(b, key) == 1.5


@pytest.mark.parametrize(
    "action,exc,text",
    [(lambda b: b["vwap"], KeyError, "Can not get vwap value."),
     (lambda b: b[None], KeyError, "Can not get None value."),
     (lambda b: b.__setitem__("x", 1), KeyError, "Can not set x to the value 1."),
     (lambda b: b.__setitem__("x", 2.5), KeyError, "Can not set x to the value 2.5."),
     (lambda b: b[0], TypeError, "Argument 'key' has incorrect type (expected str, got int)"),
     (lambda b: b.__setitem__(0, 1), TypeError, "Argument 'key' has incorrect type (expected str, got int)"),
     (lambda b: b.__delitem__("volume"), NotImplementedError,
      "Subscript deletion not supported by varnel.base.c_quotecore.c_barline.BarData"),
     (lambda b: b.__delitem__(0), NotImplementedError, "Subscript deletion not supported"),
     (lambda b: b.__setitem__("trade_count", -1), OverflowError, "can't convert negative value to uint64_t"),
     (lambda b: b.__setitem__("volume", "x"), TypeError, "must be real number")],
)
def test_item_errors(action, exc, text):
    b = bar(volume=3.0, trade_count=2)
    before = b.to_bytes()
    with pytest.raises(exc) as info:
        action(b)
    assert text in str(info.value)
    assert b.to_bytes() == before


def test_representation():
    b = bar(volume=1000.0)
    when = b.market_time.strftime("%Y-%m-%d %H:%M:%S")
    assert repr(b) == f"<BarData>([{when}] AAA, open=10.0, high=10.5, low=9.9, close=10.2, volume=1000.0)"

    class MyBar(bl.BarData):
        pass

    assert repr(MyBar(ticker="AAA", timestamp=END, bar_span=60, **PRICES)).startswith("<MyBar>([")
    assert repr(bl.BarData.__new__(bl.BarData)) == "<BarData>(Uninitialized)"
    assert repr(bl.DailyBar.__new__(bl.DailyBar)) == "<DailyBar>(Uninitialized)"


def test_object_without_record_raises():
    bare = bl.BarData.__new__(bl.BarData)
    for name in ["high_price", "trade_count", "vwap", "bar_type", "bar_span", "start_timestamp", "bar_end_time"]:
        with pytest.raises(ValueError):
            getattr(bare, name)
    with pytest.raises(ValueError):
        bare["volume"]
    with pytest.raises(ValueError):
        bare["volume"] = 1.0


def test_daily_bar():
    d = daily()
    assert d.timestamp == 20240102.0 and d.market_date == dt.date(2024, 1, 2) == d.market_time == d.bar_end_time
    assert d.bar_span == dt.timedelta(days=1) and d.bar_type == "Daily"
    assert d.bar_start_time == dt.date(2024, 1, 1)
    assert repr(d) == "<DailyBar>([2024-01-02] AAA, open=10.0, high=10.5, low=9.9, close=10.2, volume=0.0)"
    assert isinstance(d, bl.BarData) and d.bar_span_seconds == 1.0


def test_daily_bar_spans():
    five = daily(bar_span=5)
    assert five.bar_type == "Daily-Plus" and five.bar_start_time == dt.date(2023, 12, 28)
    assert "AAA, span=5d, open=" in repr(five)
    zero = daily(bar_span=0)
    assert "span=0d" in repr(zero)
    with pytest.raises(ValueError) as info:
        zero.bar_type
    assert str(info.value) == "Invalid bar_span for DailyBar! Expect an int greater or equal to 1, got 0.0."
    negative = daily(bar_span=-2)
    assert "span=-2.0d" in repr(negative)  # no wrapped-around day count
    with pytest.raises(ValueError, match="got -2.0."):
        negative.bar_type


def test_daily_bar_accepts_datetime_and_refuses_others():
    assert daily(dt.datetime(2024, 3, 4, 15, 0)).timestamp == 20240304.0
    for bad, name in [(None, "NoneType"), ("2024-01-02", "str"), (20240102, "int")]:
        with pytest.raises(TypeError, match=f"Argument 'market_date' has incorrect type \\(expected datetime.date, got {name}\\)"):
            daily(bad)
    with pytest.raises(OverflowError):
        daily(bar_span=2**31)


def test_daily_bar_passes_extras_to_bar_data():
    assert daily(foo=2).foo == 2
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'timestamp'"):
        daily(timestamp=5)


def test_daily_bar_header_time_reads_the_number_as_seconds():
    d = daily()
    assert d.session_date.year == 1970 and d.session_date.month == 8


class Dated(bl.DailyBar):
    """Its market date is read from its own timestamp attribute."""

    timestamp = property(lambda self: self.raw_timestamp)


@pytest.mark.parametrize("timestamp,exc", [(-5.0, OverflowError), (math.nan, ValueError), (math.inf, OverflowError),
                                           (20241341.0, ValueError), (2.0**64, OverflowError)])
def test_daily_market_date_of_bad_timestamps(timestamp, exc):
    d = Dated(ticker="AAA", market_date=dt.date(2024, 1, 2), raw_timestamp=timestamp, **PRICES)
    with pytest.raises(exc):
        d.market_date
    assert Dated(ticker="AAA", market_date=dt.date(2024, 1, 2), raw_timestamp=20230405.9,
                 **PRICES).market_date == dt.date(2023, 4, 5)


@pytest.mark.parametrize("timestamp,cls", [(99999999.0, bl.DailyBar), (100000000.0, bl.BarData),
                                           (math.nan, bl.BarData), (20240102.0, bl.DailyBar)])
def test_registry_chooses_the_class_by_timestamp(timestamp, cls):
    assert type(qc.MarketData.from_bytes(bar(timestamp=timestamp).to_bytes())) is cls


def test_pickled_early_bar_comes_back_daily():
    b = bar(timestamp=86400.0, extra=3)
    back = pickle.loads(pickle.dumps(b))
    assert type(back) is bl.DailyBar and back.extra == 3 and back.to_bytes() == b.to_bytes()


def test_topic_follows_the_ticker():
    b = bar()
    b.ticker = "600000.SH"
    assert b.topic == "600000.SH.BarData"
