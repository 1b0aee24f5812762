"""Session values against the datetime module, from one run.

Prints three ratios (datetime time / varnel time; higher is better):
- SessionDate(y, m, d) against datetime.date(y, m, d)                       target >= 0.5 (at most 2x the time)
- SessionDate.add_days(n) against date + timedelta(days=n)                  (reported)
- SessionDateTime.from_unix(u) against datetime.fromtimestamp(u, fixed tz)  target >= 1 (no slower)
The active profile is the CN profile (UTC+8), and the baseline zone is the same fixed offset.
"""
import datetime
import random

from benchutil import best_of, compare, header, summary
from varnel.exchange_profile import c_sessiongrid as sg

N = 300_000


def measure(name, baseline, varnel, target=None):
    return compare(name, best_of(varnel, 5) * 1e9 / N, best_of(baseline, 5) * 1e9 / N, target=target)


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

        header(f"Session values against datetime, {N} values per loop; active profile: {sg.PROFILE.profile_id}")
        measure("SessionDate(y, m, d) / date(y, m, d)",
                lambda: [date(y, m, d) for y, m, d in ymd],
                lambda: [SessionDate(y, m, d) for y, m, d in ymd], target=0.5)
        measure("SessionDate.add_days(n) / date + timedelta",
                lambda: [pydate + td for td in deltas],
                lambda: [sdate.add_days(n) for n in shifts])
        measure("SessionDateTime.from_unix / fromtimestamp(tz)",
                lambda: [fromtimestamp(u, tz) for u in stamps],
                lambda: [from_unix(u) for u in stamps], target=1)
        summary()
    finally:
        sg.PROFILE_DEFAULT.activate()


if __name__ == "__main__":
    main()
