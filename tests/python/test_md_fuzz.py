# from_bytes on random, truncated and mutated byte forms: a valid record or a clean exception.
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from md_samples import book_bytes, header_bytes  # noqa: E402
from md_samples import cn_profile, qc, samples, tr  # noqa: E402,F401  (fixtures)

CLEAN = (ValueError, MemoryError, NotImplementedError, TypeError)
FUZZ = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


def seeds():
    tick = header_bytes(32, ticker=b"600000.SH") + bytes(112) + book_bytes(3, 2, 6, [(1.0, 2.0, 3)] * 2) + b"\0"
    return [header_bytes(20, ticker=b"600000.SH") + bytes(112), header_bytes(30) + bytes(48),
            header_bytes(31) + bytes(80), tick]


def check(qc, data):
    try:
        record = qc.MarketData.from_bytes(data)
    except CLEAN:
        return
    again = record.to_bytes()
    assert len(again) <= len(data)
    assert qc.MarketData.from_bytes(again).to_bytes() == again


@FUZZ
@given(data=st.binary(max_size=400))
def test_random_bytes(qc, tr, data):
    check(qc, data)


@FUZZ
@given(seed=st.sampled_from(seeds()), cut=st.integers(min_value=0, max_value=400))
def test_truncated_forms(qc, tr, seed, cut):
    check(qc, seed[:cut])


@FUZZ
@given(seed=st.sampled_from(seeds()),
       edits=st.lists(st.tuples(st.integers(min_value=0, max_value=399), st.integers(0, 255)), max_size=6),
       tail=st.binary(max_size=64))
def test_mutated_forms(qc, tr, seed, edits, tail):
    data = bytearray(seed)
    for pos, value in edits:
        data[pos % len(data)] = value
    check(qc, bytes(data) + tail)
