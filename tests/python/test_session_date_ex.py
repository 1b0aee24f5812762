"""SessionDateEx: the session-date API on a plain object whose record is its only date."""
import contextlib
import copy
import datetime
import math
import pickle
import sys
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import churn
from varnel.exchange_profile.c_sessiongrid import SessionDate, SessionDateEx

D = datetime.date
TD = datetime.timedelta
E = SessionDateEx


class PickledSubEx(SessionDateEx):
    """A subclass: its own class methods build instances of it."""


def test_construction_does_not_validate(sg):
    e = E(2024, 1, 2)
    assert (e.year, e.month, e.day, e.session_type) == (2024, 1, 2, sg.SessionType.NORMINAL)
    assert repr(e) == str(e) == "<SessionDateEx>(2024-01-02)"
    bad = E(2023, 2, 30)
    assert (bad.is_valid(), hash(bad), bad.to_ordinal()) == (False, 0, 0)
    assert math.isnan(bad.timestamp())
    assert repr(bad) == "<SessionDateEx>(2023-02-30)"
    with pytest.raises(ValueError):
        bad.to_pydate()
    assert repr(E(0, 0, 0)) == "<SessionDateEx>(0000-00-00)"
    assert not isinstance(e, D)


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((2024, 1), {}, TypeError, "takes exactly 3 positional arguments (2 given)"),
        ((70000, 1, 1), {}, OverflowError, "value too large to convert to uint16_t"),
        ((2024, -1, 1), {}, OverflowError, "can't convert negative value to uint8_t"),
        ((2024, 1, 1, True), {}, TypeError, "takes exactly 3 positional arguments (4 given)"),
    ],
)
def test_constructor_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        E(*args, **kwargs)
    assert text in str(info.value)


def test_object_without_record():
    x = E(2024, 1, 2, no_alloc=True)
    assert (hash(x), x.is_valid(), x.is_weekend(), x.to_ordinal()) == (0, False, False, 0)
    assert math.isnan(x.timestamp())
    assert x == E(1, 1, 1, no_alloc=True) and x < E(1, 1, 1) and not x > E(1, 1, 1)
    assert type(x.fork()) is E and x.fork().to_ordinal() == 0
    for use in (lambda: x.year, lambda: x.month, lambda: x.day, lambda: x.session_type, lambda: repr(x),
                lambda: copy.deepcopy(x), x.to_pydate, x.isoformat, x.weekday, lambda: pickle.dumps(x),
                lambda: format(x, "")):
        with pytest.raises(ValueError, match="SessionDateEx object has no record"):
            use()
    with pytest.raises(RuntimeError, match="c_ex_profile_days_after failed"):
        x.add_days(1)
    with pytest.raises(RuntimeError, match="c_ex_profile_days_before failed"):
        x.add_days(0)
    for shift in (lambda: x + TD(days=1), lambda: x - TD(days=1)):
        with pytest.raises(ValueError, match="Resulting date out of range for SessionDateEx"):
            shift()
    y = x
    with pytest.raises(ValueError, match=r"SessionDateEx \+ timedelta: 1 day"):
        y += TD(days=1)
    with pytest.raises(RuntimeError):
        E(2024, 1, 5) - x


def test_addition(sg):
    d = E(2024, 2, 28)
    one = d + TD(days=1)
    assert (repr(one), one.session_type) == ("<SessionDateEx>(2024-02-29)", sg.SessionType.NORMINAL)
    two = d + TD(days=2)
    assert (repr(two), two.session_type) == ("<SessionDateEx>(2024-03-01)", sg.SessionType.NORMINAL)
    view = d + TD(hours=3)
    assert view is not d and view == d
    assert repr(d + TD(days=-1)) == "<SessionDateEx>(2024-02-27)"
    with pytest.raises(TypeError):
        TD(days=1) + d
    with pytest.raises(TypeError) as info:
        d + 1
    assert str(info.value) == "Can only add timedelta to SessionDateEx, not int"
    with pytest.raises(ValueError) as info:
        E(9999, 12, 31) + TD(days=1)
    assert str(info.value) == "Resulting date out of range for SessionDateEx + timedelta: 1 day, 0:00:00"
    with pytest.raises(ValueError, match="out of range"):
        E(2024, 1, 1) + TD.min


