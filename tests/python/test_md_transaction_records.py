# The transaction-record module: keyword constructors, fields, books, TransactionSide and OrderType.
import gc
import math

import pytest

from md_samples import child_rss_report, cn_profile, qc, samples, tr  # noqa: F401  (fixtures)

SIDES = [(0, "SIDE_CANCEL_ASK", -1), (1, "SIDE_CANCEL", 0), (2, "SIDE_CANCEL_BID", 1), (4, "SIDE_ASK", -1),
         (6, "SIDE_BID", 1), (8, "SIDE_SHORT", -1), (10, "SIDE_BUY", 1), (11, "SIDE_OPEN", 0),
         (16, "SIDE_SELL", -1), (18, "SIDE_COVER", 1), (19, "SIDE_CLOSE", 0)]
ORDER_TYPES = [(0, "ORDER_GENERIC"), (1, "ORDER_CANCEL"), (10, "ORDER_LIMIT"), (11, "ORDER_LIMIT_MAKER"),
               (20, "ORDER_MARKET"), (21, "ORDER_FOK"), (22, "ORDER_FAK"), (23, "ORDER_IOC")]


@pytest.mark.parametrize("code, name, sign", SIDES)
def test_transaction_side(tr, code, name, sign):
    side = tr.TransactionSide(code)
    assert (side.name, side.sign, int(side)) == (name, sign, code)


@pytest.mark.parametrize("code, name", ORDER_TYPES)
def test_order_type(tr, code, name):
    assert tr.OrderType(code).name == name


def test_transaction_takes_the_eight_keywords(tr, qc):
    tx = tr.TransactionData(ticker="600000.SH", timestamp=1.5, price=10.0, volume=200.0, notional=2001.0,
                            side=16, transaction_id="T1", multiplier=10.0)
    assert isinstance(tx, qc.MarketData)
    assert (tx.price, tx.volume, tx.notional, tx.multiplier, tx.transaction_id) == (10.0, 200.0, 2001.0, 10.0, "T1")
    assert tx.side is tr.TransactionSide.SIDE_SELL and tx.side.sign == -1
    assert tx.buyer_id is None and tx.seller_id is None
    assert tx.data_addr == int(tx.address, 16) and tx.owner


def test_defaults_and_extra_keywords(tr):
    tx = tr.TransactionData(ticker="X", timestamp=1.0, price=2.0, volume=3.0, side=10, venue="SSE")
    assert tx.multiplier == 1.0 and tx.notional == 6.0 and tx.transaction_id is None
    assert tx.venue == "SSE" and tx.__dict__ == {"venue": "SSE"}
    od = tr.OrderData(ticker="X", timestamp=1.0, price=2.0, volume=3.0, side=6)
    assert od.order_type is tr.OrderType.ORDER_GENERIC and od.order_id is None
    lite = tr.TickDataLite(ticker="X", timestamp=1.0, last_price=2.0)
    assert math.isnan(lite.bid_price) and lite.total_trade_count == 0


def test_codes_are_stored_unvalidated(tr):
    tx = tr.TransactionData(ticker="X", timestamp=1.0, price=1, volume=1, side=3)
    assert tx.side == 3 and not isinstance(tx.side, tr.TransactionSide)


@pytest.mark.parametrize("call, text", [
    (lambda tr: tr.TransactionData("X", timestamp=1.0, price=1, volume=1, side=1),
     r"TransactionData\(\) takes exactly 0 positional arguments \(1 given\)"),
    (lambda tr: tr.TransactionData(ticker="X", timestamp=1.0, volume=1, side=1),
     "TransactionData\\(\\) needs keyword-only argument price"),
    (lambda tr: tr.TransactionData(ticker=5, timestamp=1.0, price=1, volume=1, side=1),
     "Argument 'ticker' has incorrect type"),
    (lambda tr: tr.OrderData(ticker="X", timestamp=1.0, price=1, volume=1, side=2 ** 40),
     "value too large to convert to int32_t"),
    (lambda tr: tr.TickData(ticker="X", timestamp=1.0, last_price=1, bid=[(1,)]),
     r"an order book level must be \(price, volume\[, n_orders\]\)"),
])
def test_constructor_errors(tr, call, text):
    with pytest.raises((TypeError, ValueError, OverflowError), match=text):
        call(tr)


def test_constructing_again_rewrites_the_record_in_place(tr):
    tick = tr.TickData(ticker="A", timestamp=1.0, last_price=1.0, bid=[(1, 1)])
    address = tick.address
    view = tick.session_time
    tick.__init__(ticker="B", timestamp=2.0, last_price=2.0, ask=[(2, 2)])
    assert tick.address == address and tick.ticker == "B" and tick.bid is None and tick.ask == [(2.0, 2.0, 0)]
    assert view.hour == tick.session_time.hour


def test_views_of_ticks_never_free_the_books(qc, tr):
    tick = tr.TickData(ticker="A", timestamp=1.0, last_price=1.0, bid=[(1, 1)], ask=[(2, 1)])
    view = qc.MarketData.from_ptr(tick.data_addr)
    assert view.bid == tick.bid
    del view
    gc.collect()
    assert tick.bid == [(1.0, 1.0, 0)]


def test_trade_data_is_a_transaction(tr):
    trade = tr.TradeData(ticker="X", timestamp=1.0, price=1, volume=1, side=10)
    assert isinstance(trade, tr.TransactionData) and trade.dtype == 20


