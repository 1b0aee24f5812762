# Shared set-up of the market-data base tests: the modules, sample records and byte-form builders.
# Test modules import their fixtures from here. While a module that c_quotecore binds at import is
# not built yet, importing this skips the importing test module (it does not fail it).
import ctypes
import importlib
import json
import os
import struct
import subprocess
import sys
import textwrap

import pytest

TS = 1704159000.25  # 2024-01-02 09:30:00.25 in UTC+8

_NEEDED = {"mintrel.env": ["EnvConfigContext"], "mintrel.backports.pylong": [], "varnel.base.c_memplan": [],
           "varnel.exchange_profile.c_sessiongrid": ["SessionTime", "SessionDate", "SessionDateTime",
                                                     "ExchangeProfile", "PROFILE_CN"]}


def _missing():
    for name, attrs in _NEEDED.items():
        try:
            module = importlib.import_module(name)
        except ImportError:
            return name
        for attr in attrs:
            if getattr(module, attr, None) is None:
                return f"{name}.{attr}"
    return None


if _missing():
    pytest.skip(f"market-data base needs {_missing()}, not built yet", allow_module_level=True)


@pytest.fixture(scope="session")
def qc():
    from varnel.base.c_quotecore import c_quotecore
    return c_quotecore


@pytest.fixture(scope="session")
def tr(qc):
    from varnel.base.c_quotecore import c_transaction
    return c_transaction


@pytest.fixture(autouse=True)
def cn_profile():
    """Records are made under the CN profile (UTC+8), whatever the machine's zone."""
    from varnel.exchange_profile import c_sessiongrid
    c_sessiongrid.PROFILE_CN.activate()
    try:
        yield c_sessiongrid.PROFILE_CN
    finally:
        c_sessiongrid.PROFILE_DEFAULT.activate()


@pytest.fixture
def samples(tr, qc):
    """One record of each transaction-module type."""
    with qc.MD_BOOK10:
        tick = tr.TickData(ticker="600000.SH", timestamp=TS, last_price=10.1, bid_price=10.0, bid_volume=5,
                           ask_price=10.2, ask_volume=7, bid=[(10.0, 5, 2), (9.9, 8, 3), (9.8, 1, 1)])
    return {
        20: tr.TransactionData(ticker="600000.SH", timestamp=TS, price=10.5, volume=300, side=10,
                               transaction_id=77, multiplier=1.0),
        30: tr.OrderData(ticker="600000.SH", timestamp=TS, price=10.4, volume=100, side=6, order_id="o-1",
                         order_type=10),
        31: tr.TickDataLite(ticker="600000.SH", timestamp=TS, last_price=10.1, bid_price=10.0, ask_price=10.2),
        32: tick,
    }


def header_bytes(dtype, ticker=b"T", timestamp=TS, session=bytes(48)):
    """The fixed part of a byte form: type, time, session block, ticker and its NUL."""
    return struct.pack("<bd", dtype, timestamp) + session + struct.pack("<I", len(ticker)) + ticker + b"\0"


def book_bytes(capacity, size, side, levels):
    out = b"\x01" + struct.pack("<QQBB", capacity, size, side & 0xFF, 1)
    for price, volume, n in levels:
        out += struct.pack("<ddQ", price, volume, n)
    return out


def capsule_address(capsule):
    """(name, pointer) of a capsule: a named entry's signature text and address, or a method table."""
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_ptr = ctypes.pythonapi.PyCapsule_GetPointer
    get_ptr.restype, get_ptr.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    name = get_name(capsule)
    return name, get_ptr(capsule, name)


def entry(module, name):
    """Signature text and address of a module's named native entry."""
    return capsule_address(module.__native_exports__[name])


def record_keywords():
    """Every record class with keywords that construct one record of it (the record modules are
    imported here, when a test asks, not with this module)."""
    import datetime

    from varnel.base.c_quotecore import c_barline as bl
    from varnel.base.c_quotecore import c_orderkit as ok
    from varnel.base.c_quotecore import c_sidechan as sc
    from varnel.base.c_quotecore import c_transaction as tr

    bar = dict(high_price=1, low_price=1, open_price=1, close_price=1)
    return {
        tr.TransactionData: dict(ticker="A", timestamp=TS, price=1.0, volume=2.0, side=10),
        tr.TradeData: dict(ticker="A", timestamp=TS, price=1.0, volume=2.0, side=10),
        tr.OrderData: dict(ticker="A", timestamp=TS, price=1.0, volume=2.0, side=6),
        tr.TickDataLite: dict(ticker="A", timestamp=TS, last_price=1.0),
        tr.TickData: dict(ticker="A", timestamp=TS, last_price=1.0, bid=[(1.0, 2.0)], ask=[(1.1, 3.0)]),
        ok.TradeReport: dict(ticker="A", timestamp=TS, price=1.0, volume=2.0, side=10, order_id=1),
        ok.TradeInstruction: dict(ticker="A", timestamp=TS, side=10, volume=2.0, order_id=1),
        bl.BarData: dict(ticker="A", timestamp=TS, bar_span=60, **bar),
        bl.DailyBar: dict(ticker="A", market_date=datetime.date(2024, 1, 2), **bar),
        sc.InternalData: dict(ticker="A", timestamp=TS, code=3),
    }


# Native memory is invisible to tracemalloc: a leak shows in the resident set of a child process.
# The child runs `code` (dedented) with rss_kb() defined and prints a JSON value, returned here.
_RSS_PRELUDE = """
import json, os

def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
"""


def child_rss_report(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # Under AddressSanitizer freed blocks wait in a quarantine before reuse: turn it off so the
    # resident set shows only what is never freed.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    out = subprocess.run([sys.executable, "-c", _RSS_PRELUDE + textwrap.dedent(code)], capture_output=True,
                         text=True, env=env)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)