def test_in_place_addition_shifts_the_record(sg):
    d = E(2024, 2, 28)
    e, view = d, d.fork()
    d += TD(days=2)
    assert d is e and repr(d) == "<SessionDateEx>(2024-03-01)" and d.session_type == sg.SessionType.NORMINAL
    assert (repr(view), view.session_type) == ("<SessionDateEx>(2024-03-01)", sg.SessionType.NORMINAL)
    last = E(9999, 12, 31)
    with pytest.raises(ValueError) as info:
        last += TD(days=1)
    assert str(info.value) == "Resulting date out of range for SessionDateEx + timedelta: 1 day, 0:00:00"
    assert repr(last) == "<SessionDateEx>(9999-12-31)"
    with pytest.raises(TypeError, match="Can only add timedelta to SessionDateEx, not str"):
        last += "1 day"
    # A zero-day step rebinds the name to a view of the same record, which outlives the old holder.
    holder = E(2031, 7, 9)
    alias = holder
    alias += TD(hours=1)
    assert alias is not holder
    del holder
    junk = churn()
    assert repr(alias) == "<SessionDateEx>(2031-07-09)"
    assert len(junk) == 2000


def test_subtraction():
    d = E(2024, 3, 1)
    assert repr(d - TD(days=1)) == "<SessionDateEx>(2024-02-29)"
    assert repr(d - TD(hours=-5)) == "<SessionDateEx>(2024-03-02)"
    with pytest.raises(ValueError) as info:
        E(1, 1, 1) - TD(days=1)
    assert str(info.value) == "Resulting date out of range for SessionDateEx - timedelta: 1 day, 0:00:00"
    with pytest.raises(TypeError, match="Can not subtract SessionDateEx with int"):
        d - 1
    with pytest.raises(TypeError, match="Can not subtract SessionDateEx with timedelta"):
        TD(days=1) - d
    with pytest.raises(RuntimeError):
        E(2024, 1, 1) - E(2024, 1, 5)
    with pytest.raises(TypeError, match="Can not subtract SessionDate with SessionDateEx"):
        SessionDate(2024, 1, 5) - E(2024, 1, 1)


def test_date_subtraction_gives_a_range(sg):
    if not hasattr(sg, "SessionDateRange"):
        pytest.skip("SessionDateRange is not built yet")
    for r in (E(2024, 1, 5) - E(2024, 1, 1), E(2024, 1, 5) - SessionDate(2024, 1, 1), D(2024, 1, 5) - E(2024, 1, 1)):
        assert [x.day for x in r] == [1, 2, 3, 4, 5]


def test_comparisons_across_the_two_classes():
    assert E(2024, 1, 2) == SessionDate(2024, 1, 2)
    assert E(2024, 1, 2) == D(2024, 1, 2) and D(2024, 1, 2) == E(2024, 1, 2)
    assert E(2024, 1, 2) < datetime.datetime(2024, 1, 3)
    with pytest.raises(TypeError, match="Can not compare SessionDate with SessionDateEx"):
        SessionDate(2024, 1, 2) == E(2024, 1, 2)
    with pytest.raises(TypeError, match="Can not compare SessionDateEx with str"):
        E(2024, 1, 2) == "2024-01-02"
    # A SessionDate converts by its inherited value.
    assert E(2024, 1, 2) == SessionDate(2024, 1, 2).override(D(2025, 1, 1))


def test_add_days_always_makes_a_record():
    d = E(2024, 1, 2)
    zero = d.add_days(0)
    assert zero == d and zero.fork() == d
    d += TD(days=1)
    assert zero == D(2024, 1, 2)  # its own record, not a view
    with pytest.raises(RuntimeError, match="c_ex_profile_days_before failed with err code: -1"):
        d.add_days(-(2**63))
    with pytest.raises(RuntimeError, match="c_ex_profile_days_after failed with err code: -1"):
        E(9999, 12, 30).add_days(2)


def test_class_methods_build_the_class_they_are_called_on(sg):
    for made in (PickledSubEx.from_ordinal(738887), PickledSubEx.from_unix(0.0),
                 PickledSubEx.from_pydate(D(2024, 1, 2)), PickledSubEx.today(),
                 PickledSubEx.fromisoformat("2024-01-02"), PickledSubEx.fromisocalendar(2024, 1, 2)):
        assert type(made) is PickledSubEx
    d = PickledSubEx(2024, 1, 2)
    for made in (d.add_days(1), d + TD(days=1), d - TD(days=1), copy.deepcopy(d)):
        assert type(made) is E
    assert PickledSubEx.from_ordinal(738887).session_type == sg.SessionType.NON_TRADING
    back = pickle.loads(pickle.dumps(d))
    assert type(back) is PickledSubEx and back == D(2024, 1, 2)
    with pytest.raises(RuntimeError, match="c_ex_profile_date_from_ordinal failed with err code: -1"):
        E.from_ordinal(0)
    with pytest.raises(RuntimeError, match="c_ex_profile_session_date_from_unix failed with err code: -1"):
        E.from_unix(math.nan)
    with pytest.raises(TypeError, match="Argument 'dt' has incorrect type"):
        E.from_pydate(None)


