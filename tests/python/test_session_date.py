"""SessionDate: the datetime.date subclass over a native session-date record."""
import copy
import datetime
import math
import pickle

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import churn

from varnel.exchange_profile import c_sessiongrid as sgmod
from varnel.exchange_profile.c_sessiongrid import SessionDate, SessionDateEx

D = datetime.date
TD = datetime.timedelta


class PickledSub(SessionDate):
    """A subclass that does not redefine from_pydate: it unpickles as a SessionDate."""


@pytest.fixture(scope="module")
def SD():
    return SessionDate


@pytest.fixture
def needs_range(sg):
    if not hasattr(sg, "SessionDateRange"):
        pytest.skip("SessionDateRange is not built yet")


def test_construction_and_record(sg, SD):
    d = SD(2024, 2, 29)
    assert isinstance(d, D)
    assert (d.year, d.month, d.day) == (2024, 2, 29)
    assert d.session_type == sg.SessionType.NORMINAL
    assert repr(d) == "<SessionDate>(2024-02-29)"
    assert str(d) == d.isoformat() == "2024-02-29"
    assert SD(year=2024, month=1, day=2) == D(2024, 1, 2)
    with pytest.raises(ValueError):
        SD(2023, 2, 29)
    with pytest.raises(TypeError):
        SD(2024, 1)
    assert SD.__doc__ == "SessionDate(uint16_t year, uint8_t month, uint8_t day)"


def calendar_day(sg, day):
    """The entry of the active profile's February 2024 calendar that holds `day` (a view)."""
    return next(x for x in sg.PROFILE.trade_calendar(SessionDate(2024, 2, 1), SessionDate(2024, 2, 29)) if x == day)


MONDAY = D(2024, 2, 19)  # the first trading day after the Spring Festival


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda sg: SessionDate(2024, 2, 19), id="constructed"),
        pytest.param(lambda sg: PickledSub(2024, 2, 19), id="subclass"),
        pytest.param(lambda sg: SessionDate(2024, 2, 19).fork(), id="view"),
        pytest.param(lambda sg: SessionDate.from_ordinal(MONDAY.toordinal()), id="from_ordinal"),
        pytest.param(lambda sg: SessionDate.__new__(SessionDate, 2024, 2, 19), id="unbound"),
        pytest.param(lambda sg: SessionDate(2024, 2, 8).add_days(11), id="shifted"),
        pytest.param(lambda sg: calendar_day(sg, MONDAY), id="calendar-entry"),
        pytest.param(lambda sg: sg.SessionDateEx(2024, 2, 19), id="ex"),
        pytest.param(lambda sg: sg.SessionDateEx(2024, 2, 16) + TD(days=3), id="ex-shifted"),
    ],
)
def test_a_session_date_hashes_as_the_equal_plain_date(sg, cn_active, make):
    # Dicts and sets that mix session dates with plain dates find one through the other.
    d = make(sg)
    assert d == MONDAY and hash(d) == hash(MONDAY)
    assert {MONDAY: "x"}.get(d) == "x" and {d: "x"}.get(MONDAY) == "x"
    assert len({d, MONDAY}) == 1
    assert {sg.SessionDateEx(2024, 2, 19): "x"}.get(d) == "x"


@pytest.mark.parametrize(
    "rewrite",
    [
        pytest.param(lambda d, owner: d.override(D(2025, 5, 5)), id="override"),
        pytest.param(lambda d, owner: owner.override(D(2025, 5, 5)), id="owner-override"),
        pytest.param(lambda d, owner: owner.__init__(2025, 6, 7), id="owner-initialised-again"),
        pytest.param(lambda d, owner: d.__init__(2025, 6, 7), id="initialised-again"),
    ],
)
@pytest.mark.parametrize("viewed", [False, True], ids=["own-record", "view"])
def test_the_hash_never_changes_while_the_object_lives(SD, rewrite, viewed):
    # The hash is that of the inherited value, whatever the record is rewritten to, so a set or
    # dict holding the date still finds it.
    owner = SD(2024, 2, 19)
    d = owner.fork() if viewed else owner
    before, held, keyed = hash(d), {d}, {d: "x"}
    rewrite(d, owner)
    assert d != MONDAY  # its record now holds another day
    assert hash(d) == before == hash(MONDAY)
    assert d in held and keyed[d] == "x"


