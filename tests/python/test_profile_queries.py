"""ExchangeProfile queries on PROFILE over a 09:30-15:00 session with a break 11:30-13:00 and the
calendar 2024-01-02/03/05 (offset 0, machine at UTC unless a test says otherwise)."""
import datetime as dt
import math
import os
import subprocess
import sys
import textwrap

import pytest

D, T, DT = dt.date, dt.time, dt.datetime
HOUR = 3600.0


@pytest.fixture
def p(sg, use_profile):
    use_profile(offset=0)
    return sg.PROFILE


def utc(*args):
    return DT(*args, tzinfo=dt.timezone.utc).timestamp()


@pytest.mark.parametrize(
    "day, days, expected",
    [(D(2024, 1, 5), 1, D(2024, 1, 3)), (D(2024, 1, 4), 1, D(2024, 1, 3)), (D(2024, 1, 5), 5, D(2024, 1, 2)),
     (D(2024, 1, 3), 2, D(2024, 1, 2)), (D(2024, 2, 1), 1, D(2024, 1, 5))],
)
def test_trading_days_before(p, day, days, expected):
    assert p.trading_days_before(day, days) == expected


@pytest.mark.parametrize(
    "day, days, expected",
    [(D(2024, 1, 2), 1, D(2024, 1, 3)), (D(2024, 1, 4), 1, D(2024, 1, 5)), (D(2024, 1, 1), 1, D(2024, 1, 2)),
     (D(2024, 1, 5), 3, D(2024, 1, 5)), (D(2024, 1, 1), 2, D(2024, 1, 3)), (D(2024, 1, 2), 2**62, D(2024, 1, 5))],
)
def test_trading_days_after(p, day, days, expected):
    assert p.trading_days_after(day, days) == expected


def test_trading_day_shifts_edges(sg, p, use_profile):
    with pytest.raises(ValueError, match="Can not locate a trading date"):
        p.trading_days_before(D(2024, 1, 1), 1)  # nothing precedes the calendar
    with pytest.raises(AssertionError, match="^days must be positive$"):
        p.trading_days_after(D(2024, 1, 2), 0)
    with pytest.raises(TypeError, match=r"Argument 'market_date' has incorrect type \(expected datetime.date, got str\)"):
        p.trading_days_before("2024-01-02", 1)
    assert type(p.trading_days_after(sg.SessionDate(2024, 1, 2), 1)) is D
    use_profile(offset=0, calendar=False)
    assert sg.PROFILE.trading_days_before(D(2024, 3, 1), 1) == D(2024, 2, 29)
    assert sg.PROFILE.trading_days_after(D(2024, 12, 31), 365) == D(2025, 12, 31)
    with pytest.raises(ValueError, match="Can not locate a trading date"):
        sg.PROFILE.trading_days_before(D(1, 1, 2), 5)
    use_profile(offset=0, calendar="empty")
    with pytest.raises(ValueError, match="Can not locate a trading date"):
        sg.PROFILE.trading_days_after(D(2024, 1, 2), 1)


def test_trading_days_between(sg, p, use_profile):
    assert p.trading_days_between(D(2024, 1, 2), D(2024, 1, 5)) == 2
    assert p.trading_days_between(D(2024, 1, 1), D(2024, 1, 4)) == 1
    with pytest.raises(AssertionError) as e:
        p.trading_days_between(D(2024, 1, 5), D(2024, 1, 2))
    assert str(e.value) == (
        "The end_date=datetime.date(2024, 1, 2) must not prior to the start_date=datetime.date(2024, 1, 5)")
    use_profile(offset=0, calendar=False)
    assert sg.PROFILE.trading_days_between(D(2024, 1, 2), D(2024, 1, 5)) == 3
    use_profile(offset=0, calendar="empty")
    with pytest.raises(RuntimeError, match="^c_ex_profile_trading_days_between failed with err code: -1$"):
        sg.PROFILE.trading_days_between(D(2024, 1, 2), D(2024, 1, 5))


@pytest.mark.parametrize(
    "day, method, expected",
    [(D(2024, 1, 4), "previous", D(2024, 1, 3)), (D(2024, 1, 4), "next", D(2024, 1, 5)),
     (D(2024, 1, 3), "next", D(2024, 1, 3)), (D(2024, 1, 1), "next", D(2024, 1, 2)),
     (D(2024, 1, 6), "previous", D(2024, 1, 5))],
)
def test_nearest_trading_date(p, day, method, expected):
    assert p.nearest_trading_date(day, method) == expected


