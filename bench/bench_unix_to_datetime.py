"""Unix time -> date-time: c_sessiongrid.unix_to_datetime against datetime.fromtimestamp.

Prints, from one run, the ratio of the two over a million timestamps (fromtimestamp time /
unix_to_datetime time; higher is better; the target is at least 2, that is at most half the time).
"""
import datetime
import random

from benchutil import best_of, compare, header, summary
from varnel.exchange_profile import c_sessiongrid

N = 1_000_000


def main():
    rng = random.Random(7)
    stamps = [rng.uniform(946684800.0, 1893456000.0) for _ in range(N)]  # 2000..2030
    tz = datetime.timezone(datetime.timedelta(seconds=28800), "Asia/Shanghai")
    fromtimestamp = datetime.datetime.fromtimestamp
    unix_to_datetime = c_sessiongrid.unix_to_datetime

    def baseline():
        for u in stamps:
            fromtimestamp(u, tz)

    def varnel():
        for u in stamps:
            unix_to_datetime(u)

    header(f"unix_to_datetime against datetime.fromtimestamp(u, fixed tz), {N} timestamps")
    compare("unix_to_datetime / fromtimestamp", best_of(varnel) * 1e9 / N, best_of(baseline) * 1e9 / N, target=2)
    summary()

if __name__ == "__main__":
    main()
