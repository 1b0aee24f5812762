"""CallAuction and SessionBreak: read-only views of a profile's auction and break records."""
import pickle

import pytest


@pytest.fixture(params=["CallAuction", "SessionBreak"])
def view_class(request, sg):
    return getattr(sg, request.param)


def test_python_code_cannot_make_them(view_class):
    name = view_class.__name__
    with pytest.raises(NotImplementedError) as info:
        view_class()
    assert str(info.value) == f"{name} should not be initialized from python interface."

    class X(view_class):
        pass

    with pytest.raises(NotImplementedError) as info:
        X()
    assert str(info.value) == "X should not be initialized from python interface."
    with pytest.raises(TypeError):
        view_class(1)
    with pytest.raises(TypeError):
        view_class(header=1)


@pytest.mark.parametrize(
    "cls_name, props",
    [
        ("CallAuction", ["auction_start", "active", "no_cancel", "frozen", "uncross", "auction_end"]),
        ("SessionBreak", ["break_start", "break_end", "break_start_ts", "break_end_ts",
                          "break_length_seconds", "next_break"]),
    ],
)
def test_bare_instances_fail_cleanly(sg, cls_name, props):
    cls = getattr(sg, cls_name)
    bare = cls.__new__(cls)
    for prop in props:
        with pytest.raises(ValueError, match="has no record"):
            getattr(bare, prop)
    with pytest.raises(TypeError):
        pickle.dumps(bare)


def test_cn_call_auctions(sg, cn_active):
    for auction in (cn_active.open_call_auction, cn_active.close_call_auction):
        assert isinstance(auction, sg.CallAuction)
        start, end = auction.auction_start, auction.auction_end
        assert isinstance(start, sg.SessionTime) and isinstance(end, sg.SessionTime)
        assert start <= auction.uncross <= end
        # Each read is a new view; the views are equal.
        assert auction.auction_start is not start and auction.auction_start == start
        for stage in (auction.active, auction.no_cancel, auction.frozen):
            assert stage is None or isinstance(stage, sg.SessionTimeRange)
        with pytest.raises(TypeError):
            pickle.dumps(auction)


def test_cn_breaks_follow_the_list(sg, cn_active):
    first = cn_active.session_breaks[0]
    seen = []
    node = first
    while node is not None:
        assert isinstance(node, sg.SessionBreak)
        seen.append((node.break_start_ts, node.break_end_ts))
        assert node.break_length_seconds == node.break_end_ts - node.break_start_ts
        assert node.break_start.ts == node.break_start_ts and node.break_end.ts == node.break_end_ts
        node = node.next_break
    assert seen == sorted(seen)
    assert seen[0] == (11.5 * 3600, 13 * 3600)