def test_nearest_trading_date_errors(sg, p, use_profile):
    for day, method in [(D(2024, 1, 1), "previous"), (D(2024, 1, 6), "next")]:
        with pytest.raises(ValueError, match=f"^Can not locate a nearest trading date for {day}$"):
            p.nearest_trading_date(day, method)
    for method in ("prev", None):
        with pytest.raises(ValueError, match="^method must be either 'previous' or 'next'$"):
            p.nearest_trading_date(D(2024, 1, 4), method)
    with pytest.raises(TypeError, match="Argument 'method' has incorrect type"):
        p.nearest_trading_date(D(2024, 1, 4), 1)
    assert p.nearest_trading_date(D(2024, 1, 4)) == D(2024, 1, 3)  # 'previous' by default
    use_profile(offset=0, calendar=False)
    assert sg.PROFILE.nearest_trading_date(D(2024, 1, 4), "next") == D(2024, 1, 4)


def test_is_trading_day(sg, p, fx, use_profile):
    assert p.is_trading_day(D(2024, 1, 4)) is False and p.is_trading_day(D(2024, 1, 5)) is True
    assert fx.slot_is_trading_day(p, D(2024, 1, 3)) is True
    use_profile(offset=0, calendar=False)
    assert sg.PROFILE.is_trading_day(D(2024, 1, 4)) is True


def test_trading_time_between(p):
    assert p.trading_time_between(DT(2024, 1, 2, 10), DT(2024, 1, 3, 10)) == 14400
    assert p.trading_time_between(DT(2024, 1, 2, 10), DT(2024, 1, 2, 14)) == 9000
    assert p.trading_time_between(utc(2024, 1, 2, 10), utc(2024, 1, 5, 10)) == 2 * 14400
    with pytest.raises(AssertionError, match="must not prior to the start_time"):
        p.trading_time_between(DT(2024, 1, 2, 14), DT(2024, 1, 2, 10))
    with pytest.raises(AssertionError, match="not in trading session"):
        p.trading_time_between(DT(2024, 1, 2, 12), DT(2024, 1, 2, 14))


def test_session_tests(sg, p):
    assert p.is_market_session(utc(2024, 1, 2, 10)) is True
    assert p.is_market_session(utc(2024, 1, 2, 12)) is False  # break
    assert p.is_market_session(T(10)) is True and p.is_market_session(T(12)) is False
    assert p.is_market_session(DT(2024, 1, 2, 10)) is True
    assert p.is_market_session(DT(2024, 1, 4, 10)) is False  # no trading day
    assert p.is_market_session(True) == p.is_market_session(1.0)
    with pytest.raises(TypeError) as e:
        p.is_market_session("10:00")
    assert str(e.value) == "Invalid timestamp type <class 'str'>, except a datetime, time or numeric."
    assert p.is_auction_session(utc(2024, 1, 2, 9, 20)) is True
    assert p.is_auction_session(utc(2024, 1, 2, 14, 58)) is True
    assert p.is_auction_session(utc(2024, 1, 2, 10)) is False
    with pytest.raises(TypeError, match="Invalid timestamp type"):
        p.is_auction_session(None)


@pytest.mark.parametrize("zone", ["UTC", "Asia/Shanghai"])
def test_naive_values_are_the_profiles_wall_clock_whatever_the_machine_zone(sg, p, machine_tz, zone):
    machine_tz(zone)
    assert p.is_auction_session(DT(2024, 1, 2, 9, 20)) is True
    assert p.is_auction_session(DT(2024, 1, 4, 9, 20)) is False  # no trading day
    assert p.is_auction_session(T(9, 20)) is True and p.is_auction_session(T(17, 20)) is False
    assert p.is_market_session(DT(2024, 1, 2, 10)) is True and p.is_market_session(T(10)) is True