def shifted_in_place(days):
    def shift(d):
        d += TD(days=days)
        return d

    return shift


# Shifts to another day: the start, the shift, the day it lands on and that day's type under CN
# (the Spring Festival closes 2024-02-09 to 2024-02-18; under DEFAULT every day is NORMINAL).
SHIFTS = [
    pytest.param(lambda: SessionDate(2024, 2, 19), lambda d: d - TD(days=1), D(2024, 2, 18), "NON_TRADING",
                 id="minus-a-day-to-a-sunday"),
    pytest.param(lambda: SessionDate(2024, 2, 9), lambda d: d - TD(days=1), D(2024, 2, 8), "NORMINAL",
                 id="minus-a-day-from-a-holiday"),
    pytest.param(lambda: SessionDate(2024, 2, 8), lambda d: d - TD(days=-11), D(2024, 2, 19), "NORMINAL",
                 id="minus-negative-days"),
    pytest.param(lambda: SessionDate(2024, 2, 19), lambda d: d - TD(days=3, hours=5), D(2024, 2, 16), "NON_TRADING",
                 id="minus-days"),
    pytest.param(lambda: SessionDate(2024, 2, 19), lambda d: d.add_days(-1), D(2024, 2, 18), "NON_TRADING",
                 id="add_days-back-a-day"),
    pytest.param(lambda: SessionDate(2024, 2, 8), lambda d: d.add_days(11), D(2024, 2, 19), "NORMINAL",
                 id="add_days"),
    pytest.param(lambda: SessionDateEx(2024, 2, 16), lambda d: d + TD(days=3), D(2024, 2, 19), "NORMINAL",
                 id="ex-plus-days"),
    pytest.param(lambda: SessionDateEx(2024, 2, 18), lambda d: d + TD(days=1), D(2024, 2, 19), "NORMINAL",
                 id="ex-plus-a-day-from-a-sunday"),
    pytest.param(lambda: SessionDateEx(2024, 2, 19), lambda d: d - TD(days=1), D(2024, 2, 18), "NON_TRADING",
                 id="ex-minus-a-day"),
    pytest.param(lambda: SessionDateEx(2024, 2, 8), lambda d: d - TD(days=-11), D(2024, 2, 19), "NORMINAL",
                 id="ex-minus-negative-days"),
    pytest.param(lambda: SessionDateEx(2024, 2, 8), lambda d: d.add_days(11), D(2024, 2, 19), "NORMINAL",
                 id="ex-add_days"),
    pytest.param(lambda: SessionDateEx(2024, 2, 19), lambda d: d.add_days(-1), D(2024, 2, 18), "NON_TRADING",
                 id="ex-add_days-back-a-day"),
    pytest.param(lambda: SessionDateEx(2024, 2, 16), shifted_in_place(3), D(2024, 2, 19), "NORMINAL",
                 id="ex-in-place"),
    pytest.param(lambda: SessionDateEx(2024, 2, 19), shifted_in_place(-1), D(2024, 2, 18), "NON_TRADING",
                 id="ex-in-place-back-a-day"),
]


@pytest.mark.parametrize("start, shift, day, cn_type", SHIFTS)
def test_a_shift_gives_the_type_of_the_day_it_lands_on(sg, restore_default_profile, start, shift, day, cn_type):
    # Whichever way and however far a date moves, it reads as the same day made afresh: shifting
    # back by -n days is shifting forward by n.
    for profile, kind in ((sg.PROFILE_CN, sg.SessionType[cn_type]), (sg.PROFILE_DEFAULT, sg.SessionType.NORMINAL)):
        profile.activate()
        d = shift(start())
        assert (d.to_pydate(), d.session_type) == (day, kind), profile.profile_id


def test_unbound_object_gets_its_record_on_demand(SD):
    u = SD.__new__(SD, 2024, 1, 2)
    assert repr(u) == "<SessionDate Unbound>(2024-01-02)"
    assert u.addr == "0x0"
    assert (u.year, u.month, u.day) == (2024, 1, 2)
    assert hash(u) == hash(D(2024, 1, 2))
    assert u == SD(2024, 1, 2)  # comparison makes the record
    assert u.addr != "0x0" and u.addr.startswith("0x")
    assert repr(u) == "<SessionDate>(2024-01-02)"
    fresh = SD.__new__(SD, 2024, 1, 6)
    assert fresh.is_weekend() and fresh.addr != "0x0"


