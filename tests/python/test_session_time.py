"""SessionTime and SessionTimeRange: construction, conversions, comparisons, ranges and views."""
import datetime
import math
import pickle

import pytest

from conftest import churn


@pytest.fixture
def ST(sg):
    return sg.SessionTime


@pytest.fixture
def STR(sg):
    return sg.SessionTimeRange


def test_fields_and_derived_values(ST):
    t = ST(9, 30, 0, 1500)
    assert (t.hour, t.minute, t.second, t.nanosecond, t.microsecond) == (9, 30, 0, 1500, 1)
    assert t.ts == pytest.approx(34200.0000015, abs=1e-9)
    assert (ST().hour, ST().minute, ST().second, ST().nanosecond) == (0, 0, 0, 0)
    # No range test beyond the integer widths.
    assert (ST(24).hour, ST(1, 75).minute) == (24, 75)


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((-1,), {}, OverflowError, "can't convert negative value to uint8_t"),
        ((256,), {}, OverflowError, "value too large to convert to uint8_t"),
        ((0, 0, 0, 2**32), {}, OverflowError, "value too large to convert to uint32_t"),
        ((0, 0, -1), {}, OverflowError, "can't convert negative value to uint8_t"),
        ((1, 2, 3, 4, 5), {}, TypeError, "takes at most 4 positional arguments (5 given)"),
        ((), {"hours": 1}, TypeError, "unexpected keyword argument 'hours'"),
        (("9",), {}, TypeError, None),
    ],
)
def test_constructor_argument_errors(ST, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        ST(*args, **kwargs)
    if text:
        assert text in str(info.value)


def test_default_profile_elapsed_and_phase(sg, ST):
    # The default profile's session is the whole day: elapsed seconds equal the time of day.
    t = ST(9, 30)
    assert t.elapsed_seconds == 34200.0
    assert isinstance(t.session_phase, sg.SessionPhase)


@pytest.mark.parametrize("bad", [86400.0, -0.5, math.nan, math.inf, -math.inf, 1e300])
def test_from_ts_out_of_day(ST, bad):
    with pytest.raises(ValueError) as info:
        ST.from_ts(bad)
    assert str(info.value) == "Timestamp out of range for a single day: " + repr(bad)


@pytest.mark.parametrize(
    "ts, fields",
    [
        (0.0, (0, 0, 0, 0)),
        (34200.5, (9, 30, 0, 500000000)),
        (34200.0000015, (9, 30, 0, 1499)),  # truncated, not rounded
        (86399.999999, (23, 59, 59, 999999000)),
    ],
)
def test_from_ts_fields(ST, ts, fields):
    t = ST.from_ts(ts)
    assert (t.hour, t.minute, t.second) == fields[:3]
    assert abs(t.nanosecond - fields[3]) <= 1000 if ts == 86399.999999 else t.nanosecond == fields[3]


@pytest.mark.parametrize("unix_ts", [-3600.0, 0.0, 1700000000.5, -1e9, 1e11, -62135596800.0])
def test_from_timestamp_matches_datetime(ST, active_offset, unix_ts):
    zone = datetime.timezone(datetime.timedelta(seconds=active_offset))
    expected = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=unix_ts)
    expected = expected.astimezone(zone).time()
    t = ST.from_timestamp(unix_ts)
    assert (t.hour, t.minute, t.second, t.microsecond) == (
        expected.hour, expected.minute, expected.second, expected.microsecond)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_from_timestamp_not_finite(ST, bad):
    with pytest.raises(ValueError) as info:
        ST.from_timestamp(bad)
    assert str(info.value) == "Invalid timestamp: " + repr(bad)


def test_from_timestamp_just_before_midnight_stays_in_the_day(ST, active_offset):
    t = ST.from_timestamp(-1e-12 - active_offset)
    assert (t.hour, t.minute, t.second) == (23, 59, 59)


def _edge_stamps():
    out = [-1e-300, 5e-324, -5e-324, 2.0 ** 52, -(2.0 ** 52), 2.0 ** 52 - 0.5, 1e15 + 0.3, -1e15 - 0.7, 1e300]
    for day in (-3, -1, 0, 1, 19723, 10 ** 9):
        edge = day * 86400.0
        out += [edge, math.nextafter(edge, math.inf), math.nextafter(edge, -math.inf),
                math.nextafter(math.nextafter(edge, -math.inf), -math.inf)]
    return out


