# MarketData's Python API, its constructor registry and objects without a record.
import copy
import datetime as dt
import gc
import random
import subprocess
import sys
import textwrap

import pytest

from md_samples import TS, header_bytes
from md_samples import cn_profile, qc, samples, tr  # noqa: F401  (fixtures)

RECORD_READERS = ["ticker", "timestamp", "session_time", "session_date", "session_datetime", "dtype", "topic",
                  "market_time"]


@pytest.mark.parametrize("attr", RECORD_READERS)
def test_object_without_record_refuses_to_read(qc, attr):
    with pytest.raises(ValueError, match="holds no record"):
        getattr(qc.MarketData(), attr)


def test_object_without_record_answers_the_defined_defaults(qc):
    empty = qc.MarketData()
    assert (empty.price, empty.market_price, empty.address, empty.to_bytes()) == (0.0, 0.0, None, b"")
    assert (empty.owner, empty.data_addr) == (False, 0)
    with pytest.raises(ValueError, match="holds no record"):
        empty.ticker = "X"
    with pytest.raises(ValueError, match="holds no record"):
        copy.copy(empty)


RECORD_SIZES = {0: 392, 1: 80, 10: 392, 20: 184, 30: 120, 31: 152, 32: 200, 40: 136, 50: 392, 51: 296}


@pytest.mark.parametrize("code, size", RECORD_SIZES.items())
def test_buffer_size(qc, code, size):
    assert qc.MarketData.buffer_size(code) == size


def test_get_size_slot_through_each_record_class_table():
    import _quotecore_probe as probe
    from md_samples import record_keywords

    for cls, keywords in record_keywords().items():
        obj = cls(**keywords)
        assert probe.get_size(obj) == RECORD_SIZES[int(obj.dtype)], cls.__name__


def test_get_size_slot_errors(qc, samples):
    import ctypes

    import _quotecore_probe as probe

    with pytest.raises(ValueError, match="holds no record"):
        probe.get_size(qc.MarketData())
    tx = samples[20]
    dtype = ctypes.c_int32.from_address(int(tx.address, 16))  # the record's type code, offset 0
    dtype.value = 5
    try:
        with pytest.raises(ValueError, match="^Unknown data type 5$"):
            probe.get_size(tx)
    finally:
        dtype.value = 20
    assert probe.get_size(tx) == 184


def test_buffer_size_of_unknown_and_unconvertible_codes(qc):
    with pytest.raises(ValueError, match="^Unknown data type 2$"):
        qc.MarketData.buffer_size(2)
    with pytest.raises(OverflowError):
        qc.MarketData.buffer_size(2 ** 40)


def test_ticker_setter_interns_and_checks_types(qc, tr, samples):
    a, b = samples[20], samples[30]
    a.ticker = "000001.SZ"
    b.ticker = "000001.SZ"
    assert a.ticker == "000001.SZ" and a.topic == "000001.SZ.TransactionData"
    with pytest.raises(ValueError, match="cannot be set to None"):
        a.ticker = None  # its bytes could not be read back
    assert a.ticker == "000001.SZ"
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        a.ticker = 5
    with pytest.raises(NotImplementedError, match="__del__"):
        del a.ticker


def test_same_ticker_shares_one_interned_copy(qc, tr):
    one = tr.TransactionData(ticker="SHARED.T", timestamp=TS, price=1, volume=1, side=10)
    two = tr.OrderData(ticker="SHARED.T", timestamp=TS, price=1, volume=1, side=6)
    # ticker pointer lies at record offset 8
    import ctypes
    read_ptr = lambda o: ctypes.c_void_p.from_address(int(o.address, 16) + 8).value
    assert read_ptr(one) == read_ptr(two)
    assert read_ptr(copy.copy(one)) == read_ptr(one)


def test_properties_of_a_record(qc, samples):
    tx = samples[20]
    assert tx.dtype is qc.DataType.DTYPE_TRANSACTION
    assert tx.price == tx.market_price == 10.5
    assert samples[31].price == 10.1  # ticks are priced by their last price
    assert tx.address.startswith("0x") and int(tx.address, 16) == tx.data_addr
    assert tx.owner is True
    t = tx.market_time
    assert (t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond) == (2024, 1, 2, 9, 30, 0, 250000)
    assert t.utcoffset().total_seconds() == 28800


def a_bar(timestamp):
    from varnel.base.c_quotecore import c_barline as bl
    return bl.BarData(ticker="B", timestamp=timestamp, bar_span=60, high_price=1, low_price=1, open_price=1,
                      close_price=1)


@pytest.mark.parametrize("built, read", [(0, 28800), (28800, 0), ("CN", 0), (0, "CN"), ("CN", 28800)])
def test_market_time_is_the_records_instant_under_the_profile_reading_it(use_profile, built, read):
    from varnel.exchange_profile import c_sessiongrid as sg

    def activate(profile):
        return sg.PROFILE_CN.activate() if profile == "CN" else use_profile(offset=profile)

    activate(built)
    bar = a_bar(TS)
    activate(read)
    zone = dt.timezone(dt.timedelta(seconds=sg.PROFILE.tz_offset_seconds))
    wall_clock = dt.datetime.fromtimestamp(TS, zone).replace(tzinfo=None)
    t = bar.market_time
    assert (t.replace(tzinfo=None), t.tzinfo) == (wall_clock, sg.PROFILE.time_zone)
    assert t == bar.bar_end_time
    assert f"[{wall_clock:%Y-%m-%d %H:%M:%S}]" in repr(bar)


