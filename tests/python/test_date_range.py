"""SessionDateRange: calendars between two dates, sequence protocol, lookups and view lifetime."""
import copy
import ctypes
import datetime as dt
import gc
import pickle

import pytest

D = dt.date


def sd(sg, y, m, d):
    return sg.SessionDate(y, m, d)


def test_without_cache_every_calendar_day_counts(sg, use_profile):
    use_profile(calendar=False)
    r = sg.SessionDateRange(sd(sg, 2024, 1, 30), sd(sg, 2024, 2, 2))
    assert len(r) == r.n_days == 4
    assert r.to_list() == [D(2024, 1, 30), D(2024, 1, 31), D(2024, 2, 1), D(2024, 2, 2)]
    assert repr(r) == str(r) == "<SessionDateRange>(n_days=4, start=2024-01-30, end=2024-02-02)"
    with pytest.raises(MemoryError, match="^Failed to allocate memory for SessionDateRange$"):
        sg.SessionDateRange(sd(sg, 2024, 2, 2), sd(sg, 2024, 1, 30))


def test_count_in_repr_has_thousands_separator(sg, use_profile):
    use_profile(calendar=False)
    start = sd(sg, 2020, 1, 1)
    r = sg.SessionDateRange(start, start.add_days(1233))
    assert r.n_days == 1234
    assert repr(r).startswith("<SessionDateRange>(n_days=1,234, start=2020-01-01, end=")


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (D(2024, 1, 1), D(2024, 1, 4), [D(2024, 1, 2), D(2024, 1, 3)]),
        (D(2024, 1, 6), D(2024, 1, 1), [D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 5)]),  # order does not matter
        (D(2024, 1, 3), D(2024, 1, 3), [D(2024, 1, 3)]),
    ],
)
def test_with_cache_copies_the_cached_trading_days(sg, use_profile, a, b, expected):
    use_profile()
    r = sg.SessionDateRange(sg.SessionDate.from_pydate(a), sg.SessionDate.from_pydate(b))
    assert r.to_list() == expected
    assert [x.to_pydate() for x in r.dates] == expected
    assert r.start_date.to_pydate() == expected[0] and r.end_date.to_pydate() == expected[-1]


@pytest.mark.parametrize("a, b", [(D(2024, 1, 4), D(2024, 1, 4)), (D(2024, 1, 6), D(2024, 1, 9))])
def test_with_cache_no_trading_day_between_is_a_memory_error(sg, use_profile, a, b):
    use_profile()
    with pytest.raises(MemoryError, match="Failed to allocate memory for SessionDateRange"):
        sg.SessionDateRange(sg.SessionDate.from_pydate(a), sg.SessionDate.from_pydate(b))


@pytest.fixture
def small_range(sg, use_profile):
    use_profile()
    return sg.SessionDateRange(sd(sg, 2024, 1, 1), sd(sg, 2024, 1, 4))


def test_membership_and_index(sg, small_range):
    r = small_range
    assert D(2024, 1, 3) in r and sd(sg, 2024, 1, 3) in r
    assert D(2024, 1, 4) not in r and D(2023, 12, 1) not in r and D(2025, 1, 1) not in r
    assert r.index(D(2024, 1, 3)) == 1 and r.index(sd(sg, 2024, 1, 2)) == 0
    with pytest.raises(ValueError) as e:
        r.index(D(2024, 1, 4))
    assert str(e.value) == "2024-01-04 not found in " + repr(r)
    with pytest.raises(ValueError, match="not found"):
        r.index(D(2023, 12, 31))  # before the calendar
    with pytest.raises(TypeError, match="^Unsupported type for membership test: str$"):
        "2024-01-03" in r
    with pytest.raises(TypeError, match="^Unsupported type for index lookup: int$"):
        r.index(3)


def test_indexing_and_iteration(sg, small_range):
    r = small_range
    last = r[-1]
    assert isinstance(last, sg.SessionDate) and last.to_pydate() == D(2024, 1, 3)
    assert r[0] is r.dates[0]
    with pytest.raises(IndexError, match="tuple index out of range"):
        r[5]
    with pytest.raises(IndexError):
        r[-3]
    with pytest.raises(TypeError):
        r[0:1]
    with pytest.raises(TypeError):
        r["0"]
    assert all(isinstance(x, sg.SessionDate) for x in r)
    assert all(type(x) is D for x in r.to_list())


def sequence_get_item():
    # How native code indexes a sequence: the interpreter adds the length to a negative index
    # before the type's item slot sees it.
    get = ctypes.pythonapi.PySequence_GetItem
    get.restype, get.argtypes = ctypes.py_object, [ctypes.py_object, ctypes.c_ssize_t]
    return get


@pytest.mark.parametrize("i, position", [
    (0, 0), (1, 1), (-1, 1), (-2, 0), (2, None), (-3, None), (-4, None), (-5, None),
])
def test_native_sequence_item(small_range, i, position):
    get = sequence_get_item()
    if position is None:
        with pytest.raises(IndexError, match="^tuple index out of range$"):
            get(small_range, i)
    else:
        assert get(small_range, i) is small_range.dates[position]


