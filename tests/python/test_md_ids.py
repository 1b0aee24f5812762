# Identifiers through the published entry points c_set_id / c_get_id / c_set_long_id / c_get_long_id,
# called the way other modules call them (by address, on a buffer of the record layout).
import ctypes
import uuid

import pytest
from hypothesis import given, settings, strategies as st
from hypothesis import HealthCheck

from md_samples import entry
from md_samples import cn_profile, qc, samples, tr  # noqa: F401  (fixtures)

ID_BUFFER = {"c_set_id": 24, "c_set_long_id": 136}
GETTER = {"c_set_id": "c_get_id", "c_set_long_id": "c_get_long_id"}
DATA_SIZE = {"c_set_id": 16, "c_set_long_id": 128}


class Ids:
    def __init__(self, qc, setter):
        sig, set_addr = entry(qc, setter)
        _, get_addr = entry(qc, GETTER[setter])
        self.set = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)(set_addr)
        self.get = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p)(get_addr)
        self.buf = ctypes.create_string_buffer(ID_BUFFER[setter])
        self.size = DATA_SIZE[setter]

    @property
    def kind(self):
        return int.from_bytes(self.buf.raw[:4], "little", signed=True)

    def round_trip(self, value):
        self.set(ctypes.addressof(self.buf), value)
        return self.get(ctypes.addressof(self.buf))


@pytest.fixture(params=["c_set_id", "c_set_long_id"])
def ids(qc, request):
    return Ids(qc, request.param)


def test_signatures(qc):
    assert entry(qc, "c_set_id")[0] == b"void (md_id *, PyObject *)"
    assert entry(qc, "c_get_long_id")[0] == b"PyObject *(long_md_id const *)"


@pytest.mark.parametrize("value, kind", [
    (None, 0), (5, 3), (0, 3), (2 ** 64 - 2, 3), (2 ** 64 - 1, 1), (2 ** 128 - 2, 1),
    (-1, 4), (-(2 ** 63) + 1, 4), (-(2 ** 63), 2), (-(2 ** 127) + 1, 2),
    ("abc", 5), (b"ab", 6), (uuid.UUID(int=0x1234567890ABCDEF1234567890ABCDEF), 7),
])
def test_values_round_trip_with_their_kind(ids, value, kind):
    assert ids.round_trip(value) == value
    assert ids.kind == kind
    assert ids.buf.raw[4 + ids.size] == 0  # terminating byte


@pytest.mark.parametrize("value, error, text", [
    (2 ** 128 - 1, ValueError, "Integer ID 340282366920938463463374607431768211455 is too large to fit"),
    (-(2 ** 127), ValueError, "is too small to fit in the ID buffer."),
    (2.5, TypeError, "Cannot convert float"),
])
def test_integers_at_or_beyond_the_bounds_and_other_types_are_refused(ids, value, error, text):
    with pytest.raises(error, match=text):
        ids.round_trip(value)


def test_text_and_bytes_up_to_the_data_size(ids):
    assert ids.round_trip("x" * ids.size) == "x" * ids.size
    assert ids.round_trip("é" * (ids.size // 2)) == "é" * (ids.size // 2)
    with pytest.raises(ValueError, match="String ID .* is too long to fit in the ID buffer."):
        ids.round_trip("y" * (ids.size + 1))
    assert ids.kind == 5 and ids.buf.raw[4:4 + ids.size] == bytes(ids.size)
    with pytest.raises(ValueError, match=r"Byte ID b'zz.*' is too long to fit in the ID buffer."):
        ids.round_trip(b"z" * (ids.size + 1))


def test_zero_bytes_in_text_and_bytes(ids):
    assert ids.round_trip(b"ab\0\0") == b"ab"
    assert ids.round_trip("a\0b") == "a"


def test_stale_data_never_shows_through(ids):
    ids.round_trip("z" * ids.size)
    assert ids.round_trip(7) == 7
    assert ids.buf.raw[4 + 8:4 + ids.size] == bytes(ids.size - 8)


def test_unknown_kind_and_text_without_nul(ids):
    ctypes.memmove(ids.buf, (9).to_bytes(4, "little"), 4)
    with pytest.raises(ValueError, match=r"Cannot decode the id buffer with type 9\.$"):
        ids.get(ctypes.addressof(ids.buf))
    # a full data area without a zero byte is read within the area
    ctypes.memmove(ids.buf, (5).to_bytes(4, "little") + b"q" * ids.size, 4 + ids.size)
    assert ids.get(ctypes.addressof(ids.buf)) == "q" * ids.size


def test_transaction_id_field_uses_the_short_id(tr):
    tx = tr.TransactionData(ticker="I", timestamp=1.0, price=1, volume=1, side=10, transaction_id="t" * 16)
    assert tx.transaction_id == "t" * 16
    with pytest.raises(ValueError, match="too long"):
        tr.TransactionData(ticker="I", timestamp=1.0, price=1, volume=1, side=10, transaction_id="t" * 17)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.integers(min_value=0, max_value=2 ** 128 - 1))
def test_uuids_come_back_as_the_constructor_makes_them(ids, value):
    original = uuid.UUID(int=value)
    back = ids.round_trip(original)
    assert type(back) is uuid.UUID
    assert back == original and back.int == value and back.bytes_le == original.bytes_le
    assert back.is_safe is uuid.SafeUUID.unknown
    assert hash(back) == hash(original) and str(back) == str(original)
