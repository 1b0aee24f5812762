"""SessionDateTime: from_unix, from_pydatetime, update, fork, views and record-less instances."""
import copy
import datetime as dt
import gc
import math
import pickle

import pytest


def test_from_unix_in_the_active_zone(sg, use_profile):
    use_profile(offset=28800)
    x = sg.SessionDateTime.from_unix(1700000000.5)
    assert x.timestamp == 1700000000.5 and x.ts == 22400.5
    assert x.ordinal == dt.date(2023, 11, 15).toordinal()
    assert x.date.to_pydate() == dt.date(2023, 11, 15)
    assert (x.time.hour, x.time.minute, x.time.second, x.time.nanosecond) == (6, 13, 20, 500000000)
    assert repr(x) == "<SessionDateTime>(2023-11-15 06:13:20.500000)"


@pytest.mark.parametrize("u", [math.nan, math.inf, -math.inf, 1e20, -1e20])
def test_from_unix_out_of_range(sg, u):
    with pytest.raises(RuntimeError, match="^c_ex_profile_session_datetime_from_unix failed with err code: -1$"):
        sg.SessionDateTime.from_unix(u)


@pytest.mark.parametrize(
    "u, text",
    [(0.00005, "1970-01-01 00:00:00.000050"), (-3600.0, "1969-12-31 23:00:00"), (86399.0, "1970-01-01 23:59:59")],
)
def test_repr(sg, use_profile, u, text):
    use_profile(offset=0)
    assert repr(sg.SessionDateTime.from_unix(u)) == f"<SessionDateTime>({text})"


def test_from_unix_always_makes_the_base_class(sg):
    class Stamp(sg.SessionDateTime):
        pass

    assert type(Stamp.from_unix(0.0)) is sg.SessionDateTime
    assert type(Stamp.from_pydatetime(dt.datetime(2024, 1, 2))) is sg.SessionDateTime


def test_update_same_day_and_across_midnight(sg, use_profile):
    use_profile(offset=0)  # calendar 2024-01-02/03/05: 2024-01-04 is no trading day
    day3 = dt.datetime(2024, 1, 3, tzinfo=dt.timezone.utc).timestamp()
    x = sg.SessionDateTime.from_unix(day3 + 10 * 3600)
    view = x.fork()
    assert x.date.session_type == sg.SessionType.NORMINAL
    assert x.update(day3 + 11 * 3600) is x
    assert x.date.to_pydate() == dt.date(2024, 1, 3) and x.ordinal == dt.date(2024, 1, 3).toordinal()
    assert (x.time.hour, x.ts, x.timestamp) == (11, 11 * 3600.0, day3 + 11 * 3600)
    x.update(day3 + 86400 + 60)
    assert x.date.to_pydate() == dt.date(2024, 1, 4) and x.ordinal == dt.date(2024, 1, 4).toordinal()
    assert x.date.session_type == sg.SessionType.NON_TRADING
    assert repr(view) == "<SessionDateTime>(2024-01-04 00:01:00)"  # the fork shares the record
    before = repr(x), x.timestamp
    with pytest.raises(RuntimeError, match="^c_ex_profile_session_datetime_update failed with err code: -1$"):
        x.update(math.nan)
    assert (repr(x), x.timestamp) == before


def test_from_pydatetime_and_back(sg, use_profile):
    use_profile(offset=28800)
    x = sg.SessionDateTime.from_pydatetime(dt.datetime(2024, 1, 2, 9, 30, 0, 1))
    assert (x.timestamp, x.ts, x.ordinal) == (0.0, 0.0, 0)
    assert x.time.nanosecond == 1000
    back = x.to_pydatetime()
    assert back.replace(tzinfo=None) == dt.datetime(2024, 1, 2, 9, 30, 0, 1)
    assert back.tzinfo is sg.PROFILE.time_zone and back.utcoffset() == dt.timedelta(hours=8)
    with pytest.raises(TypeError, match=r"^Argument 't' has incorrect type \(expected datetime.datetime, got NoneType\)$"):
        sg.SessionDateTime.from_pydatetime(None)
    with pytest.raises(TypeError, match="got date"):
        sg.SessionDateTime.from_pydatetime(dt.date(2024, 1, 2))


def test_bare_instance_has_no_record(sg):
    x = sg.SessionDateTime(1, 2, key=3)  # arguments are not used
    assert x.time is None and x.date is None
    for op in (repr, lambda v: v.timestamp, lambda v: v.ts, lambda v: v.ordinal, lambda v: v.to_pydatetime(),
               lambda v: v.fork(), lambda v: v.update(0.0)):
        with pytest.raises(ValueError, match="SessionDateTime object has no record"):
            op(x)


def test_views_outlive_their_date_time(sg, use_profile):
    use_profile(offset=0)
    x = sg.SessionDateTime.from_unix(1700000000.25)
    time_view, date_view, fork = x.time, x.date, x.fork()
    date_fork = date_view.fork()
    assert x.time is time_view  # the same view on every read
    del x
    gc.collect()
    churn = [sg.SessionDateTime.from_unix(0.0) for _ in range(500)]
    assert (time_view.hour, time_view.minute, time_view.second, time_view.nanosecond) == (22, 13, 20, 250000000)
    assert date_view.to_pydate() == dt.date(2023, 11, 14) == date_fork.to_pydate()
    assert repr(fork) == "<SessionDateTime>(2023-11-14 22:13:20.250000)"
    del churn


def test_view_of_a_fork_keeps_the_record(sg, use_profile):
    use_profile(offset=0)
    x = sg.SessionDateTime.from_unix(86400.0 * 3)
    f = x.fork()
    del x
    t = f.time
    del f
    gc.collect()
    [sg.SessionDateTime.from_unix(0.0) for _ in range(200)]
    assert (t.hour, t.minute) == (0, 0)


def test_not_picklable(sg):
    x = sg.SessionDateTime.from_unix(0.0)
    with pytest.raises(TypeError):
        pickle.dumps(x)
    with pytest.raises(TypeError):
        copy.copy(x)


def test_views_of_a_record_owned_elsewhere_keep_that_owner(sg, fx, use_profile):
    # A record module makes the date-time view first and sets its keepalive afterwards; the time
    # and date views made from it later still hold the record's owner.
    use_profile(offset=0)
    owner = sg.SessionDateTime.from_unix(1700000000.0)
    view = fx.datetime_view(owner)
    del owner
    gc.collect()
    t, d = view.time, view.date
    del view
    gc.collect()
    churn = [sg.SessionDateTime.from_unix(0.0) for _ in range(500)]
    assert (t.hour, t.minute, t.second) == (22, 13, 20) and d.to_pydate() == dt.date(2023, 11, 14)
    del churn
