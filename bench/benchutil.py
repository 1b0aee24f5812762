"""Timing and reporting helpers shared by the Python benchmarks.

Every benchmark prints its ratios the same way round: ratio = the baseline's cost / our cost (time
or bytes per item), so higher is better and above 1 we are cheaper. A target is a lower bound on
that ratio; a line that misses it says MISSED, and the closing line says whether all were met.
"""
import time

_missed = []


def best_of(fn, repeat=3):
    """The shortest of `repeat` runs of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def best_of_each(fns, repeat=5):
    """The shortest run of each fn(), in seconds, with the functions run in turn on every repeat, so
    a change in the machine's load during the benchmark hits every side alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def header(text):
    """The benchmark's first lines: what it measures, then how to read the ratios."""
    print(text)
    print("ratio = baseline / ours (higher is better; above 1.00 ours is cheaper)\n")


def compare(name, ours, baseline, unit="ns", target=None, note=""):
    """One line: our cost and the baseline's per item, their ratio, and the target's verdict.

    `target` is the least ratio wanted (for example 1.0 for "no slower", 1 / 1.5 for "at most 1.5
    times the memory"). Returns the ratio.
    """
    ratio = baseline / ours
    line = f"{name:<50} ours {ours:9.1f} {unit:<2} baseline {baseline:9.1f} {unit:<2} ratio {ratio:6.2f}"
    if target is not None:
        met = ratio >= target
        line += f"  target >= {target:.2f}: {'met' if met else 'MISSED'}"
        if not met:
            _missed.append(name)
    print(line + (f"  ({note})" if note else ""))
    return ratio


def summary():
    """The closing line: every target met, or the ones missed."""
    if _missed:
        print(f"\nMISSED targets: {', '.join(_missed)}")
    else:
        print("\nall targets met")
