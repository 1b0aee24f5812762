"""TOPIC.push(record) after the first record of a ticker, against a Python dict lookup of a
cached string key, from one run.

Both sides are one call of a bound C method with one argument: `TOPIC.push(bar)` (reads the
record's ticker, two dict look-ups, returns the cached Topic) and `cache.__getitem__(key)`. The
loop's own cost is measured too and taken off both sides. Target: push costs at most 2x the
dict lookup (ratio baseline / ours >= 0.5).
"""
from benchutil import best_of_each, compare, header, summary
from varnel.base.c_quotecore import c_barline as bl
from varnel.engine import c_topicdesk as td

N = 1_000_000


def main():
    header(" ".join(__doc__.split("\n\n")[0].split()))
    bar = bl.BarData(ticker="600000.SH", timestamp=1704187800.0, high_price=2, low_price=1, open_price=1,
                     close_price=2, bar_span=60)
    push = td.TOPIC.push
    topic = push(bar)  # the first record of the ticker fills the cache
    assert push(bar) is topic
    key = str(topic)
    lookup = {key: topic}.__getitem__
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

    t_push, t_dict, t_loop = best_of_each([run_push, run_dict, run_empty], 7)
    compare("TOPIC.push(bar), cached vs dict[str]", (t_push - t_loop) * 1e9 / N, (t_dict - t_loop) * 1e9 / N,
            target=0.5, note="target: push <= 2x the lookup")
    summary()


if __name__ == "__main__":
    main()