@pytest.mark.parametrize("profile", ["PROFILE_CN", "PROFILE_DEFAULT"])
def test_market_time_under_the_profile_that_built_the_record_is_its_session_block(profile):
    from varnel.exchange_profile import c_sessiongrid as sg

    getattr(sg, profile).activate()
    rng = random.Random(5)
    bars = [a_bar(rng.uniform(631152000.0, 2208988800.0)) for _ in range(5000)]  # 1990..2040
    assert [repr(b.market_time) for b in bars] == [repr(b.session_datetime.to_pydatetime()) for b in bars]


def test_market_time_of_a_nan_timestamp(tr):
    record = tr.TransactionData(ticker="N", timestamp=float("nan"), price=1, volume=1, side=1)
    with pytest.raises(ValueError, match=r"^unix_ts: nan out of range\.$"):
        record.market_time


def test_session_views_keep_the_record_alive(qc, tr):
    views = []
    for attr in ("session_time", "session_date", "session_datetime"):
        record = tr.TransactionData(ticker="V", timestamp=TS, price=1, volume=1, side=10)
        views.append(getattr(record, attr))
        del record
    gc.collect()
    # Records freed now would be handed out again here and overwritten with 14:00.
    later = [tr.TransactionData(ticker="V", timestamp=TS + 4.5 * 3600, price=1, volume=1, side=10)
             for _ in range(200)]
    assert later[0].session_time.hour == 14
    assert views[0].hour == 9
    assert views[1].year == 2024 and views[1].session_type == 1
    assert views[2].time.hour == 9


def test_init_buffer_stores_session_type_1_and_zero_block_for_nan(qc, tr):
    assert tr.TransactionData(ticker="N", timestamp=TS, price=1, volume=1, side=1).session_date.session_type == 1
    nan_record = tr.TransactionData(ticker="N", timestamp=float("nan"), price=1, volume=1, side=1)
    with pytest.raises(ValueError):  # no valid date in a zero block
        nan_record.session_date
    assert nan_record.to_bytes()[9 + 20:9 + 22] == b"\x01\x00"  # session_type at block offset 20


def test_from_ptr_gives_a_view(qc, samples):
    tx = samples[20]
    view = qc.MarketData.from_ptr(tx.data_addr)
    assert type(view) is type(tx) and view.owner is False and view.data_addr == 0
    assert view.to_bytes() == tx.to_bytes()
    with pytest.raises(ValueError):
        qc.MarketData.from_ptr(0)


def test_unregistered_types_raise_not_implemented_until_their_module_is_imported():
    code = textwrap.dedent("""
        import struct, sys
        from varnel.base.c_quotecore import c_quotecore as qc
        data = (struct.pack('<bd', 20, 1.0) + bytes(48) + struct.pack('<I', 1) + b'T\\0' + bytes(112))
        try:
            qc.MarketData.from_bytes(data)
        except NotImplementedError as e:
            assert str(e) == '', repr(e)
        else:
            sys.exit('expected NotImplementedError before c_transaction')
        from varnel.base.c_quotecore import c_transaction
        assert type(qc.MarketData.from_bytes(data)) is c_transaction.TransactionData
        print('ok')
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_named_entries_are_published_in_order(qc):
    exports = list(qc.__native_exports__)
    assert exports[:6] == ["c_get_long_id", "c_get_id", "c_init_buffer", "c_deserialize_buffer",
                           "c_set_long_id", "c_set_id"]
    assert exports[6:] == ["bar_from_header", "instruction_from_header", "internal_from_header",
                           "order_from_header", "report_from_header", "tick_from_header",
                           "tick_lite_from_header", "transaction_from_header", "MD_CFG_BOOK_SIZE",
                           "MD_BOOK10", "MD_BOOK20", "MD_BOOK5"]


def test_docstrings_carry_the_signatures(qc):
    md = qc.MarketData
    assert md.buffer_size.__doc__ == "MarketData.buffer_size(md_data_type dtype)"
    assert md.to_bytes.__doc__ == "MarketData.to_bytes(self) -> bytes"
    assert md.from_bytes.__doc__ == "MarketData.from_bytes(cls, bytes data)"
    assert md.from_ptr.__doc__ == "MarketData.from_ptr(uintptr_t addr)"
    assert md.__setstate__.__doc__ == "MarketData.__setstate__(self, state)"


def test_setstate_updates_only_with_a_true_state(qc, samples):
    tx = samples[20]
    assert tx.__setstate__({}) is None and tx.__dict__ == {}
    tx.__setstate__({"a": 1})
    assert tx.__dict__ == {"a": 1}