@pytest.mark.parametrize("unix_ts", _edge_stamps())
def test_from_timestamp_takes_the_remainder_of_the_local_day(ST, active_offset, unix_ts):
    # The time of day is the local time modulo one day in [0, 86400), to the last bit.
    t = math.fmod(unix_ts + active_offset, 86400.0)
    if t < 0:
        t += 86400.0
    if t >= 86400.0:
        t = math.nextafter(86400.0, 0.0)
    whole = math.floor(t)
    got = ST.from_timestamp(unix_ts)
    assert (got.hour, got.minute, got.second, got.nanosecond) == (
        whole // 3600, whole // 60 % 60, whole % 60, int((t - whole) * 1e9))


def test_times_made_after_others_died_are_fresh_values_of_the_class(ST, active_offset):
    # Dropped times of every kind (subclass instances, views, owners) never show up in new ones.
    class Sub(ST):
        pass

    dropped = [Sub(9, 1), ST(10, 2), ST.from_ts(3600.0)] + [ST.from_timestamp(float(i)) for i in range(100)]
    span = ST(9) - ST(8)
    start, end = span.start_time, span.end_time
    del dropped, span
    churn()
    made = [ST.from_timestamp(h * 3600.0 - active_offset) for h in range(24)] + [ST.from_pytime(datetime.time(7))]
    assert all(type(t) is ST for t in made)
    assert [t.hour for t in made] == list(range(24)) + [7]
    assert [t.nanosecond for t in made] == [0] * 25
    assert (start.hour, end.hour) == (8, 9)


def test_from_pytime_and_fromisoformat(ST):
    aware = datetime.time(9, 30, 1, 7, tzinfo=datetime.timezone(datetime.timedelta(hours=5)))
    t = ST.from_pytime(aware)
    assert (t.hour, t.minute, t.second, t.nanosecond) == (9, 30, 1, 7000)
    t = ST.fromisoformat("09:30:00.000001")
    assert (t.hour, t.minute, t.microsecond) == (9, 30, 1)
    with pytest.raises(TypeError) as info:
        ST.from_pytime(None)
    assert str(info.value) == "Argument 't' has incorrect type (expected datetime.time, got NoneType)"
    with pytest.raises(TypeError, match="Argument 'time_str' has incorrect type"):
        ST.fromisoformat(b"09:30")
    with pytest.raises(TypeError, match="Argument 'time_str' has incorrect type"):
        ST.fromisoformat(type("S", (str,), {})("09:30"))
    with pytest.raises(TypeError):  # None goes on to datetime.time.fromisoformat
        ST.fromisoformat(None)
    with pytest.raises(ValueError):
        ST.fromisoformat("25:00")


def test_class_methods_on_a_subclass_give_session_times(ST):
    class X(ST):
        pass

    for made in (X.from_pytime(datetime.time(9)), X.from_ts(1.0), X.from_timestamp(0.0), X.fromisoformat("09:00")):
        assert type(made) is ST
    assert repr(X(9, 30)) == "<X>(09:30:00)"


def test_text_forms(ST):
    t = ST(9, 30, 0, 1500)
    assert t.to_pytime() == datetime.time(9, 30, 0, 1)
    assert t.isoformat() == "09:30:00.000001"
    assert t.isoformat(timespec="minutes") == "09:30"
    assert repr(ST(9, 30)) == "<SessionTime>(09:30:00)"
    with pytest.raises(ValueError):
        ST(24).to_pytime()


@pytest.mark.parametrize(
    "a, b, lt, eq",
    [
        ((9,), (9,), False, True),
        ((9, 0, 0, 1), (9,), False, False),
        ((9,), (9, 0, 0, 1), True, False),
        ((8, 59, 59, 999999999), (9,), True, False),
        ((10,), (9, 59), False, False),
    ],
)
def test_comparisons_follow_the_fields(ST, a, b, lt, eq):
    x, y = ST(*a), ST(*b)
    assert (x < y, x == y, x != y, x <= y, x > y, x >= y) == (lt, eq, not eq, lt or eq, not (lt or eq), not lt)
    # The same with a datetime.time on either side (nanoseconds below a microsecond are lost there).
    if b[3:] in ((), (0,)):
        py = datetime.time(*b)
        assert (x < py, x == py) == (lt, eq)
        assert (py > x, py == x) == (lt, eq)


def test_comparison_refusals_and_records(ST):
    with pytest.raises(TypeError) as info:
        ST(9) == "09:00"
    assert str(info.value) == "Can not compare SessionTime with str"
    with pytest.raises(TypeError):
        ST(9) != None  # noqa: E711
    bare = ST(no_alloc=True)
    assert bare < ST() and bare == ST(no_alloc=True) and not bare > ST()
    t = ST(9)
    assert t == t


def test_unhashable_and_unpicklable(ST, STR):
    with pytest.raises(TypeError):
        hash(ST())
    for obj in (ST(9), STR(ST(9), ST(10))):
        with pytest.raises(TypeError):
            pickle.dumps(obj)


def test_subtraction_gives_a_range(ST, STR):
    for r in (ST(10) - ST(9), ST(10) - datetime.time(9), ST(10).__sub__(ST(9))):
        assert type(r) is STR
        assert (r.start_time.hour, r.end_time.hour, r.elapsed_seconds) == (9, 10, 3600.0)
    assert (ST(9) - ST(10)).elapsed_seconds == -3600.0  # reversed ends are not clamped
    with pytest.raises(TypeError) as info:
        ST(10) - 5
    assert str(info.value) == "Can not subtract SessionTime with int"
    with pytest.raises(TypeError):
        datetime.time(10) - ST(9)


def test_range_construction_and_repr(ST, STR):
    r = STR(ST(9, 30), ST(11, 30))
    assert repr(r) == "<SessionTimeRange>(elapsed_seconds=7,200.000, start=09:30:00, end=11:30:00)"
    assert r.start_time is r.start_time and r.end_time is r.end_time
    assert r.start_time == ST(9, 30)
    with pytest.raises(TypeError) as info:
        STR(None, ST())
    assert str(info.value) == (
        "Argument 'start_time' has incorrect type "
        "(expected varnel.exchange_profile.c_sessiongrid.SessionTime, got NoneType)")
    with pytest.raises(TypeError, match="'end_time'"):
        STR(ST(), datetime.time(9))
    with pytest.raises(ValueError, match="SessionTime object has no record"):
        STR(ST(), ST(no_alloc=True))
    with pytest.raises(TypeError):
        STR(ST())
    bare = STR(ST(), ST(), no_alloc=True)
    assert bare.start_time is None and bare.end_time is None
    with pytest.raises(ValueError):
        repr(bare)
    with pytest.raises(ValueError):
        bare.elapsed_seconds


@pytest.mark.parametrize(
    "use",
    [
        lambda t: t.hour, lambda t: t.minute, lambda t: t.second, lambda t: t.nanosecond,
        lambda t: t.microsecond, lambda t: t.elapsed_seconds, lambda t: t.ts, lambda t: t.session_phase,
        lambda t: t.to_pytime(), lambda t: t.isoformat(), repr, lambda t: t - datetime.time(9),
    ],
)
def test_time_without_record_fails_cleanly(ST, use):
    with pytest.raises(ValueError, match="SessionTime object has no record"):
        use(ST(9, no_alloc=True))


def test_range_views_keep_the_range_alive(ST):
    r = ST(10, 15, 30, 5000) - ST(9, 45)
    start, end = r.start_time, r.end_time
    del r
    junk = churn()
    assert (start.hour, start.minute, end.hour, end.minute, end.second, end.nanosecond) == (9, 45, 10, 15, 30, 5000)
    assert len(junk) == 2000


def test_dropped_ranges_and_their_views_are_collected(ST, STR):
    import gc

    def count():
        gc.collect()
        return sum(type(o) in (ST, STR) for o in gc.get_objects())

    before = count()
    keep = [ST(10) - ST(9) for _ in range(500)]
    assert count() >= before + 1500  # each range with its two views
    del keep
    assert count() == before


@pytest.mark.parametrize(
    "parts, elapsed, phase",
    [
        ((9, 0), -1800.0, "PREOPEN"),
        ((9, 30), 0.0, "CONTINUOUS"),
        ((11, 30), 7200.0, "BREAK"),
        ((12, 0), 7200.0, "BREAK"),
        ((13, 0), 7200.0, "CONTINUOUS"),
        ((14, 0), 10800.0, "CONTINUOUS"),
        ((16, 0), 18000.0, "CLOSED"),
    ],
)
def test_break_adjusted_elapsed_seconds_under_cn(sg, ST, cn_active, parts, elapsed, phase):
    t = ST(*parts)
    assert t.elapsed_seconds == elapsed
    assert t.session_phase == sg.SessionPhase[phase]
    # from_ts resolves the same way; the range keeps the trading seconds between its ends.
    assert ST.from_ts(t.ts).elapsed_seconds == elapsed
    assert (ST(15) - ST(9, 30)).elapsed_seconds == 14400.0


def test_from_timestamp_under_cn_offset(ST, cn_active):
    assert ST.from_timestamp(-3600.0).hour == 7  # 23:00 UTC is 07:00 at UTC+8
    assert ST.from_timestamp(1700000000.5).to_pytime() == datetime.time(6, 13, 20, 500000)
