"""The record modules and the market-data base's constructor registry: import order, views,
ownership and constructing a live object again."""
import subprocess
import sys
import textwrap

import pytest

from varnel.base.c_quotecore import c_barline as bl
from varnel.base.c_quotecore import c_orderkit as ok
from varnel.base.c_quotecore import c_quotecore as qc
from varnel.base.c_quotecore import c_sidechan as sc

TS = 1704187800.0


def run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_types_have_no_constructor_before_their_module_is_imported():
    # Byte forms of types 50, 51, 40 and 1, written by another process.
    make = """
        from varnel.base.c_quotecore import c_orderkit as ok, c_barline as bl, c_sidechan as sc
        print(repr([
            ok.TradeReport(ticker="A", timestamp=1.0, price=1.0, volume=1.0, side=10).to_bytes(),
            ok.TradeInstruction(ticker="A", timestamp=1.0, side=10, volume=1.0).to_bytes(),
            bl.BarData(ticker="A", timestamp=2e9, bar_span=60, high_price=1, low_price=1, open_price=1,
                       close_price=1).to_bytes(),
            sc.InternalData(ticker="A", timestamp=1.0, code=3).to_bytes()]))
        """
    blobs = run(make)
    assert blobs.returncode == 0, blobs.stderr
    check = run(
        f"""
        from varnel.base.c_quotecore import c_quotecore as qc
        blobs = {blobs.stdout.strip()}
        for blob in blobs:
            try:
                qc.MarketData.from_bytes(blob)
            except NotImplementedError:
                pass
            else:
                raise SystemExit("constructed without a registered constructor")
        from varnel.base.c_quotecore import c_orderkit, c_barline, c_sidechan
        print([type(qc.MarketData.from_bytes(b)).__name__ for b in blobs])
        """
    )
    assert check.returncode == 0, check.stderr
    assert check.stdout.strip() == "['TradeReport', 'TradeInstruction', 'BarData', 'InternalData']"


@pytest.mark.parametrize(
    "make",
    [lambda: ok.TradeReport(ticker="A", timestamp=TS, price=1.0, volume=1.0, side=10, trade_id=4),
     lambda: ok.TradeInstruction(ticker="A", timestamp=TS, side=10, volume=1.0, order_id=4),
     lambda: bl.BarData(ticker="A", timestamp=TS, bar_span=60, high_price=1, low_price=1, open_price=1,
                        close_price=1),
     lambda: sc.InternalData(ticker="A", timestamp=TS, code=3)],
)
def test_views_through_the_registry(make):
    owner = make()
    view = qc.MarketData.from_ptr(int(owner.address, 16))
    assert type(view) is type(owner) and not view.owner and view.data_addr == 0
    assert view.address == owner.address and view.to_bytes() == owner.to_bytes()
    del view  # a view never frees the record
    assert qc.MarketData.from_bytes(owner.to_bytes()).to_bytes() == owner.to_bytes()


@pytest.mark.parametrize(
    "make,again",
    [(lambda: bl.BarData(ticker="A", timestamp=TS, bar_span=60, high_price=1, low_price=1, open_price=1,
                         close_price=1),
      dict(ticker="B", timestamp=TS + 1, bar_span=30, high_price=2, low_price=2, open_price=2, close_price=2)),
     (lambda: sc.InternalData(ticker="A", timestamp=TS, code=1), dict(ticker="B", timestamp=TS, code=2)),
     (lambda: ok.TradeReport(ticker="A", timestamp=TS, price=1.0, volume=1.0, side=10),
      dict(ticker="B", timestamp=TS, price=3.0, volume=1.0, side=16, trade_id=9))],
)
def test_constructing_again_rewrites_the_record_in_place(make, again):
    obj = make()
    address = obj.address
    view = qc.MarketData.from_ptr(int(address, 16))
    obj.__init__(**again)
    assert obj.address == address and obj.data_addr == int(address, 16) and obj.owner
    assert view.ticker == "B" and view.to_bytes() == obj.to_bytes()


def test_failed_construction_keeps_the_live_record():
    obj = ok.TradeReport(ticker="A", timestamp=TS, price=1.0, volume=1.0, side=10, trade_id=1)
    before = obj.to_bytes()
    with pytest.raises(ValueError):
        obj.__init__(ticker="B", timestamp=TS, price=1.0, volume=1.0, side=10, trade_id="x" * 200)
    assert obj.to_bytes() == before


def test_constructor_on_a_view_takes_a_record_of_its_own():
    owner = sc.InternalData(ticker="A", timestamp=TS, code=1)
    view = qc.MarketData.from_ptr(int(owner.address, 16))
    view.__init__(ticker="B", timestamp=TS, code=2)
    assert view.owner and view.address != owner.address and owner.code == 1 and view.code == 2


def test_classes_carry_market_data_tables_and_layout():
    for cls in (ok.TradeReport, ok.TradeInstruction, bl.BarData, bl.DailyBar, sc.InternalData):
        assert issubclass(cls, qc.MarketData) and "__native_methods__" in cls.__dict__
    assert ok.TradeReport.__basicsize__ == qc.MarketData.__basicsize__ == bl.BarData.__basicsize__
    assert ok.TradeInstruction.__basicsize__ == qc.MarketData.__basicsize__ + 8


@pytest.mark.parametrize("name", ["c_orderkit", "c_barline", "c_sidechan"])
def test_module_set_up_runs_once(name):
    import importlib

    module = importlib.import_module(f"varnel.base.c_quotecore.{name}")
    assert importlib.import_module(f"varnel.base.c_quotecore.{name}") is module
    result = run(
        f"""
        import importlib.util, sys
        from varnel.base.c_quotecore import {name} as first
        spec = importlib.util.find_spec("varnel.base.c_quotecore.{name}")
        other = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(other)
        except RuntimeError as e:
            print(e)
        """
    )
    assert result.stdout.strip() == (
        f"Module '{name}' has already been imported. Re-initialisation is not supported.")
