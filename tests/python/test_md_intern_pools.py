# The intern-string pools and the record-creating entry points as other modules call them.
import ctypes

import pytest

from md_samples import TS, entry
from md_samples import cn_profile, qc, samples, tr  # noqa: F401  (fixtures)


@pytest.fixture(scope="module")
def pools():
    from varnel.base.c_quotecore import c_intern_string
    return c_intern_string


def test_pools_are_published_as_istr_map_variables(pools):
    for name in ("C_POOL", "C_INTRA_POOL"):
        signature, address = entry(pools, name)
        assert signature == b"istr_map *"
        pool = ctypes.c_void_p.from_address(address).value
        assert pool  # created at import
        capacity = ctypes.c_uint64.from_address(pool + 48).value
        assert capacity and capacity & (capacity - 1) == 0


def test_records_intern_into_the_pool_their_template_names(pools, tr):
    from varnel.base import c_memplan
    _, variable = entry(c_memplan, "MD_DEFAULT_ALLOCATOR")
    template = ctypes.c_void_p.from_address(variable).value
    with_shm = ctypes.c_uint8.from_address(template + 33).value
    used, other = ("C_POOL", "C_INTRA_POOL") if with_shm else ("C_INTRA_POOL", "C_POOL")
    before_used, before_other = pools.pool_stats(used)[1], pools.pool_stats(other)[1]
    tr.TransactionData(ticker="POOL.TEST.1", timestamp=TS, price=1, volume=1, side=10)
    tr.OrderData(ticker="POOL.TEST.1", timestamp=TS, price=1, volume=1, side=6)
    assert pools.pool_stats(used)[1] == before_used + 1  # interned once
    assert pools.pool_stats(other)[1] == before_other


def test_pool_stats_refuses_unknown_names(pools):
    with pytest.raises(KeyError):
        pools.pool_stats("NOPE")


def test_init_buffer_refuses_a_type_without_size_before_allocating(qc):
    signature, address = entry(qc, "c_init_buffer")
    assert signature == b"md_variant *(md_data_type, char const *, double)"
    init_buffer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_double)(address)
    with pytest.raises(ValueError, match="^Unknown data type 5$"):
        init_buffer(5, b"X", TS)


def test_deserialize_buffer_keeps_its_signature(qc):
    signature, _ = entry(qc, "c_deserialize_buffer")
    assert signature == b"md_variant const *(char const *)"