def test_class_methods_check_what_creation_gives():
    class Strange(E):
        def __new__(cls, *args, **kwargs):
            return 42

    class Keeps(E):
        def __new__(cls, *args, **kwargs):
            return E.__new__(cls, 2024, 1, 2)

    with pytest.raises(TypeError, match="Expected SessionDateEx, got int"):
        Strange.from_ordinal(1)
    with pytest.raises(TypeError, match="already has a record"):
        Keeps.from_unix(0.0)
    assert Strange.from_pydate(D(2024, 1, 2)) == 42  # handed on as it comes


CLASS_METHODS = [
    pytest.param(lambda X: X.from_ordinal(738887), id="from_ordinal"),
    pytest.param(lambda X: X.from_unix(0.0), id="from_unix"),
]


class Local(E):
    """A creation that holds its new object in a local variable, which a tracer may keep."""

    def __new__(cls, *args, **kwargs):
        obj = E.__new__(cls, *args, **kwargs)
        return obj


class Registry(E):
    """A creation that keeps every object it makes."""

    made = []

    def __new__(cls, *args, **kwargs):
        obj = E.__new__(cls, *args, **kwargs)
        cls.made.append(obj)
        return obj


class Inner(E):
    """A creation that also makes a spare record-less Reentrant."""

    spares = []

    def __new__(cls, *args, **kwargs):
        obj = E.__new__(cls, *args, **kwargs)
        cls.spares.append(E.__new__(Reentrant, 0, 0, 0, no_alloc=True))
        return obj


class Reentrant(E):
    """A creation that drops an object of its own, runs another class method and returns the spare
    that the inner creation made."""

    def __new__(cls, *args, **kwargs):
        E.__new__(Inner, *args, **kwargs)  # its address may come back for the inner call's object
        Inner.from_ordinal(1)
        return Inner.spares.pop()


class Earlier(E):
    """A creation that hands back an object made before the call."""

    ready = []

    def __new__(cls, *args, **kwargs):
        return cls.ready.pop()


@contextlib.contextmanager
def keeping_frames(install):
    """A tracer (sys.settrace or sys.setprofile) that keeps the last frame and value it saw, as a
    debugger stopped in a creation does; the tracers in place before are restored after."""
    kept = []

    def keep(frame, event, arg):
        kept[:] = [frame, arg]
        return keep

    trace, profile = sys.gettrace(), sys.getprofile()
    install(keep)
    try:
        yield
    finally:
        sys.settrace(trace)
        sys.setprofile(profile)


@pytest.mark.parametrize("make", CLASS_METHODS)
@pytest.mark.parametrize(
    "cls, during",
    [
        pytest.param(PickledSubEx, contextlib.nullcontext, id="plain"),
        pytest.param(Registry, contextlib.nullcontext, id="registry"),
        pytest.param(Local, lambda: keeping_frames(sys.settrace), id="settrace-keeps-frames"),
        pytest.param(Local, lambda: keeping_frames(sys.setprofile), id="setprofile-keeps-frames"),
        pytest.param(Reentrant, contextlib.nullcontext, id="reentrant"),
    ],
)
def test_an_object_made_during_the_call_gets_the_record(make, cls, during):
    # Whoever else holds it (the creation's own list, a frame kept by a tracer), an object that
    # cls's creation made during the call is the class method's result.
    with during():
        made = make(cls)
    plain = make(E)
    assert type(made) is cls
    assert (made.to_ordinal(), made.session_type, hash(made)) == (plain.to_ordinal(), plain.session_type, hash(plain))
    assert made.to_ordinal() > 0
    if cls is Registry:
        assert Registry.made[-1] is made
        Registry.made.clear()


@pytest.mark.parametrize("make", CLASS_METHODS)
@pytest.mark.parametrize("held", [True, False], ids=["also-in-a-set", "only-handed-over"])
def test_an_object_made_before_the_call_is_refused(make, held):
    # An object made before the call keeps no record: one held in a set would change its hash
    # from 0 to its day's, and the set would lose it.
    box = set()
    if held:
        x = E.__new__(Earlier, 2024, 1, 2, no_alloc=True)
        box.add(x)
        Earlier.ready.append(x)
    else:
        Earlier.ready.append(E.__new__(Earlier, 2024, 1, 2, no_alloc=True))  # nothing else holds it
    with pytest.raises(TypeError) as info:
        make(Earlier)
    assert str(info.value) == "Earlier.__new__(0, 0, 0, no_alloc=True) made an object that is held elsewhere"
    for x in box:
        assert (hash(x), x.to_ordinal(), x in box) == (0, 0, True)