def test_phases_and_session_types(sg, p):
    assert p.resolve_session_phase(T(12)) == sg.SessionPhase.BREAK
    assert p.resolve_session_phase(sg.SessionTime(10)) == sg.SessionPhase.CONTINUOUS
    assert p.resolve_session_phase(T(9, 20)) == sg.SessionPhase.OPEN_AUCTION
    assert isinstance(p.resolve_auction_phase(T(9, 20)), sg.AuctionPhase)
    with pytest.raises(TypeError, match="^Unsupported type for session_time: str$"):
        p.resolve_session_phase("12:00")
    assert p.resolve_session_type(D(2024, 1, 4)) == sg.SessionType.NON_TRADING
    assert p.resolve_session_type(sg.SessionDate(2024, 1, 3)) == sg.SessionType.NORMINAL
    moved = sg.SessionDate(2024, 1, 3)
    moved.override(D(2024, 1, 4))  # a SessionDate is read by its record
    assert p.resolve_session_type(moved) == sg.SessionType.NON_TRADING
    with pytest.raises(TypeError, match="^Unsupported type for date: SessionDateEx$"):
        p.resolve_session_type(sg.SessionDateEx(2024, 1, 3))


@pytest.mark.parametrize(
    "hours, adjusted",
    [(9, -1800), (9.5, 0), (11.5, 7200), (12, 7200), (13, 7200), (14, 10800), (15, 14400), (16, 18000)],
)
def test_break_adjusted_seconds(sg, p, fx, hours, adjusted):
    s = hours * HOUR
    assert p.break_adjusted(s) == adjusted
    assert fx.slot_timestamp_to_seconds(p, utc(2024, 1, 2) + s, True) == adjusted
    assert fx.slot_timestamp_to_seconds(p, utc(2024, 1, 2) + s, False) == s
    assert fx.slot_time_to_seconds(p, T(int(hours), int(hours * 60) % 60), True) == adjusted


def test_seconds_of_day_in_continuous_trading(p):
    assert p.time_to_seconds(T(10)) == 1800 and p.time_to_seconds(T(10), break_adjusted=False) == 36000
    assert p.timestamp_to_seconds(utc(2024, 1, 2, 14)) == 10800
    with pytest.raises(AssertionError, match=r"^12:00:00 not in continuous trading session$"):
        p.time_to_seconds(T(12))
    u = utc(2024, 1, 2, 12)
    with pytest.raises(AssertionError, match=rf"^{u!r} not in continuous trading session$"):
        p.timestamp_to_seconds(u)


