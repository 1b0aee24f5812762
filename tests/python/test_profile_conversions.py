"""Unix time to session date-times through the active profile, against datetime.fromtimestamp with
the active profile's fixed offset: SessionDateTime.from_unix, PROFILE.timestamp_to_datetime and
unix_to_datetime."""
import datetime as dt
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

# Whole range of local dates, kept a day away from 0001-01-01 and 9999-12-31.
LOW, HIGH = -62135596800 + 2 * 86400, 253402300799 - 2 * 86400
seconds = st.integers(LOW, HIGH)
micros = st.integers(0, 999999)


def expected(u, offset):
    return dt.datetime.fromtimestamp(u, dt.timezone(dt.timedelta(seconds=offset))).replace(tzinfo=None)


def close(a, b, u):
    # Both sides see the same double; they differ only in how they cut its last bits into
    # microseconds (fromtimestamp rounds, the session code truncates nanoseconds).
    return abs((a - b).total_seconds()) <= 2e-6 + abs(u) * 4e-16


@pytest.mark.parametrize("offset", [0, 28800])
def test_properties_against_fromtimestamp(sg, use_profile, offset):
    use_profile(offset=offset)
    tz = sg.PROFILE.time_zone

    @settings(max_examples=300, deadline=None)
    @given(seconds, micros)
    def check(s, us):
        u = s + us / 1e6
        want = expected(u, offset)
        x = sg.SessionDateTime.from_unix(u)
        got = x.to_pydatetime()
        assert close(got.replace(tzinfo=None), want, u)
        assert x.ordinal == x.date.to_pydate().toordinal() and x.timestamp == u
        assert x.ts == pytest.approx(x.time.hour * 3600 + x.time.minute * 60 + x.time.second
                                     + x.time.nanosecond / 1e9, abs=1e-6)
        for fn in (sg.PROFILE.timestamp_to_datetime, sg.unix_to_datetime):
            y = fn(u)
            assert y.tzinfo is tz
            assert close(y.replace(tzinfo=None), want, u)

    check()


def test_unix_to_datetime_zone(sg, use_profile, machine_tz):
    use_profile(offset=0)  # the machine is at UTC too: naive local time
    assert sg.unix_to_datetime(0.0) == dt.datetime(1970, 1, 1)
    assert sg.unix_to_datetime(1.0000015).microsecond == 1
    use_profile(offset=28800)
    x = sg.unix_to_datetime(0.0)
    assert x.utcoffset() == dt.timedelta(hours=8) and x.replace(tzinfo=None) == dt.datetime(1970, 1, 1, 8)


@pytest.mark.parametrize("u", [math.nan, 1e20, -math.inf])
def test_unix_to_datetime_out_of_range(sg, u):
    with pytest.raises(ValueError, match=r"^unix_ts: .* out of range\.$"):
        sg.unix_to_datetime(u)
