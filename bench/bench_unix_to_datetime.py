"""Unix time -> date-time: c_sessiongrid.unix_to_datetime against datetime.fromtimestamp.

Prints, from one run, the ratio of the two over a million timestamps (lower is better for varnel;
the target is at most 0.5).
"""
import datetime
import random

from benchutil import best_of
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

    t_base = best_of(baseline)
    t_varnel = best_of(varnel)
    print(f"timestamps: {N}")
    print(f"datetime.fromtimestamp(tz): {t_base * 1e9 / N:8.1f} ns/call")
    print(f"unix_to_datetime:           {t_varnel * 1e9 / N:8.1f} ns/call")
    print(f"ratio unix_to_datetime / fromtimestamp: {t_varnel / t_base:.3f} (target <= 0.5)")


if __name__ == "__main__":
    main()