def test_assertions_are_off_under_optimisation(tmp_path):
    code = textwrap.dedent(
        """
        import datetime as dt, time, os
        os.environ["TZ"] = "UTC"; time.tzset()
        import _sessiongrid_fixtures as fx
        from conftest import SESSION, SMALL_CALENDAR
        from varnel.exchange_profile import c_sessiongrid as sg
        fx.make_profile("T0-cal", tz_offset_seconds=0, calendar=SMALL_CALENDAR, **SESSION).activate()
        p = sg.PROFILE
        print(p.time_to_seconds(dt.time(12)), p.time_to_seconds(dt.time(12), False))
        print(p.trading_days_between(dt.date(2024, 1, 5), dt.date(2024, 1, 2)))
        try:
            p.trading_days_after(dt.date(2024, 1, 2), 0)
        except ValueError as e:
            print(e)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=env,
                         cwd=os.path.dirname(__file__))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["7200.0 43200.0", "-2", "days must be positive"]


def test_range_break(sg, p):
    assert p.range_break == [
        {"bounds": [11.5, 13.0], "pattern": "hour"},
        {"bounds": [0, 9.5], "pattern": "hour"},
        {"bounds": [15.0, 24], "pattern": "hour"},
    ]
    assert p.range_break is not p.range_break
    # The default profile runs from datetime.time.min to datetime.time.max: no bounds at all.
    assert sg.PROFILE_DEFAULT.range_break == []


def test_trade_calendar(sg, p, fx):
    r = p.trade_calendar(D(2024, 1, 1), sg.SessionDate(2024, 1, 10))
    assert isinstance(r, sg.SessionDateRange) and D(2024, 1, 5) in r
    with pytest.raises(TypeError, match="^Unsupported type for start_date: str$"):
        p.trade_calendar("2024-01-01", D(2024, 1, 2))
    with pytest.raises(TypeError, match="^Unsupported type for end_date: NoneType$"):
        p.trade_calendar(D(2024, 1, 1), None)
    with pytest.raises(RuntimeError) as e:
        p.trade_calendar(D(2024, 1, 5), D(2024, 1, 1))
    assert str(e.value) == f"{p!r} failed to get trade calendar from start_date=2024-01-05 to end_date=2024-01-01"
    native = fx.slot_trade_calendar(p, D(2024, 1, 6), D(2024, 1, 1))  # the active cache, either order
    assert native.to_list() == [D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 5)]
    assert fx.slot_trade_calendar(p, D(2024, 1, 4), D(2024, 1, 4)) is None


def test_timestamp_to_date_slot(sg, p, fx):
    assert fx.slot_timestamp_to_date(p, utc(2024, 1, 2, 23, 59)) == D(2024, 1, 2)
    with pytest.raises(ValueError, match=r"^unix_ts: nan out of range\.$"):
        fx.slot_timestamp_to_date(p, math.nan)


# ---- the CN calendar: the cache spans 1990-2099, beyond the shipped holiday years ---------------

@pytest.mark.parametrize(
    "method, args, expected",
    [
        ("is_trading_day", (D(2027, 1, 4),), True),
        ("is_trading_day", (D(2004, 12, 31),), True),
        ("is_trading_day", (D(2026, 10, 7),), False),  # the last holiday of the data
        ("trading_days_after", (D(2026, 12, 31), 1), D(2027, 1, 1)),
        ("trading_days_after", (D(2027, 1, 4), 1), D(2027, 1, 5)),
        ("trading_days_after", (D(2026, 9, 30), 2), D(2026, 10, 9)),
        ("trading_days_before", (D(2005, 1, 4), 1), D(2004, 12, 31)),
        ("nearest_trading_date", (D(2027, 1, 2), "next"), D(2027, 1, 4)),
        ("nearest_trading_date", (D(1995, 7, 1),), D(1995, 6, 30)),
        ("trading_days_between", (D(2026, 12, 30), D(2027, 1, 5)), 4),
        # The clamping at the cache's ends stays.
        ("trading_days_after", (D(2099, 12, 31), 3), D(2099, 12, 31)),
        ("trading_days_before", (D(1990, 1, 2), 5), D(1990, 1, 1)),
        ("is_trading_day", (D(2100, 1, 4),), False),
    ],
)
def test_cn_calendar_queries_past_the_holiday_years(sg, cn_active, method, args, expected):
    assert getattr(sg.PROFILE, method)(*args) == expected


def test_cn_calendar_cache_agrees_with_session_types(sg, cn_active):
    cache = sg.PROFILE.trade_calendar_cache.to_list()
    assert (cache[0], cache[-1]) == (D(1990, 1, 1), D(2099, 12, 31))
    normal = sg.SessionType.NORMINAL
    first, last = D(1990, 1, 1).toordinal(), D(2099, 12, 31).toordinal()
    days = (D.fromordinal(o) for o in range(first, last + 1))
    assert cache == [d for d in days if sg.PROFILE.resolve_session_type(d) == normal]
    with pytest.raises(ValueError, match="Can not locate a nearest trading date for 2100-01-02"):
        sg.PROFILE.nearest_trading_date(D(2100, 1, 2), "next")
    # The calendar taken from the profile's own resolver and the one taken from the cache agree.
    own = sg.PROFILE_CN.trade_calendar(D(2026, 12, 20), D(2027, 2, 20)).to_list()
    assert (sg.SessionDate(2027, 2, 20) - sg.SessionDate(2026, 12, 20)).to_list() == own
    assert sg.SessionDate(2027, 1, 4).session_type == normal and D(2027, 1, 4) in own


# ---- the CN profile: an instant answers the same in every form it is written in -----------------

SHANGHAI = dt.timezone(dt.timedelta(hours=8))


def forms_of(wall):
    """One instant, given as a Shanghai wall clock, in each form the queries take."""
    from zoneinfo import ZoneInfo

    aware = wall.replace(tzinfo=SHANGHAI)
    return {"unix": aware.timestamp(), "naive": wall, "+08:00": aware,
            "UTC": aware.astimezone(dt.timezone.utc), "-05:00": aware.astimezone(dt.timezone(-5 * dt.timedelta(hours=1))),
            "New York": aware.astimezone(ZoneInfo("America/New_York"))}


@pytest.fixture(params=["UTC", "Asia/Shanghai", "America/New_York"])
def cn_on_machine(request, sg, machine_tz, restore_default_profile):
    """The CN profile active on a machine set to each of three zones."""
    machine_tz(request.param)
    sg.PROFILE_CN.activate()
    return sg.PROFILE


@pytest.mark.parametrize(
    "wall, market, auction",
    [(DT(2024, 2, 19, 9, 20), False, True), (DT(2024, 2, 19, 10), True, False), (DT(2024, 2, 19, 12), False, False),
     (DT(2024, 2, 19, 14, 58), False, True), (DT(2024, 2, 19, 15, 30), False, False),
     (DT(2024, 2, 17, 10), False, False), (DT(2024, 2, 17, 9, 20), False, False),  # a Saturday
     (DT(2024, 2, 12, 10), False, False), (DT(2024, 2, 12, 14, 58), False, False),  # Spring Festival
     (DT(2100, 1, 4, 10), False, False)],  # past the calendar
    ids=str,
)
def test_session_tests_answer_for_the_instant_in_every_form(cn_on_machine, wall, market, auction):
    p = cn_on_machine
    answers = {name: (p.is_market_session(x), p.is_auction_session(x)) for name, x in forms_of(wall).items()}
    assert answers == dict.fromkeys(answers, (market, auction))


@pytest.mark.parametrize(
    "time_of_day, market, auction",
    [(T(9, 20), False, True), (T(10), True, False), (T(12), False, False), (T(14, 58), False, True),
     (T(9, 20, tzinfo=dt.timezone.utc), False, True)],  # a time's zone plays no part
    ids=str,
)
def test_a_time_of_day_answers_on_the_exchange_clock_with_no_day(cn_on_machine, time_of_day, market, auction):
    p = cn_on_machine
    assert (p.is_market_session(time_of_day), p.is_auction_session(time_of_day)) == (market, auction)


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 1e300])
def test_a_number_that_names_no_day_is_in_no_session(sg, cn_active, value):
    assert (sg.PROFILE.is_market_session(value), sg.PROFILE.is_auction_session(value)) == (False, False)
    with pytest.raises(AssertionError, match="not in trading session"):
        sg.PROFILE.trading_time_between(value, utc(2024, 2, 19, 2))


@pytest.mark.parametrize(
    "start, end, expected",
    [(DT(2024, 2, 19, 10), DT(2024, 2, 19, 14), 9000), (DT(2024, 2, 8, 10), DT(2024, 2, 19, 10), 14400),
     (DT(2024, 2, 19, 14, 56), DT(2024, 2, 20, 9, 31), 300)],  # the closing auction counts
    ids=str,
)
def test_trading_time_between_is_the_same_in_every_form(cn_on_machine, start, end, expected):
    p = cn_on_machine
    firsts, lasts = forms_of(start), forms_of(end)
    # The order of the ends is checked on the arguments themselves, so only forms that compare pair.
    kind = {"unix": 0, "naive": 1}
    counts = {(a, b): p.trading_time_between(firsts[a], lasts[b]) for a in firsts for b in lasts
              if kind.get(a, 2) == kind.get(b, 2)}
    assert counts == dict.fromkeys(counts, expected)


@pytest.mark.parametrize(
    "start, end, refused",
    [(DT(2024, 2, 17, 10), DT(2024, 2, 19, 10), 0),  # from a Saturday
     (DT(2020, 12, 31, 10, 3), DT(2021, 1, 1, 10, 3), 1),  # to New Year's Day
     (DT(2024, 2, 8, 10), DT(2024, 2, 12, 10), 1),  # to the Spring Festival
     (DT(1989, 12, 29, 10), DT(1990, 1, 2, 10), 0), (DT(2099, 12, 31, 10), DT(2100, 1, 4, 10), 1),  # off the calendar
     (DT(2024, 2, 19, 9, 20), DT(2024, 2, 19, 10), 0), (DT(2024, 2, 19, 10), DT(2024, 2, 19, 14, 58), 1)],  # auctions
    ids=str,
)
def test_trading_time_between_refuses_an_end_off_trading(sg, cn_active, start, end, refused):
    firsts, lasts = forms_of(start), forms_of(end)
    for form in firsts:
        ends = firsts[form], lasts[form]
        with pytest.raises(AssertionError) as e:
            sg.PROFILE.trading_time_between(*ends)
        assert str(e.value) == f"{ends[refused]} not in trading session"


class Switching(dt.tzinfo):
    """A zone at +08:00 whose utcoffset() runs Python code: it switches the active profile."""

    def utcoffset(self, when):
        import varnel.exchange_profile.c_sessiongrid as sg
        sg.PROFILE_DEFAULT.activate()
        return dt.timedelta(hours=8)


class Interrupting(dt.tzinfo):
    def utcoffset(self, when):
        raise KeyboardInterrupt


class Naive(dt.tzinfo):
    def utcoffset(self, when):
        return None


class OwnOffset(DT):
    def utcoffset(self):  # datetime's arithmetic reads the tzinfo, and so do the queries
        return "not a timedelta"


@pytest.mark.parametrize("query", ["is_market_session", "is_auction_session"])
def test_a_zone_that_runs_python_code(sg, cn_active, query):
    ask = getattr(sg.PROFILE, query)
    saturday = DT(2024, 2, 17, 9, 20)  # closed under CN, open all day under the default profile
    assert ask(saturday.replace(tzinfo=Switching())) is (query == "is_market_session")
    assert sg.PROFILE.profile_id == "DEFAULT"
    sg.PROFILE_CN.activate()
    with pytest.raises(KeyboardInterrupt):
        ask(saturday.replace(tzinfo=Interrupting()))
    assert ask(DT(2024, 2, 19, 9, 20, tzinfo=Naive())) is (query == "is_auction_session")
    assert ask(OwnOffset(2024, 2, 19, 1, 20, tzinfo=dt.timezone.utc)) is (query == "is_auction_session")
    with pytest.raises(TypeError, match="utcoffset"):
        ask(DT(2024, 2, 19, 9, 20, tzinfo=type("Bad", (dt.tzinfo,), {"utcoffset": lambda s, w: 1})()))
    with pytest.raises(KeyboardInterrupt):
        sg.PROFILE.trading_time_between(DT(2024, 2, 19, 10, tzinfo=Interrupting()), DT(2024, 2, 19, 14))


def test_trading_time_between_checks_its_ends_also_under_optimisation():
    code = textwrap.dedent(
        """
        import datetime as dt
        from varnel.exchange_profile import c_sessiongrid as sg
        sg.PROFILE_CN.activate()
        p, UTC = sg.PROFILE, dt.timezone.utc
        u = lambda *a: dt.datetime(*a, tzinfo=UTC).timestamp()
        print(p.trading_time_between(dt.datetime(2024, 2, 19, 2, tzinfo=UTC), dt.datetime(2024, 2, 19, 6, tzinfo=UTC)))
        print(p.trading_time_between(dt.datetime(2024, 2, 19, 14), dt.datetime(2024, 2, 19, 10)))  # reversed
        print(p.trading_time_between(u(2024, 2, 19, 2), dt.datetime(2024, 2, 19, 14)))  # mixed forms
        for start, end in [(dt.datetime(2024, 2, 17, 10), dt.datetime(2024, 2, 19, 10)),
                           (u(2024, 2, 19, 4), u(2024, 2, 19, 6)), ("10:00", dt.datetime(2024, 2, 19, 10))]:
            try:
                print(p.trading_time_between(start, end))
            except Exception as e:
                print(type(e).__name__, e)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "9000.0", "-9000.0", "9000.0", "AssertionError 2024-02-17 10:00:00 not in trading session",
        "AssertionError 1708315200.0 not in trading session",
        "TypeError Argument 'start_time' has incorrect type (expected datetime.datetime, got str)"]


def test_unix_times_are_read_at_the_active_profiles_offset_across_a_machine_dst_change():
    # The default profile takes the machine's offset when it is loaded, winter's or summer's: both
    # instants are read at that one offset, as the session tests read them, so the count is the
    # time elapsed (the whole day counts under the default profile).
    code = textwrap.dedent(
        """
        import datetime as dt
        from varnel.exchange_profile import c_sessiongrid as sg
        utc = lambda *a: dt.datetime(*a, tzinfo=dt.timezone.utc).timestamp()
        a, b = utc(2024, 1, 15, 12), utc(2024, 7, 15, 12)
        print(sg.PROFILE.profile_id, sg.PROFILE.trading_time_between(a, b) - (b - a))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TZ="America/New_York")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["DEFAULT", "0.0"]
