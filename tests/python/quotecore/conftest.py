# Shared set-up of the market-data base tests: the modules (the tests are skipped, not failed, only
# while a module this package binds at import is not built yet) and sample records.
import importlib.util
import pytest

_DEPENDENCIES = ("mintrel.env", "mintrel.backports.pylong", "varnel.base.c_memplan",
                 "varnel.exchange_profile.c_sessiongrid", "varnel.base.c_quotecore.c_quotecore")


def _missing():
    missing = []
    for name in _DEPENDENCIES:
        try:
            if importlib.util.find_spec(name) is None:
                missing.append(name)
        except ModuleNotFoundError:
            missing.append(name)
    return missing


if _missing():
    collect_ignore_glob = ["test_*.py"]


@pytest.fixture(scope="session")
def qc():
    from varnel.base.c_quotecore import c_quotecore
    return c_quotecore


@pytest.fixture(scope="session")
def tr(qc):
    from varnel.base.c_quotecore import c_transaction
    return c_transaction


from md_samples import TS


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