def test_registered_constructors_build_the_right_classes(qc, tr, samples):
    for dtype, obj in samples.items():
        assert type(qc.MarketData.from_bytes(obj.to_bytes())) is type(obj)


class Mutating:
    """A number whose conversion runs `during` first (changing the lists it was taken from)."""

    def __init__(self, value, during):
        self.value, self.during = value, during

    def __float__(self):
        self.during()
        return self.value

    def __index__(self):
        self.during()
        return int(self.value)


def _clear_levels(levels):
    levels[0][0] = Mutating(9.5, levels.clear)


def _clear_level(levels):
    level = levels[0]
    level[1] = Mutating(4.0, level.clear)


def _replace_next_level(levels):
    levels[0][0] = Mutating(9.5, lambda: levels.__setitem__(1, [1.0, 1.0]))


# Books are built from the levels as they were when the constructor was called.
@pytest.mark.parametrize("mutate, expected", [
    (_clear_levels, [(9.5, 1.0, 0), (9.4, 2.0, 1)]),
    (_clear_level, [(9.5, 4.0, 0), (9.4, 2.0, 1)]),
    (_replace_next_level, [(9.5, 1.0, 0), (9.4, 2.0, 1)]),
])
def test_book_levels_changed_while_they_are_converted(tr, qc, mutate, expected):
    levels = [[9.5, 1.0], [9.4, 2.0, 1]]
    mutate(levels)
    with qc.MD_BOOK10:
        tick = tr.TickData(ticker="A", timestamp=1.0, last_price=9.5, bid=levels)
    assert tick.bid == expected


def test_keyword_compared_by_python_code_that_builds_other_classes_first():
    # In a fresh process, so that the classes built inside the comparison are built for the first time.
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        from varnel.base.c_quotecore import c_transaction as tr

        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                tr.TransactionData(ticker="X", timestamp=1.0, price=1, volume=1, side=1)
                tr.OrderData(ticker="X", timestamp=1.0, price=1, volume=1, side=1)
                tr.TickData(ticker="X", timestamp=1.0, last_price=1)
                return str.__eq__(self, other)

        t = tr.TickDataLite(**{"ticker": "A", Key("timestamp"): 2.0, "last_price": 1.0, "ask_price": 3.0,
                               "total_trade_count": 4})
        print(t.ticker, t.timestamp, t.last_price, t.ask_price, t.total_trade_count)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["A", "2.0", "1.0", "3.0", "4"]


# A tick constructor that fails once its bid book is made (the ask levels do not convert) frees the
# record with that book; deep books make a leak plain in the resident set of a child process.
FAILED_TICK_CHURN = """
    from varnel.base.c_quotecore import c_quotecore as qc, c_transaction as tr

    bad_asks = {"not a sequence": 5, "short level": [(1.0,)], "price not a number": [("x", 1.0)]}
    growth = {}
    with qc.BookConfigContext(book_size=65536):  # about 1.5 MB per book
        tick = tr.TickData(ticker="A", timestamp=1.0, last_price=1.0)
        for name, ask in bad_asks.items():
            for fresh in (True, False):
                for i in range(60):
                    if i == 10:
                        before = rss_kb()
                    try:
                        if fresh:
                            tr.TickData(ticker="A", timestamp=1.0, last_price=1.0, bid=[(1.0, 1.0)], ask=ask)
                        else:
                            tick.__init__(ticker="A", timestamp=1.0, last_price=1.0, bid=[(1.0, 1.0)], ask=ask)
                    except (TypeError, ValueError):
                        pass
                    else:
                        raise AssertionError("the constructor accepted " + repr(ask))
                growth[name + (" (new)" if fresh else " (again)")] = rss_kb() - before
    print(json.dumps(growth))
"""


def test_a_failed_tick_constructor_frees_the_book_it_made():
    growth = child_rss_report(FAILED_TICK_CHURN)
    # 50 leaked books would be about 75 MB.
    assert all(kb < 16384 for kb in growth.values()), growth


def test_book_levels_are_read_whole_when_the_collector_rebuilds_the_tick(qc, tr):
    # Making the level tuples may run the collector; a finalizer that runs the tick's constructor
    # again frees the book being read, and new ticks take its memory.
    levels = [(100.0 - i, 1.0 + i, i) for i in range(200)]
    with qc.BookConfigContext(book_size=200):
        tick = tr.TickData(ticker="A", timestamp=1.0, last_price=1.0, bid=levels)

    class Rebuild:
        done = False

        def __del__(self):
            if not Rebuild.done:
                Rebuild.done = True
                with qc.BookConfigContext(book_size=200):
                    tick.__init__(ticker="A", timestamp=1.0, last_price=1.0, bid=[(7.0, 7.0, 7)] * 200)
                    Rebuild.others = [tr.TickData(ticker="A", timestamp=1.0, last_price=1.0, bid=[(5.0, 5.0, 5)] * 200)
                                      for _ in range(4)]

    cycle = Rebuild()
    cycle.self = cycle
    del cycle
    threshold = gc.get_threshold()
    gc.set_threshold(5)
    try:
        got = tick.bid
    finally:
        gc.set_threshold(*threshold)
        gc.collect()
    assert Rebuild.done
    assert got in (levels, [(7.0, 7.0, 7)] * 200)
