"""TOPIC.push(record) after the first record of a ticker, against a Python dict lookup of a
cached string key, from one run.

Both sides are one call of a bound C method with one argument: `TOPIC.push(bar)` (decodes the
record's ticker, two dict look-ups, returns the cached Topic) and `cache.__getitem__(key)`.
Prints nanoseconds per call and the ratio push / dict (lower is better); target <= 2.0.
"""
import os
import sys

from benchutil import best_of
from varnel.base.c_quotecore import c_barline as bl
from varnel.engine import c_topicdesk as td

N = 1_000_000
TARGET = 2.0


def main():
    bar = bl.BarData(ticker="600000.SH", timestamp=1704187800.0, high_price=2, low_price=1, open_price=1,
                     close_price=2, bar_span=60)
    push = td.TOPIC.push
    topic = push(bar)  # the first record of the ticker fills the cache
    assert push(bar) is topic
    cache = {str(topic): topic}
    lookup = cache.__getitem__
    key = str(topic)
    rng = range(N)

    def run_push():
        for _ in rng:
            push(bar)

    def run_dict():
        for _ in rng:
            lookup(key)

    def run_empty():
        for _ in rng:
            pass

    loop = best_of(run_empty, 5)
    t_push = best_of(run_push, 5) - loop
    t_dict = best_of(run_dict, 5) - loop
    ratio = t_push / t_dict
    print(f"TOPIC.push(bar), cached        {t_push * 1e9 / N:7.1f} ns/call")
    print(f"dict lookup of a cached str    {t_dict * 1e9 / N:7.1f} ns/call")
    print(f"ratio push/dict {ratio:.2f} (lower is better; target <= {TARGET}): {'met' if ratio <= TARGET else 'missed'}")
    print("(loop overhead subtracted from both sides)")


if __name__ == "__main__":
    main()