def replace_calls_the_class():
    """Whether datetime.date.replace makes a subclass's object by calling the class, so that its
    initialisation runs (Python 3.13 on), rather than by date's own creation alone (before 3.13),
    which leaves a SessionDate without a record."""

    class Probe(D):
        inits = 0

        def __init__(self, *args):
            Probe.inits += 1

    Probe(2023, 12, 5).replace(day=6)
    return Probe.inits == 2


@pytest.mark.parametrize(
    "make, bound",
    [
        pytest.param(lambda: SessionDate.__new__(SessionDate, 2024, 1, 2), False, id="new-alone"),
        pytest.param(lambda: SessionDate.__new__(SessionDate, b"\x07\xe8\x01\x02"), False, id="new-from-state"),
        pytest.param(lambda: SessionDate(2023, 12, 5).replace(year=2024, month=1, day=2), replace_calls_the_class(),
                     id="replace"),
        pytest.param(lambda: PickledSub.__new__(PickledSub, 2024, 1, 2), False, id="subclass-new-alone"),
    ],
)
def test_hash_of_an_unbound_date_never_changes(SD, make, bound):
    # A set or dict that holds a date without a record still finds it after an operation has given
    # it one. (A replace that calls the class gives the record at once; its hash is the same.)
    u = make()
    assert (u.addr != "0x0") == bound
    held, keyed = {u}, {u: "x"}
    assert hash(u) == hash(D(2024, 1, 2))
    assert u <= SD(2024, 1, 2) and u.addr != "0x0"
    assert hash(u) == hash(D(2024, 1, 2))
    assert u in held and keyed[u] == "x"
    assert SD(2024, 1, 2) in held


@pytest.mark.parametrize("other", [None, "2024-01-02", 738887, datetime.time(1)])
def test_comparison_with_unsupported_operands(SD, other):
    d = SD(2024, 1, 2)
    for op in ("__eq__", "__ne__", "__lt__", "__ge__"):
        with pytest.raises(TypeError) as info:
            getattr(d, op)(other)
        assert str(info.value) == f"Can not compare SessionDate with {type(other).__name__}"


@pytest.mark.parametrize(
    "other, lt, eq",
    [
        (D(2024, 1, 3), True, False),
        (D(2024, 1, 2), False, True),
        (datetime.datetime(2024, 1, 2, 23, 59), False, True),
        (D(2023, 12, 31), False, False),
    ],
)
def test_comparisons_by_date(SD, other, lt, eq):
    d = SD(2024, 1, 2)
    assert (d < other, d == other, d <= other, d > other) == (lt, eq, lt or eq, not (lt or eq))
    # A plain date on the left reaches the subclass's reflected comparison first (a datetime on the
    # left refuses dates itself).
    if type(other) is D:
        assert (other > d, other == d) == (lt, eq)
    s = SD.from_pydate(other)
    assert (d < s, d == s, d != s) == (lt, eq, not eq)


def test_timedelta_subtraction(sg, SD):
    d = SD(2024, 3, 1)
    one = d - TD(days=1)
    assert (repr(one), one.session_type) == ("<SessionDate>(2024-02-29)", sg.SessionType.NORMINAL)
    two = d - TD(days=2)
    assert (repr(two), two.session_type) == ("<SessionDate>(2024-02-28)", sg.SessionType.NORMINAL)
    view = d - TD(hours=5)
    assert view.addr == d.addr
    assert repr(d - TD(hours=-5)) == "<SessionDate>(2024-03-02)"
    with pytest.raises(ValueError) as info:
        SD(1, 1, 1) - TD(days=1)
    assert str(info.value) == "Resulting date out of range for SessionDate - timedelta: 1 day, 0:00:00"
    with pytest.raises(ValueError, match="out of range"):
        SD(9999, 12, 31) - TD(days=-1)
    with pytest.raises(ValueError, match="out of range"):
        SD(2024, 1, 1) - TD.min
    with pytest.raises(TypeError) as info:
        d - 1
    assert str(info.value) == "Can not subtract SessionDate with int"
    with pytest.raises(TypeError) as info:
        TD(days=1) - d
    assert str(info.value) == "Can not subtract SessionDate with timedelta"


def test_inherited_addition_reads_the_inherited_value(SD):
    d = SD(2024, 1, 2)
    later = d + TD(days=1)
    assert type(later) is SD and repr(later) == "<SessionDate>(2024-01-03)"


