"""OrderState and the side and order-type codes as the trade records show them."""
import pickle

import pytest

from varnel.base.c_quotecore import c_orderkit as ok

OS = ok.OrderState

STATES = [
    # code, member, alias, state_name, working, placed, done
    (0, "STATE_UNKNOWN", "UNKNOWN", "unknown", False, False, False),
    (1, "STATE_REJECTED", "Rejected", "rejected", False, False, True),
    (2, "STATE_INVALID", "Invalid", "invalid", False, False, True),
    (3, "STATE_PENDING", "Pending", "pending", False, False, False),
    (4, "STATE_SENT", "Sent", "sent", True, False, False),
    (5, "STATE_PLACED", "Placed", "placed", True, True, False),
    (6, "STATE_PARTFILLED", "PartFilled", "part-filled", True, True, False),
    (7, "STATE_FILLED", "Filled", "filled", False, False, True),
    (8, "STATE_CANCELING", "Canceling", "canceling", True, True, False),
    (9, "STATE_CANCELED", "Canceled", "canceled", False, False, True),
]


@pytest.mark.parametrize("code,member,alias,name,working,placed,done", STATES)
def test_order_state_members(code, member, alias, name, working, placed, done):
    state = OS(code)
    assert state is getattr(OS, member) is getattr(OS, alias)
    assert state == code and hash(state) == hash(code)
    assert (state.state_name, state.is_working, state.is_placed, state.is_done) == (name, working, placed, done)


def test_order_state_enumeration():
    assert issubclass(OS, __import__("enum").IntEnum)
    assert [s.name for s in OS] == [row[1] for row in STATES]
    assert OS.__module__ == "varnel.base.c_quotecore.c_orderkit"
    assert pickle.loads(pickle.dumps(OS.PartFilled)) is OS.STATE_PARTFILLED
    with pytest.raises(ValueError):
        OS(10)


def test_order_state_properties_convert_the_value_to_32_bits():
    class Wide(int):
        value = 2**40

    with pytest.raises(OverflowError, match="value too large to convert to md_order_state"):
        OS.is_working.fget(Wide())


def test_private_default_marker_is_not_exported():
    assert not hasattr(ok, "NO_DEFAULT")


def test_module_publishes_no_named_native_entries():
    # The exchange shares the module's count of order writes another way (test_sim_exchange).
    assert not hasattr(ok, "__native_exports__")


SIDES = [
    # code, display text, sign
    (0, "cancel ask", -1), (1, "cancel", 0), (2, "cancel bid", 1), (3, "unknown", 0), (4, "ask", -1),
    (6, "bid", 1), (8, "short", -1), (10, "buy", 1), (11, "open", 0), (16, "sell", -1), (18, "cover", 1),
    (19, "close", 0), (20, "unknown", -1),
]


@pytest.mark.parametrize("code,text,sign", SIDES)
def test_side_texts_and_signs(code, text, sign):
    report = ok.TradeReport(ticker="AAA", timestamp=1.7e9, price=2.0, volume=3.0, side=code, trade_id=1)
    assert f" {text} 3.0 at 2.0)" in repr(report)
    assert report.side_int == code and report.side_sign == sign
    assert report.volume_flow == sign * 3.0 and report.notional_flow == sign * 6.0
    order = ok.TradeInstruction(ticker="AAA", timestamp=1.7e9, side=code, volume=1.0, order_id=1)
    assert order.side_sign == sign and f" generic {text} 1.0;" in repr(order)


@pytest.mark.parametrize(
    "code,text",
    [(0, "generic"), (1, "cancel"), (2, "unknown"), (10, "limit"), (11, "limit_maker"), (20, "market"),
     (21, "fok"), (22, "fak"), (23, "ioc"), (99, "unknown")],
)
def test_order_type_texts(code, text):
    order = ok.TradeInstruction(ticker="AAA", timestamp=1.7e9, side=10, volume=1.0, order_type=code, order_id=1)
    assert f"(AAA {text} buy 1.0" in repr(order)
    assert order.order_type_int == code


def test_enumerations_come_from_the_module_attributes(monkeypatch):
    order = ok.TradeInstruction(ticker="AAA", timestamp=1.7e9, side=10, volume=1.0, order_type=10, order_id=1)
    assert order.side is ok.TransactionSide.SIDE_BUY and order.order_type is ok.OrderType.ORDER_LIMIT
    assert order.order_state is OS.STATE_PENDING
    monkeypatch.setattr(ok, "TransactionSide", lambda code: ("side", code))
    monkeypatch.setattr(ok, "OrderState", lambda code: ("state", code))
    assert order.side == ("side", 10) and order.order_state == ("state", 3)