def test_class_methods_running_on_two_threads_at_once():
    # Both creations have made their objects before either returns: each call gives its record to
    # the object its own thread made.
    barrier = threading.Barrier(2)

    class Waits(E):
        def __new__(cls, *args, **kwargs):
            obj = E.__new__(cls, *args, **kwargs)
            barrier.wait(timeout=30)
            return obj

    results = {}

    def run(ordinal):
        try:
            results[ordinal] = Waits.from_ordinal(ordinal).to_ordinal()
        except BaseException as exc:  # reported below, not lost in the thread
            results[ordinal] = exc

    threads = [threading.Thread(target=run, args=(o,)) for o in (738887, 738900)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {738887: 738887, 738900: 738900}


def test_text_forms_go_through_to_pydate():
    d = E(2024, 1, 2)
    assert (d.isoformat(), d.weekday(), d.ctime(), d.strftime("%d/%m"), format(d, "%Y")) == (
        "2024-01-02", 1, D(2024, 1, 2).ctime(), "02/01", "2024")
    assert tuple(d.isocalendar()) == (2024, 1, 2)
    with pytest.raises(TypeError):
        d.isoformat("x")

    class Shifted(E):
        def to_pydate(self):
            return D(1999, 12, 31)

    assert Shifted(2024, 1, 2).isoformat() == "1999-12-31"


def test_copies_and_views():
    d = E(2024, 1, 2)
    assert copy.copy(d) == d
    deep = copy.deepcopy(d)
    d += TD(days=1)
    assert copy.copy(d) == D(2024, 1, 3) and deep == D(2024, 1, 2)

    class Odd(E):
        def fork(self):
            return "x"

    with pytest.raises(TypeError, match="Expected SessionDateEx, got str"):
        copy.copy(Odd(2024, 1, 2))


@pytest.mark.parametrize("make_view", [lambda e: e.fork(), copy.copy, lambda e: e + TD(0), lambda e: e - TD(0)])
def test_views_keep_their_owner_alive(make_view):
    owner = E(2031, 7, 9)
    view = make_view(owner)
    del owner
    junk = churn()
    assert (view.year, view.month, view.day) == (2031, 7, 9)
    assert len(junk) == 2000


def test_static_helpers_and_unix_ordinal(active_offset):
    assert (E.is_leap_year(2000), E.is_leap_year(1900), E.days_in_month(2024, 2)) == (True, False, 29)
    assert E.unix_to_ordinal(math.nan) == 4294967295
    assert E.unix_to_ordinal(0.0) == (datetime.datetime(1970, 1, 1) + TD(seconds=active_offset)).toordinal()


# ---- Against datetime.date over the whole range --------------------------------------------------

dates = st.dates(min_value=D(1, 1, 1), max_value=D(9999, 12, 31))


@settings(max_examples=300, deadline=None)
@given(dates, st.integers(min_value=-4_000_000, max_value=4_000_000))
def test_arithmetic_matches_datetime_date(d, days):
    e = E(d.year, d.month, d.day)
    assert (e.to_ordinal(), hash(e), e.weekday(), e.isoformat()) == (
        d.toordinal(), hash(d), d.weekday(), d.isoformat())
    assert e.is_weekend() is (d.weekday() >= 5)
    try:
        expected = d + TD(days=days)
    except OverflowError:
        for shift in (lambda: e + TD(days=days), lambda: e - TD(days=-days)):
            with pytest.raises(ValueError):
                shift()
        with pytest.raises(RuntimeError):
            e.add_days(days)
        return
    moved = E(d.year, d.month, d.day)
    moved += TD(days=days)
    for shifted in (e + TD(days=days), e - TD(days=-days), e.add_days(days), moved):
        assert shifted == expected and shifted.session_type == E.from_pydate(expected).session_type


@settings(max_examples=300, deadline=None)
@given(dates, dates)
def test_comparisons_match_datetime_date(a, b):
    x, y = E(a.year, a.month, a.day), E(b.year, b.month, b.day)
    assert (x < y, x <= y, x == y, x != y, x > y, x >= y) == (a < b, a <= b, a == b, a != b, a > b, a >= b)
    assert (x < b, x == SessionDate(b.year, b.month, b.day)) == (a < b, a == b)
