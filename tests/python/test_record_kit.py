"""What every record class shares: construction by calling the class and through a subclass's or a
repeated __init__ give the same record; records without Python references stay out of the
collector until they get an instance dict; pickling writes one shared reconstructor; enumeration
fields follow the module attribute."""
import gc
import pickle
import pickletools
import weakref

import pytest

from md_samples import record_keywords
from varnel.base.c_quotecore import c_barline as bl
from varnel.base.c_quotecore import c_orderkit as ok
from varnel.base.c_quotecore import c_quotecore as qc
from varnel.base.c_quotecore import c_transaction as tr

KWARGS = record_keywords()
CLASSES = list(KWARGS)


def same_record(a, b):
    return a.to_bytes() == b.to_bytes() and type(a).__name__ == type(b).__name__.removeprefix("Sub")


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_way_of_constructing_gives_the_same_record(cls):
    kw = dict(KWARGS[cls], trade_id=5) if cls is ok.TradeReport else KWARGS[cls]
    direct = cls(**kw)
    sub = type("Sub" + cls.__name__, (cls,), {})(**kw)  # the class call through tp_new and tp_init
    again = cls(**kw)
    again.__init__(**kw)  # a live object rewritten in place
    assert same_record(direct, sub) and same_record(direct, again)
    assert direct.__dict__ == {} and sub.__dict__ == {}


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_argument_errors_are_worded_alike_on_every_path(cls):
    kw = KWARGS[cls]
    sub = type("Sub" + cls.__name__, (cls,), {})
    for make in (cls, sub):
        with pytest.raises(TypeError, match=r"takes exactly 0 positional arguments \(1 given\)"):
            make("A", **{k: v for k, v in kw.items() if k != "ticker"})
        with pytest.raises(TypeError, match="needs keyword-only argument ticker"):
            make(**{k: v for k, v in kw.items() if k != "ticker"})
        extra = make(**kw, note="x")
        assert extra.note == "x" and extra.__dict__ == {"note": "x"}


def test_a_keyword_matched_by_content_not_identity():
    class Key(str):
        pass

    kw = {Key(k): v for k, v in KWARGS[tr.TransactionData].items()}
    assert same_record(tr.TransactionData(**kw), tr.TransactionData(**KWARGS[tr.TransactionData]))


def test_a_failed_rewrite_keeps_the_record():
    rec = tr.TransactionData(**KWARGS[tr.TransactionData])
    before = rec.to_bytes()
    with pytest.raises(TypeError):
        rec.__init__(**dict(KWARGS[tr.TransactionData], price="x"))
    assert rec.to_bytes() == before


def test_a_conversion_that_rewrites_or_drops_the_object_midway():
    kw = KWARGS[tr.TickData]
    tick = tr.TickData(**kw)
    holder = [tick]

    class Sneaky:
        def __float__(self):
            holder[0].__init__(**dict(kw, bid=[(9.0, 9.0)]))  # the same object, rewritten inside
            holder.clear()  # and the caller's other reference dropped
            return 7.0

    tick.__init__(**dict(kw, last_price=Sneaky()))
    assert tick.last_price == 7.0 and tick.bid == [(1.0, 2.0, 0)]


def test_rewriting_a_tick_replaces_its_books():
    tick = tr.TickData(**KWARGS[tr.TickData])
    tick.__init__(ticker="A", timestamp=1.0, last_price=2.0, bid=[(5.0, 1.0, 2)])
    assert tick.bid == [(5.0, 1.0, 2)] and tick.ask is None


# ---- the collector ------------------------------------------------------------------------------
PLAIN = [c for c in CLASSES if c is not ok.TradeInstruction]


@pytest.mark.parametrize("cls", PLAIN, ids=lambda c: c.__name__)
def test_plain_records_are_untracked_until_they_get_a_dict(cls):
    rec = cls(**KWARGS[cls])
    assert not gc.is_tracked(rec)
    rec.note = 1
    assert gc.is_tracked(rec)
    other = cls(**KWARGS[cls])
    other.__dict__  # noqa: B018 - reading the dict makes it
    assert gc.is_tracked(other)
    assert gc.is_tracked(cls(**KWARGS[cls], note=2))


