# The byte form of records through to_bytes / from_bytes, pickling and copying.
import copy
import ctypes
import os
import pickle
import struct
import subprocess
import sys

import pytest

from md_samples import TS, book_bytes, header_bytes
from md_samples import cn_profile, qc, samples, tr  # noqa: F401  (fixtures)


def test_transaction_is_183_bytes_laid_out_as_documented(samples):
    data = samples[20].to_bytes()
    assert len(data) == 62 + 9 + 112 == 183
    assert data[0] == 20
    assert struct.unpack_from("<d", data, 1)[0] == TS
    assert struct.unpack_from("<I", data, 57)[0] == 9
    assert data[61:70] == b"600000.SH" and data[70] == 0
    price, volume, side = struct.unpack_from("<ddi", data, 71)
    assert (price, volume, side) == (10.5, 300.0, 10)


def test_tick_with_one_book(samples):
    data = samples[32].to_bytes()
    book_at = 62 + 9 + 112
    assert len(data) == book_at + (19 + 3 * 24) + 1
    assert data[book_at] == 1
    capacity, size = struct.unpack_from("<QQ", data, book_at + 1)
    assert (capacity, size) == (10, 3)
    assert data[-1] == 0  # no ask book


@pytest.mark.parametrize("dtype", [20, 30, 31, 32])
def test_round_trip_of_every_record_type(qc, samples, dtype):
    original = samples[dtype]
    data = original.to_bytes()
    back = qc.MarketData.from_bytes(data)
    assert type(back) is type(original)
    assert back.to_bytes() == data
    assert back.owner and back.data_addr == 0
    assert back.ticker == original.ticker and back.timestamp == original.timestamp
    # the class the method is called on plays no part
    assert type(type(original).from_bytes(data)) is type(original)


@pytest.mark.parametrize("dtype", [20, 30, 31, 32])
def test_pickle_and_copy_keep_bytes_class_and_extra_attributes(samples, dtype):
    original = samples[dtype]
    original.note = {"k": dtype}
    for other in (pickle.loads(pickle.dumps(original)), copy.copy(original)):
        assert type(other) is type(original)
        assert other.to_bytes() == original.to_bytes()
        assert other.note == {"k": dtype}
        assert other.owner and other.data_addr == 0


def test_copy_shares_the_interned_ticker_but_not_the_books(qc, tr, samples):
    tick = samples[32]
    duplicate = copy.copy(tick)
    assert duplicate.ticker == tick.ticker and duplicate.address != tick.address
    bid = tick.bid
    del tick, samples[32]  # the copy's books must outlive the original's
    assert duplicate.bid == bid


# Copying carries the instance dict over key by key; a key whose comparison replaces the original's
# instance dict frees the dict being read (in a child: reading it after it is freed may crash).
DICT_REPLACED_WHILE_COPIED = """
import copy
from varnel.base.c_quotecore import c_transaction as tr

record = tr.TransactionData(ticker="A", timestamp=1.0, price=1, volume=1, side=1)

class SameHash:
    def __hash__(self):
        return 7

    def __eq__(self, other):
        record.__dict__ = {"replaced": True}
        return False

extra = {SameHash(): i for i in range(6)}
extra["gone"] = None
del extra["gone"]  # a dict with a deleted entry is merged key by key
record.__dict__ = extra
del extra
print(len(copy.copy(record).__dict__))
"""


def test_copy_holds_the_instance_dict_it_reads():
    out = subprocess.run([sys.executable, "-c", DICT_REPLACED_WHILE_COPIED], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONMALLOC="debug"))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["6"]


@pytest.mark.parametrize("data, error, text", [
    (b"", ValueError, "truncated"),
    (header_bytes(20)[:-1], ValueError, "truncated"),
    (header_bytes(20), ValueError, "truncated"),                      # payload missing
    (header_bytes(5), MemoryError, "Failed to deserialize market data from bytes"),
    (header_bytes(20, ticker=b"") + bytes(112), ValueError, "Deserialized market data has null ticker string"),
    (header_bytes(20)[:-1] + b"X" + bytes(112), ValueError, "malformed ticker"),
    (header_bytes(20, ticker=b"A\0B") + bytes(112), ValueError, "malformed ticker"),
    (header_bytes(32) + bytes(112) + b"\x02" + b"\x00", ValueError, "order book"),
    (header_bytes(32) + bytes(112) + book_bytes(1 << 40, 0, 0, []) + b"\x00", ValueError, "order book"),
    (header_bytes(32) + bytes(112) + book_bytes(4, 1 << 62, 0, []) + b"\x00", ValueError, "truncated"),
])
def test_inconsistent_byte_forms_are_refused(qc, tr, data, error, text):
    with pytest.raises(error, match=text):
        qc.MarketData.from_bytes(data)


@pytest.mark.parametrize("arg, text", [(None, "expected bytes, NoneType found"),
                                       ("abc", "Argument 'data' has incorrect type"),
                                       (bytearray(b"x"), "Argument 'data' has incorrect type")])
def test_from_bytes_takes_bytes_only(qc, arg, text):
    with pytest.raises(TypeError, match=text):
        qc.MarketData.from_bytes(arg)