def test_native_sequence_item_without_calendar(sg):
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        sequence_get_item()(sg.SessionDateRange(None, None, no_alloc=True), 0)


def test_arguments_are_checked_first(sg):
    a = sd(sg, 2024, 1, 2)
    expected = "varnel.exchange_profile.c_sessiongrid.SessionDate"
    with pytest.raises(TypeError, match=rf"^Argument 'start_date' has incorrect type \(expected {expected}, got str\)$"):
        sg.SessionDateRange("x", a)
    with pytest.raises(TypeError, match=rf"^Argument 'end_date' has incorrect type \(expected {expected}, got datetime.date\)$"):
        sg.SessionDateRange(a, D(2024, 1, 3), no_alloc=True)
    with pytest.raises(TypeError, match=r"got NoneType"):
        sg.SessionDateRange(None, a)
    with pytest.raises(TypeError, match="positional argument"):
        sg.SessionDateRange(a)
    with pytest.raises(TypeError, match="positional argument"):
        sg.SessionDateRange(a, a, True)


def test_instance_without_calendar_fails_cleanly(sg):
    r = sg.SessionDateRange(None, None, no_alloc=True)
    assert r.start_date is None and r.end_date is None and r.dates is None
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        r[0]
    for op in (len, repr, iter, lambda x: x.n_days, lambda x: x.to_list(), lambda x: D(2024, 1, 2) in x,
               lambda x: x.index(D(2024, 1, 2))):
        with pytest.raises(ValueError, match="SessionDateRange object has no record"):
            op(r)


def test_views_outlive_the_range(sg, use_profile):
    use_profile(calendar=False)
    r = sg.SessionDateRange(sd(sg, 2024, 1, 30), sd(sg, 2024, 2, 2))
    one, start, dates, fork = r[1], r.start_date, r.dates, r[2].fork()
    del r
    gc.collect()
    # Reuse the freed sizes so that a view reading freed memory would see other values.
    churn = [sg.SessionDateRange(sd(sg, 2000, 1, 1), sd(sg, 2000, 1, 4)) for _ in range(200)]
    assert one.to_pydate() == D(2024, 1, 31) and one.session_type == sg.SessionType.NORMINAL
    assert start.to_pydate() == D(2024, 1, 30)
    assert [d.to_pydate() for d in dates][-1] == D(2024, 2, 2)
    assert fork.to_pydate() == D(2024, 2, 1)
    del churn


def test_views_survive_garbage_collection_of_a_cycle(sg, use_profile):
    use_profile(calendar=False)
    r = sg.SessionDateRange(sd(sg, 2024, 3, 1), sd(sg, 2024, 3, 3))
    holder = [r]
    holder.append(holder)  # r now sits in a cycle only the collector frees
    view = r.end_date
    del r, holder
    gc.collect()
    [sg.SessionDateRange(sd(sg, 2000, 1, 1), sd(sg, 2000, 1, 3)) for _ in range(100)]
    assert view.to_pydate() == D(2024, 3, 3)


def test_not_picklable(sg, small_range):
    with pytest.raises(TypeError):
        pickle.dumps(small_range)
    with pytest.raises(TypeError):
        copy.copy(small_range)


def test_subclass_and_empty_calendar(sg, use_profile):
    class Calendar(sg.SessionDateRange):
        pass

    use_profile(calendar=False)
    c = Calendar(sd(sg, 2024, 1, 2), sd(sg, 2024, 1, 2))
    assert repr(c) == "<Calendar>(n_days=1, start=2024-01-02, end=2024-01-02)"
    use_profile(calendar="empty")
    empty = sg.PROFILE.trade_calendar_cache
    assert len(empty) == 0 and empty.start_date is None and empty.to_list() == []
    assert D(2024, 1, 2) not in empty
    assert repr(empty) == "<SessionDateRange>(n_days=0, start=None, end=None)"


def test_native_to_list_runs_a_subclass_override(sg, fx, use_profile):
    use_profile(calendar=False)
    a, b = sd(sg, 2024, 1, 2), sd(sg, 2024, 1, 3)

    class Listed(sg.SessionDateRange):
        def to_list(self):
            return ["from", "override"]

    class Wrong(sg.SessionDateRange):
        def to_list(self):
            return ("not", "a list")

    assert fx.range_to_list(sg.SessionDateRange(a, b)) == [D(2024, 1, 2), D(2024, 1, 3)]
    assert fx.range_to_list(Listed(a, b)) == ["from", "override"]
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        fx.range_to_list(Wrong(a, b))


def test_range_reads_the_date_records(sg, use_profile):
    # A SessionDate whose record was overridden is taken by its record, not its inherited value.
    use_profile(calendar=False)
    start = sd(sg, 2024, 1, 1)
    start.override(D(2024, 1, 3))
    r = sg.SessionDateRange(start, sd(sg, 2024, 1, 4))
    assert r.to_list() == [D(2024, 1, 3), D(2024, 1, 4)]
    assert start.to_pydate() == D(2024, 1, 3)  # building the range left the record alone