def test_records_holding_python_objects_stay_tracked():
    assert gc.is_tracked(ok.TradeInstruction(**KWARGS[ok.TradeInstruction]))
    assert gc.is_tracked(type("Sub", (tr.TransactionData,), {})(**KWARGS[tr.TransactionData]))


@pytest.mark.parametrize("how", ["setattr", "dict", "setstate", "replace_dict"])
def test_a_cycle_through_an_untracked_record_is_collected(how):
    class Box:
        pass

    rec = tr.TransactionData(**KWARGS[tr.TransactionData])
    box = Box()
    box.rec = rec
    probe = weakref.ref(box)
    if how == "setattr":
        rec.box = box
    elif how == "dict":
        rec.__dict__["box"] = box
    elif how == "setstate":
        rec.__setstate__({"box": box})
    else:
        rec.__dict__ = {"box": box}
    del rec, box
    gc.collect()
    assert probe() is None


# ---- pickling -----------------------------------------------------------------------------------
def test_a_list_of_records_names_its_reconstructor_once():
    records = [tr.TransactionData(**KWARGS[tr.TransactionData]) for _ in range(3)]
    records.append(ok.TradeReport(**KWARGS[ok.TradeReport]))
    data = pickle.dumps(records, 5)
    globals_named = [arg for op, arg, _ in pickletools.genops(data) if op.name in ("SHORT_BINUNICODE", "BINUNICODE")
                     and arg == "_from_bytes"]
    assert len(globals_named) == 1
    back = pickle.loads(data)
    assert [type(r) for r in back] == [type(r) for r in records]
    assert all(a.to_bytes() == b.to_bytes() for a, b in zip(back, records))


def test_pickling_keeps_the_instance_dict_and_makes_none_for_a_plain_record():
    plain = tr.TransactionData(**KWARGS[tr.TransactionData])
    assert len(plain.__reduce_ex__(5)) == 2
    assert not gc.is_tracked(plain)  # reducing made no dict
    extra = tr.TransactionData(**KWARGS[tr.TransactionData], note=[1])
    back = pickle.loads(pickle.dumps(extra))
    assert back.note == [1] and back.to_bytes() == extra.to_bytes()
    assert qc._from_bytes(plain.to_bytes()).to_bytes() == plain.to_bytes()


def test_a_subclass_reduce_is_still_used_by_pickle():
    class Tagged(tr.TransactionData):
        def __reduce__(self):
            return (str, ("tagged",))

    assert pickle.loads(pickle.dumps(Tagged(**KWARGS[tr.TransactionData]))) == "tagged"


# ---- enumeration fields ---------------------------------------------------------------------------
def test_enumeration_fields_give_members_and_follow_the_module_attribute(monkeypatch):
    rec = tr.OrderData(**KWARGS[tr.OrderData], order_type=10)
    assert rec.side is tr.TransactionSide.SIDE_BID and rec.order_type is tr.OrderType.ORDER_LIMIT
    assert rec.dtype is qc.DataType.DTYPE_ORDER
    odd = tr.OrderData(**dict(KWARGS[tr.OrderData], side=5))
    assert odd.side == 5 and type(odd.side) is int  # a code without a member comes back as the int
    monkeypatch.setattr(tr, "TransactionSide", lambda code: ("side", code))
    monkeypatch.setattr(qc, "DataType", lambda code: ("dtype", code))
    assert rec.side == ("side", 6) and rec.dtype == ("dtype", 30)
    monkeypatch.undo()
    assert rec.side is tr.TransactionSide.SIDE_BID


def test_the_clock_follows_the_module_attribute_and_is_read_for_stamped_states_only(monkeypatch):
    calls = []

    class Clock:
        @staticmethod
        def time():
            calls.append(1)
            return 42.0

    order = ok.TradeInstruction(**KWARGS[ok.TradeInstruction])
    assert abs(order.set_order_state(5).placed_ts - __import__("time").time()) < 60
    monkeypatch.setattr(ok, "time", Clock)
    assert order.set_order_state(5).placed_ts == 42.0 and len(calls) == 1
    order.set_order_state(6)  # a part-filled order keeps no time: the clock is not read
    order.set_order_state(8)
    assert len(calls) == 1 and order.order_state_int == 8
    assert order.set_order_state(9).canceled_ts == 42.0 and len(calls) == 2
    monkeypatch.undo()
    assert order.set_order_state(7).finished_ts > 1e9
