"""InternalData: a ticker, a time and one unsigned 32-bit code."""
import copy
import pickle

import pytest

from varnel.base.c_quotecore import c_quotecore as qc
from varnel.base.c_quotecore import c_sidechan as sc

TS = 1704187800.0


@pytest.mark.parametrize("code", [0, 7, 4294967295])
def test_code_round_trips(code):
    d = sc.InternalData(ticker="AAA", timestamp=TS, code=code)
    assert d.code == code and d.dtype == qc.DataType.DTYPE_INTERNAL
    when = d.market_time.strftime("%Y-%m-%d %H:%M:%S")
    assert repr(d) == f"<InternalData>([{when}] AAA, code={code})"
    for other in (qc.MarketData.from_bytes(d.to_bytes()), pickle.loads(pickle.dumps(d)), copy.copy(d)):
        assert type(other) is sc.InternalData and other.code == code and repr(other) == repr(d)


def test_code_accepts_objects_with_int():
    class Code:
        def __int__(self):
            return 12

    assert sc.InternalData(ticker="A", timestamp=TS, code=Code()).code == 12


@pytest.mark.parametrize(
    "code,exc,text",
    [(-1, OverflowError, "can't convert negative value to uint32_t"),
     (2**32, OverflowError, "value too large to convert to uint32_t"),
     (1.5, TypeError, "an integer is required"),
     ("7", TypeError, "an integer is required")],
)
def test_bad_codes(code, exc, text):
    with pytest.raises(exc, match=text):
        sc.InternalData(ticker="A", timestamp=TS, code=code)


def test_keywords():
    d = sc.InternalData(ticker="AAA", timestamp=TS, code=1, foo=1)
    assert d.foo == 1 and d.__dict__ == {"foo": 1}
    with pytest.raises(TypeError, match=r"takes exactly 0 positional arguments \(1 given\)"):
        sc.InternalData("AAA", timestamp=TS, code=1)
    with pytest.raises(TypeError, match="needs keyword-only argument code"):
        sc.InternalData(ticker="AAA", timestamp=TS)
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        sc.InternalData(ticker=None, timestamp=TS, code=1)
    with pytest.raises(TypeError):
        sc.InternalData(ticker="A", timestamp="x", code=1)


def test_without_record():
    bare = sc.InternalData.__new__(sc.InternalData)
    assert repr(bare) == "<InternalData>(Uninitialized)"
    with pytest.raises(ValueError):
        bare.code