def test_date_subtraction_without_calendar(SD, needs_range):
    r = SD(2024, 1, 5) - SD(2024, 1, 1)
    assert [x.day for x in r] == [1, 2, 3, 4, 5]
    assert all(x.session_type == SD(2024, 1, 1).session_type for x in r)
    assert [x.day for x in D(2024, 1, 5) - SD(2024, 1, 1)] == [1, 2, 3, 4, 5]
    assert [x.day for x in SD(2024, 1, 3) - D(2024, 1, 1)] == [1, 2, 3]


def test_date_subtraction_with_no_calendar_between(SD):
    with pytest.raises(RuntimeError):
        SD(2024, 1, 1) - SD(2024, 1, 5)
    with pytest.raises(RuntimeError):
        D(2024, 1, 1) - SD(2024, 1, 5)


@pytest.mark.parametrize(
    "year, leap, feb",
    [(1900, False, 28), (2000, True, 29), (2024, True, 29), (2023, False, 28), (0, False, 0), (10000, False, 0)],
)
def test_static_calendar_helpers(SD, year, leap, feb):
    assert SD.is_leap_year(year) is leap
    assert SD.days_in_month(year, 2) == feb
    assert SD.days_in_month(2024, 13) == 0


@pytest.mark.parametrize("unix_ts", [math.nan, math.inf, -math.inf, -1e18, 1e18])
def test_unix_to_ordinal_outside(SD, unix_ts):
    assert SD.unix_to_ordinal(unix_ts) == 4294967295


@pytest.mark.parametrize("unix_ts", [0.0, 1700000000.0, -1.0, -62135596800.0, 253402300799.0])
def test_unix_conversions_match_datetime(SD, active_offset, unix_ts):
    local = datetime.datetime(1970, 1, 1) + TD(seconds=unix_ts + active_offset)
    assert SD.unix_to_ordinal(unix_ts) == local.toordinal()
    d = SD.from_unix(unix_ts)
    assert (type(d), d) == (SD, local.date())
    assert d.timestamp() == (local.toordinal() - 719163) * 86400 - active_offset


def test_from_unix_failures(SD):
    for bad in (math.nan, math.inf, 1e18):
        with pytest.raises(RuntimeError) as info:
            SD.from_unix(bad)
        assert str(info.value) == "c_ex_profile_session_date_from_unix failed with err code: -1"


def test_from_ordinal(sg, SD):
    d = SD.from_ordinal(738887)
    assert (type(d), d, d.session_type) == (SD, D(2024, 1, 2), sg.SessionType.NON_TRADING)
    for bad in (0, 3652060):
        with pytest.raises(RuntimeError) as info:
            SD.from_ordinal(bad)
        assert str(info.value) == "c_ex_profile_date_from_ordinal failed with err code: -1"
    with pytest.raises(OverflowError, match="can't convert negative value to uint32_t"):
        SD.from_ordinal(-1)


def test_class_methods_and_subclasses(SD):
    class X(SD):
        pass

    class Y(SD):
        @classmethod
        def from_pydate(cls, dt):
            return ("Y", dt)

    for made in (X.from_unix(0.0), X.from_ordinal(1), X.from_pydate(D(2024, 1, 2)), X.today()):
        assert type(made) is SD
    assert X.fromisoformat("2024-01-02") == D(2024, 1, 2)
    assert X.fromisocalendar(2024, 1, 2) == D(2024, 1, 2)
    assert Y.fromisoformat("2024-01-02") == ("Y", D(2024, 1, 2))
    assert Y.today()[1] == D.today()
    with pytest.raises(TypeError) as info:
        SD.from_pydate(None)
    assert str(info.value) == "Argument 'dt' has incorrect type (expected datetime.date, got NoneType)"
    with pytest.raises(TypeError, match="Argument 'date_str' has incorrect type"):
        SD.fromisoformat(type("S", (str,), {})("2024-01-02"))
    with pytest.raises(TypeError):
        SD.fromisoformat(None)
    with pytest.raises(ValueError):
        SD.fromisoformat("2024-13-01")
    assert SD.from_pydate(datetime.datetime(2024, 1, 2, 23)) == D(2024, 1, 2)


def test_from_pydate_of_a_session_date_uses_its_inherited_value(SD):
    d = SD(2024, 1, 2).override(D(2025, 5, 5))
    assert SD.from_pydate(d) == D(2024, 1, 2)