@pytest.mark.parametrize("dtype", [0, 10])
def test_generic_types_round_trip_header_only_but_have_no_class(qc, dtype):
    data = header_bytes(dtype)
    assert len(data) == 63
    with pytest.raises(NotImplementedError):
        qc.MarketData.from_bytes(data)


# ---- the named entry c_deserialize_buffer, bound and called as another module does ----------------
def ticker_address(record):
    """Where a record's ticker text lives (the pointer at record offset 8)."""
    return ctypes.c_void_p.from_address(int(record.address, 16) + 8).value


@pytest.mark.parametrize("dtype", [20, 30, 31, 32])
def test_deserialize_buffer_entry_reads_back_each_record_type(samples, dtype):
    import _quotecore_probe as probe

    data = samples[dtype].to_bytes()
    got_dtype, ticker, form = probe.deserialize_buffer(data)
    assert (got_dtype, form) == (dtype, data)
    # the ticker is the interned copy every record of that ticker shares, not a pointer into the input
    assert ticker == ticker_address(samples[dtype])


@pytest.mark.parametrize("dtype", [0, 10])
def test_deserialize_buffer_entry_reads_generic_types_header_only(dtype):
    import _quotecore_probe as probe

    data = header_bytes(dtype)
    assert probe.deserialize_buffer(data)[::2] == (dtype, data)


@pytest.mark.parametrize("data, error, text", [
    (None, MemoryError, "^Failed to deserialize market data from bytes$"),
    (header_bytes(5), MemoryError, "^Failed to deserialize market data from bytes$"),
    (header_bytes(20, ticker=b"") + bytes(112), ValueError, "^Deserialized market data has null ticker string$"),
    (header_bytes(32) + bytes(112) + b"\x02" + b"\x00", ValueError, "order book marker"),
])
def test_deserialize_buffer_entry_errors(data, error, text):
    import _quotecore_probe as probe

    with pytest.raises(error, match=text):
        probe.deserialize_buffer(data)


def test_every_truncation_of_a_tick_is_refused(qc, samples):
    data = samples[32].to_bytes()
    for n in range(len(data)):
        with pytest.raises(ValueError):
            qc.MarketData.from_bytes(data[:n])


def test_book_size_beyond_capacity_is_capped_and_next_book_found(qc, tr):
    data = (header_bytes(32) + bytes(112) + book_bytes(2, 5, 6, [(10.0 - i, 1.0, i) for i in range(5)])
            + book_bytes(1, 1, 4, [(11.0, 2.0, 1)]))
    tick = qc.MarketData.from_bytes(data)
    assert tick.bid == [(10.0, 1.0, 0), (9.0, 1.0, 1)]
    assert tick.ask == [(11.0, 2.0, 1)]


def test_trailing_bytes_after_a_record_are_ignored(qc, samples):
    data = samples[20].to_bytes()
    assert qc.MarketData.from_bytes(data + b"extra").to_bytes() == data


def test_empty_market_data_pickles_but_cannot_come_back(qc):
    empty = qc.MarketData()
    assert empty.to_bytes() == b""
    blob = pickle.dumps(empty)
    with pytest.raises(ValueError):
        pickle.loads(blob)


def test_reduce_names_from_bytes_bytes_and_dict(qc, samples):
    tx = samples[20]
    tx.extra = 1
    fn, args, state = tx.__reduce__()
    assert fn == qc.MarketData.from_bytes and args == (tx.to_bytes(),) and state == {"extra": 1}


TICKERS_KEPT = ["600000.SH", "A", " ", "é股票", "x" * 300]
TICKERS_REFUSED = [("", ValueError, "cannot be empty"), ("60\0000.SH", ValueError, "cannot hold a NUL"),
                   ("\0", ValueError, "cannot hold a NUL"), ("\ud800", UnicodeEncodeError, "surrogate")]


def _records(ticker):
    from md_samples import record_keywords
    return [cls(**dict(kwargs, ticker=ticker)) for cls, kwargs in record_keywords().items()]


@pytest.mark.parametrize("ticker", TICKERS_KEPT)
def test_every_ticker_a_record_takes_comes_back_from_its_bytes(qc, ticker):
    made = _records(ticker)
    set_later = _records("B")
    for record in set_later:
        record.ticker = ticker
    for record in made + set_later:
        data = record.to_bytes()
        back = qc.MarketData.from_bytes(data)
        assert back.ticker == ticker and back.to_bytes() == data
        loaded = pickle.loads(pickle.dumps(record))
        assert type(loaded) is type(back) and loaded.ticker == ticker and loaded.to_bytes() == data


@pytest.mark.parametrize("ticker, error, text", TICKERS_REFUSED)
def test_a_ticker_that_would_not_come_back_is_refused_when_it_is_set(ticker, error, text):
    from md_samples import record_keywords
    for cls, kwargs in record_keywords().items():
        with pytest.raises(error, match=text):
            cls(**dict(kwargs, ticker=ticker))
    for record in _records("B"):
        with pytest.raises(error, match=text):
            record.ticker = ticker
        assert record.ticker == "B"


def test_a_ticker_cannot_be_removed(qc):
    for record in _records("B"):
        with pytest.raises(ValueError, match="cannot be set to None"):
            record.ticker = None
        assert qc.MarketData.from_bytes(record.to_bytes()).ticker == "B"
