"""Session values against what a user would write instead, from one run.

Prints ours and the baseline per call and their ratio (baseline / ours; higher is better), with
each target as the least ratio wanted:
- SessionDate(y, m, d) against datetime.date(y, m, d)                              target >= 0.5 (at most 2x the time)
- SessionDate.add_days(n) against date + timedelta(days=n)                         (reported)
- SessionDateTime.from_unix(u) against datetime.fromtimestamp(u, fixed tz)         target >= 1 (no slower)
- SessionTime.session_phase (an enumeration member) against .elapsed_seconds (a float) of the
  same object                                                                      target >= 0.67 (at most 1.5x)
- SessionTime.from_timestamp(u).session_phase against a plain-Python bisect classifier over the
  same session table                                                               target >= 2 (at most half the time)
The active profile is the CN profile (UTC+8), and the baseline zone is the same fixed offset. The
classifier is a Python function over the CN profile's day as (start, phase) steps, one call per
instant like ours, with its table bound as default arguments; before timing, both sides are checked
to give the same member for every instant measured.
"""
import bisect
import datetime
import random

from benchutil import best_of, compare, header, summary
from varnel.exchange_profile import c_sessiongrid as sg

N = 300_000


def measure(name, baseline, varnel, target=None, rounds=7):
    # The two sides take turns, so a busy spell on a shared machine slows both rather than one.
    t_base = t_varnel = float("inf")
    for _ in range(rounds):
        t_base = min(t_base, best_of(baseline, 1))
        t_varnel = min(t_varnel, best_of(varnel, 1))
    return compare(name, t_varnel * 1e9 / N, t_base * 1e9 / N, target=target)


def phase_table(profile):
    """The profile's day as (start, phase) steps: its phase resolver read at every second."""
    starts, phases = [], []
    for second in range(86400):
        phase = profile.resolve_session_phase(datetime.time(second // 3600, second // 60 % 60, second % 60))
        if not phases or phase is not phases[-1]:
            starts.append(float(second))
            phases.append(phase)
    return starts, phases


def main():
    rng = random.Random(11)
    ymd = [(rng.randint(1990, 2030), rng.randint(1, 12), rng.randint(1, 28)) for _ in range(N)]
    shifts = [rng.randint(-400, 400) for _ in range(N)]
    stamps = [rng.uniform(946684800.0, 1893456000.0) for _ in range(N)]  # 2000..2030
    tz = datetime.timezone(datetime.timedelta(seconds=28800), "Asia/Shanghai")

    sg.PROFILE_CN.activate()
    try:
        date, SessionDate, timedelta = datetime.date, sg.SessionDate, datetime.timedelta
        fromtimestamp, from_unix = datetime.datetime.fromtimestamp, sg.SessionDateTime.from_unix
        pydate, sdate = date(2024, 2, 19), SessionDate(2024, 2, 19)
        deltas = [timedelta(days=n) for n in shifts]

        header(f"Session values against what a user would write instead, {N} values per loop; "
               f"active profile: {sg.PROFILE.profile_id}")
        measure("SessionDate(y, m, d) / date(y, m, d)",
                lambda: [date(y, m, d) for y, m, d in ymd],
                lambda: [SessionDate(y, m, d) for y, m, d in ymd], target=0.5)
        measure("SessionDate.add_days(n) / date + timedelta",
                lambda: [pydate + td for td in deltas],
                lambda: [sdate.add_days(n) for n in shifts])
        measure("SessionDateTime.from_unix / fromtimestamp(tz)",
                lambda: [fromtimestamp(u, tz) for u in stamps],
                lambda: [from_unix(u) for u in stamps], target=1)

        t = sg.SessionTime(10, 15)
        assert t.session_phase is sg.SessionPhase.CONTINUOUS
        reads = range(N)

        def read_phase():
            for _ in reads:
                t.session_phase

        def read_float():
            for _ in reads:
                t.elapsed_seconds

        measure("SessionTime.session_phase / .elapsed_seconds", read_float, read_phase, target=1 / 1.5)

        starts, phases = phase_table(sg.PROFILE_CN)
        offset = sg.PROFILE_CN.tz_offset_seconds

        def classify(u, _bisect=bisect.bisect_right, _starts=starts, _phases=phases, _offset=offset):
            return _phases[_bisect(_starts, (u + _offset) % 86400.0) - 1]

        from_timestamp = sg.SessionTime.from_timestamp
        # Both sides classify the same instants alike, so the comparison is between equals.
        day_stamps = [1704153600.0 + rng.uniform(0.0, 86400.0) for _ in range(N)]
        assert all(classify(u) is from_timestamp(u).session_phase for u in day_stamps + stamps)
        measure("SessionTime.from_timestamp(u).session_phase / bisect",
                lambda: [classify(u) for u in day_stamps],
                lambda: [from_timestamp(u).session_phase for u in day_stamps], target=2)
        summary()
    finally:
        sg.PROFILE_DEFAULT.activate()


if __name__ == "__main__":
    main()