def test_override(SD):
    d = SD(2024, 1, 2)
    view = d.fork()
    assert d.override(D(2025, 5, 5)) is d
    assert (d.year, repr(d), d.to_pydate()) == (2025, "<SessionDate>(2025-05-05)", D(2025, 5, 5))
    assert str(d) == d.isoformat() == "2024-01-02"
    assert view.year == 2025 and view == D(2025, 5, 5)
    with pytest.raises(TypeError, match="Argument 'dt' has incorrect type"):
        d.override(None)
    u = SD.__new__(SD, 2024, 1, 2)
    assert u.override(D(2030, 1, 1)).year == 2030


def test_add_days(sg, SD):
    d = SD(2024, 1, 2)
    assert d.add_days(0).addr == d.addr
    assert d.add_days(1) == D(2024, 1, 3) and d.add_days(1).session_type == sg.SessionType.NORMINAL
    assert d.add_days(-2) == D(2023, 12, 31) and d.add_days(-2).session_type == sg.SessionType.NORMINAL
    assert d.add_days(366) == D(2025, 1, 2)
    assert SD(1, 1, 5).add_days(-4) == D(1, 1, 1)


@pytest.mark.parametrize(
    "start, days, routine",
    [
        ((1, 1, 1), -1, "c_ex_profile_days_before"),
        ((1, 1, 1), -2, "c_ex_profile_days_before"),
        ((9999, 12, 31), 1, "c_ex_profile_days_after"),
        ((9999, 12, 30), 2, "c_ex_profile_days_after"),
        ((2024, 1, 1), -(2**63), "c_ex_profile_days_before"),  # the count cannot be negated in 64 bits
        ((2024, 1, 1), 2**63 - 1, "c_ex_profile_days_after"),
    ],
)
def test_add_days_out_of_range(SD, start, days, routine):
    with pytest.raises(RuntimeError) as info:
        SD(*start).add_days(days)
    assert str(info.value) == routine + " failed with err code: -1"


def test_add_days_count_width(SD):
    with pytest.raises(OverflowError):
        SD(2024, 1, 1).add_days(2**63)


@pytest.mark.parametrize("day, weekend", [(6, True), (7, True), (8, False), (5, False)])
def test_is_weekend(SD, day, weekend):
    assert SD(2024, 1, day).is_weekend() is weekend
    assert SD(2024, 1, day).is_valid()


def test_copies_and_pickling(SD):
    d = SD(2024, 1, 2).override(D(2024, 1, 6))
    assert copy.copy(d).addr == d.addr
    deep = copy.deepcopy(d)
    assert deep.addr != d.addr and deep.session_type == d.session_type and deep == D(2024, 1, 6)
    back = pickle.loads(pickle.dumps(d))
    assert (type(back), back, str(back)) == (SD, D(2024, 1, 6), "2024-01-06")
    assert type(pickle.loads(pickle.dumps(PickledSub(2024, 1, 2)))) is SD


def test_fork_dispatch(SD):
    class Odd(SD):
        def fork(self):
            return 5

    class Nothing(SD):
        def fork(self):
            return None

    class Logged(SD):
        def fork(self):
            self.calls = getattr(self, "calls", 0) + 1
            return super().fork()

    with pytest.raises(TypeError, match="Expected SessionDate, got int"):
        copy.copy(Odd(2024, 1, 2))
    assert Nothing(2024, 1, 2).add_days(0) is None
    logged = Logged(2024, 1, 2)
    assert (logged - TD(hours=1)).addr == logged.addr and logged.calls == 1
    assert Odd(2024, 1, 2).add_days(1) == D(2024, 1, 3)


def test_initialisation_again_reuses_the_record(SD):
    d = SD(2024, 1, 2)
    addr, view = d.addr, d.fork()
    d.__init__(2025, 6, 7)
    assert d.addr == addr and view.year == 2025 and view == D(2025, 6, 7)
    assert str(d) == "2024-01-02"  # the inherited value never changes
    # A view initialised again takes a record of its own and leaves the borrowed one alone.
    view.__init__(2030, 1, 1)
    assert view.addr != addr and view.year == 2030 and d.year == 2025


