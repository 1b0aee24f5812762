"""Every property of every record class says in one line what it holds (help() on a record is how a
strategy author learns its fields)."""
import importlib
import inspect

import pytest

RECORD_MODULES = [
    "varnel.base.c_quotecore.c_quotecore",
    "varnel.base.c_quotecore.c_transaction",
    "varnel.base.c_quotecore.c_orderkit",
    "varnel.base.c_quotecore.c_barline",
    "varnel.base.c_quotecore.c_sidechan",
]


def record_classes():
    market_data = importlib.import_module(RECORD_MODULES[0]).MarketData
    found = {}
    for name in RECORD_MODULES:
        for value in vars(importlib.import_module(name)).values():
            if isinstance(value, type) and issubclass(value, market_data):
                found[value.__qualname__] = value
    return found


def public_properties(cls):
    """(name, defining class, descriptor) of each public data descriptor the class offers."""
    seen = {}
    for klass in cls.__mro__:
        for name, value in vars(klass).items():
            if not name.startswith("_") and name not in seen and inspect.isdatadescriptor(value):
                seen[name] = (klass.__qualname__, value)
    return seen


CLASSES = record_classes()


def test_every_record_class_is_found():
    assert set(CLASSES) >= {"MarketData", "TransactionData", "TradeData", "OrderData", "TickDataLite", "TickData",
                            "TradeReport", "TradeInstruction", "BarData", "DailyBar", "InternalData"}


@pytest.mark.parametrize("cls", CLASSES.values(), ids=list(CLASSES))
def test_every_property_has_a_one_line_docstring(cls):
    properties = public_properties(cls)
    assert properties
    missing = sorted(f"{owner}.{name}" for name, (owner, d) in properties.items() if not (d.__doc__ or "").strip())
    assert missing == []
    multi_line = sorted(f"{owner}.{name}" for name, (owner, d) in properties.items() if "\n" in d.__doc__.strip())
    assert multi_line == []
