"""Record classes share MarketData's layout, so Python accepts a class derived from two of them. Its
objects hold the record of one class while the other's accessors and methods are reachable: each
must refuse a record of another type (TypeError) instead of reading or writing past its end."""
import itertools
import math

import pytest

from md_samples import child_rss_report, record_keywords
from varnel.base.c_quotecore import c_barline as bl
from varnel.base.c_quotecore import c_orderkit as ok
from varnel.base.c_quotecore import c_quotecore as qc
from varnel.base.c_quotecore import c_sidechan as sc
from varnel.base.c_quotecore import c_transaction as tr

TS = 1704187800.0
KWARGS = record_keywords()

# Properties that only derive from other attributes or read no record (they resolve through the
# object's own class and may answer); every other property of a record class reads its payload.
DERIVED = {bl.DailyBar: {"market_date", "market_time", "bar_start_time", "bar_end_time"},
           ok.TradeInstruction: {"trades"}}


def report():
    return ok.TradeReport(**KWARGS[ok.TradeReport])


# The type-specific methods of each class, called with valid arguments so that only the record
# check can refuse them.
METHODS = {
    ok.TradeReport: [lambda o: ok.TradeReport.reset_order_id(o, 5), lambda o: ok.TradeReport.reset_trade_id(o, 5),
                     ok.TradeReport.to_trade, ok.TradeReport.__repr__],
    ok.TradeInstruction: [ok.TradeInstruction.reset, lambda o: ok.TradeInstruction.reset_order_id(o, 5),
                          lambda o: ok.TradeInstruction.set_order_state(o, 1, TS),
                          lambda o: ok.TradeInstruction.fill(o, report()),
                          lambda o: ok.TradeInstruction.add_trade(o, report()),
                          lambda o: ok.TradeInstruction.cancel_order(o, TS),
                          lambda o: ok.TradeInstruction.canceled(o, TS), ok.TradeInstruction.__repr__],
    bl.BarData: [lambda o: bl.BarData.__getitem__(o, "high_price"),
                 lambda o: bl.BarData.__setitem__(o, "high_price", 2.0)],
    bl.DailyBar: [bl.DailyBar.__repr__],
    sc.InternalData: [sc.InternalData.__repr__],
}


def payload_properties(cls):
    return [name for name, value in vars(cls).items()
            if type(value).__name__ == "getset_descriptor" and name != "__dict__"
            and name not in DERIVED.get(cls, ())]


def combinations():
    """(first, second, class) for each pair of unrelated record classes Python lets one derive from."""
    for first, second in itertools.permutations(KWARGS, 2):
        if issubclass(first, second) or issubclass(second, first):
            continue
        try:
            combined = type(f"{first.__name__}_{second.__name__}", (first, second), {})
        except TypeError:
            continue
        yield pytest.param(first, second, combined, id=f"{first.__name__}+{second.__name__}")


@pytest.mark.parametrize("first, second, combined", list(combinations()))
def test_the_other_class_refuses_the_record(first, second, combined):
    obj = combined(**KWARGS[first])  # the first class's constructor: a record of its type
    before = obj.to_bytes()
    assert qc.MarketData.from_bytes(before).dtype == first(**KWARGS[first]).dtype
    wrong = "record where a .* record is needed"
    for cls in [c for c in second.__mro__ if c in KWARGS and not issubclass(first, c)]:
        for name in payload_properties(cls):
            with pytest.raises(TypeError, match=wrong):
                vars(cls)[name].__get__(obj)
        for call in METHODS.get(cls, []):
            with pytest.raises(TypeError, match=wrong):
                call(obj)
    # The other constructor cannot turn the record into one of its own type.
    with pytest.raises(TypeError, match="cannot be made a"):
        second.__init__(obj, **KWARGS[second])
    assert obj.to_bytes() == before
    for name in payload_properties(first):  # the first class's own accessors still read it
        vars(first)[name].__get__(obj)


def test_single_classes_through_another_class_s_descriptors():
    order = tr.OrderData(**KWARGS[tr.OrderData])
    internal = sc.InternalData(**KWARGS[sc.InternalData])
    with pytest.raises(TypeError):
        tr.TickData.ask.__get__(order)
    with pytest.raises(TypeError):
        ok.TradeReport.reset_order_id(internal)
    with pytest.raises(TypeError):
        bl.BarData.__getitem__(internal, "volume")
    assert internal.code == 3 and math.isclose(order.price, 1.0)


def test_a_report_argument_holding_another_record_is_refused():
    fake = type("Fake", (sc.InternalData, ok.TradeReport), {})(**KWARGS[sc.InternalData])
    order = ok.TradeInstruction(**KWARGS[ok.TradeInstruction])
    for method in (order.fill, order.add_trade):
        with pytest.raises(TypeError, match="record where a TradeReport record is needed"):
            method(fake)
    assert order.filled_volume == 0 and order.trades == {}


# A child churns objects holding tick records with two 10-level books (about 800 bytes each outside
# the record) and reports its resident-set growth.
TICK_CHURN = """
    from varnel.base.c_quotecore import c_barline as bl, c_transaction as tr

    levels = [(10.0 - i / 100, 100.0 + i, 1) for i in range(10)]
    kinds = {"TickData": tr.TickData,
             "TransactionData+TickData": type("X", (tr.TransactionData, tr.TickData), {}),
             "BarData+TickData": type("Y", (bl.BarData, tr.TickData), {}),
             "TickData+TransactionData": type("Z", (tr.TickData, tr.TransactionData), {})}

    def churn(cls, n):
        for _ in range(n):
            o = cls.__new__(cls)
            tr.TickData.__init__(o, ticker="A", timestamp=1704159000.0, last_price=1.0, bid=levels, ask=levels)
            assert len(o.bid) == len(o.ask) == 10

    growth = {}
    for name, cls in kinds.items():
        churn(cls, 2000)
        before = rss_kb()
        churn(cls, 30000)
        growth[name] = rss_kb() - before
    print(json.dumps(growth))
"""


def test_releasing_a_tick_record_frees_its_books_whichever_class_comes_first():
    growth = child_rss_report(TICK_CHURN)
    # 30,000 leaked pairs of books would be over 20 MB.
    assert all(kb < 4096 for kb in growth.values()), growth