@pytest.mark.parametrize(
    "make_view",
    [
        lambda d: d.fork(),
        copy.copy,
        lambda d: d.add_days(0),
        lambda d: d - TD(hours=3),
        lambda d: d.fork().fork(),
    ],
)
def test_views_keep_their_owner_alive(SD, make_view):
    owner = SD(2024, 1, 2).override(D(2031, 7, 9))
    view = make_view(owner)
    del owner
    junk = churn()
    assert (view.year, view.month, view.day, view.to_ordinal()) == (2031, 7, 9, D(2031, 7, 9).toordinal())
    assert len(junk) == 2000


# ---- Against datetime.date over the whole range --------------------------------------------------

dates = st.dates(min_value=D(1, 1, 1), max_value=D(9999, 12, 31))


@settings(max_examples=300, deadline=None)
@given(dates)
def test_matches_datetime_date(SD, d):
    s = SD(d.year, d.month, d.day)
    assert s.to_ordinal() == d.toordinal() and hash(s) == hash(d)
    assert s.weekday() == d.weekday()
    assert s.isoformat() == d.isoformat() and repr(s) == f"<SessionDate>({d.isoformat()})"
    assert s.is_weekend() is (d.weekday() >= 5)
    assert s.is_valid() and s.to_pydate() == d
    assert SD.from_ordinal(d.toordinal()) == d


@settings(max_examples=300, deadline=None)
@given(dates, st.integers(min_value=-4_000_000, max_value=4_000_000))
def test_shifts_match_datetime_date(SD, d, days):
    s = SD(d.year, d.month, d.day)
    try:
        expected = d + TD(days=days)
    except OverflowError:
        with pytest.raises(RuntimeError):
            s.add_days(days)
        with pytest.raises(ValueError):
            s - TD(days=-days)
        return
    for shifted in (s.add_days(days), s - TD(days=-days)):
        assert shifted == expected and shifted.session_type == SD.from_pydate(expected).session_type


def profiles_to_try(sg):
    """The default profile, and the CN profile (offset 28800) once it exists."""
    return [p for p in (getattr(sg, "PROFILE_DEFAULT", None), getattr(sg, "PROFILE_CN", None)) if p is not None]


@settings(max_examples=200, deadline=None)
@given(dates, st.floats(min_value=0.0, max_value=86399.999))
def test_unix_conversions_round_trip(SD, d, seconds):
    sg = sgmod
    try:
        for profile in profiles_to_try(sg) or [None]:
            if profile is not None:
                profile.activate()
            offset = -SD(1970, 1, 1).timestamp()
            midnight = SD(d.year, d.month, d.day).timestamp()
            assert midnight == (d.toordinal() - 719163) * 86400 - offset
            u = midnight + seconds
            local = datetime.datetime(1970, 1, 1) + TD(seconds=u + offset)
            assert SD.from_unix(u) == local.date()
            assert SD.unix_to_ordinal(u) == local.toordinal()
    finally:
        if getattr(sg, "PROFILE_DEFAULT", None) is not None:
            sg.PROFILE_DEFAULT.activate()


@settings(max_examples=300, deadline=None)
@given(dates, dates)
def test_comparisons_match_datetime_date(SD, a, b):
    x, y = SD(a.year, a.month, a.day), SD(b.year, b.month, b.day)
    assert (x < y, x <= y, x == y, x != y, x > y, x >= y) == (a < b, a <= b, a == b, a != b, a > b, a >= b)
    assert (x < b, x == b, b < x) == (a < b, a == b, b < a)


def test_session_types_and_calendar_under_cn(sg, SD, cn_active, needs_range):
    kinds = sg.SessionType
    made_before = SD(2024, 1, 6)  # resolved when made
    assert (SD(2024, 1, 2).session_type, SD(2024, 1, 6).session_type) == (kinds.NORMINAL, kinds.NON_TRADING)
    assert SD(2024, 1, 6).override(D(2024, 1, 8)).session_type == kinds.NORMINAL
    assert made_before.session_type == kinds.NON_TRADING
    # With the cached calendar only trading days count, in either order of the two ends.
    for r in (SD(2024, 1, 8) - SD(2023, 12, 30), SD(2023, 12, 30) - SD(2024, 1, 8)):
        assert [x.day for x in r] == [2, 3, 4, 5, 8]
    assert SD(2024, 1, 1).timestamp() == (D(2024, 1, 1).toordinal() - 719163) * 86400 - 28800
    assert SD.from_unix(-28800.0) == D(1970, 1, 1) and SD.unix_to_ordinal(-28801.0) == 719162
