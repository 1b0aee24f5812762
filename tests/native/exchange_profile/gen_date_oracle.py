"""Writes the date oracle: Python's own datetime.date for every day ordinal.

The file holds, for ordinals 1 (0001-01-01) to 3652059 (9999-12-31) in order, four bytes per
day: year (uint16, little-endian), month, day. Usage: gen_date_oracle.py OUTPUT
"""
import datetime
import sys


def main(path: str) -> None:
    last = datetime.date.max.toordinal()
    from_ordinal = datetime.date.fromordinal
    out = bytearray(4 * last)
    for ordinal in range(1, last + 1):
        day = from_ordinal(ordinal)
        i = 4 * (ordinal - 1)
        out[i] = day.year & 0xFF
        out[i + 1] = day.year >> 8
        out[i + 2] = day.month
        out[i + 3] = day.day
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1])
