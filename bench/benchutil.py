"""Timing and reporting helpers shared by the Python benchmarks.

Every benchmark prints its ratios the same way round: ratio = the baseline's cost / our cost (time
or bytes per item), so higher is better and above 1 we are cheaper. A target is a lower bound on
that ratio, or for an added cost an upper bound on the cost; a line that misses it says MISSED, and
the closing line says whether all were met.

`options()` gives a benchmark the common command line: `--quick` (a short run for a smoke test; its
figures are rough) and `--json PATH` (every figure and verdict written to PATH at the end, so that
two builds can be compared figure by figure).
"""
import argparse
import importlib
import json
import pathlib
import sys
import time

_missed = []
_judged = []
_results = []
_options = argparse.Namespace(quick=False, json=None)


def options(description, argv=None, more=None):
    """Parses the common command line and returns it (`quick`, `json`, and whatever `more`, called
    with the parser, adds)."""
    global _options
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true", help="a short run, as a smoke test (rough figures)")
    parser.add_argument("--json", metavar="PATH", help="also write every figure and verdict to PATH as JSON")
    if more is not None:
        more(parser)
    _options = parser.parse_args(argv)
    return _options


def quick():
    """True when the run was asked to be short."""
    return _options.quick


def example(name):
    """A module of the repository's examples/ (for instance the sample backtest, whose data and
    strategy several benchmarks replay), imported by name."""
    folder = str(pathlib.Path(__file__).resolve().parent.parent / "examples")
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module(name)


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


def header(text, ratios=True):
    """The benchmark's first lines: what it measures, then how to read the ratios (if it has any)."""
    print(text)
    print("ratio = baseline / ours (higher is better; above 1.00 ours is cheaper)\n" if ratios else "")


def _verdict(name, met, text):
    _judged.append(name)
    if not met:
        _missed.append(name)
    return f"  target {text}: {'met' if met else 'MISSED'}"


def compare(name, ours, baseline, unit="ns", target=None, note=""):
    """One line: our cost and the baseline's per item, their ratio, and the target's verdict.

    `target` is the least ratio wanted (for example 1.0 for "no slower", 1 / 1.5 for "at most 1.5
    times the memory"). Returns the ratio.
    """
    ratio = baseline / ours
    line = f"{name:<50} ours {ours:9.1f} {unit:<2} baseline {baseline:9.1f} {unit:<2} ratio {ratio:6.2f}"
    met = None
    if target is not None:
        met = ratio >= target
        text = f">= {target:.2f}" + (f" (ours at most {1 / target:.2f}x the baseline)" if target < 1 else "")
        line += _verdict(name, met, text)
    print(line + (f"  ({note})" if note else ""))
    _results.append({"name": name, "unit": unit, "ours": ours, "baseline": baseline, "ratio": ratio,
                     "target_ratio": target, "met": met, "note": note})
    return ratio


def compare_added(name, ours, without, most, unit="ns", note=""):
    """One line for a target on an added cost: our cost with the thing measured (`ours`) and without
    it (`without`, the baseline) per item, their ratio, and whether the difference is at most
    `most`. Returns the added cost."""
    added = ours - without
    ratio = without / ours
    line = (f"{name:<50} ours {ours:9.1f} {unit:<2} baseline {without:9.1f} {unit:<2} ratio {ratio:6.2f}"
            f"  adds {added:.1f} {unit}")
    met = added <= most
    line += _verdict(name, met, f"adds <= {most:g} {unit}")
    print(line + (f"  ({note})" if note else ""))
    _results.append({"name": name, "unit": unit, "ours": ours, "baseline": without, "ratio": ratio,
                     "added": added, "target_added": most, "met": met, "note": note})
    return added


def figure(name, value, unit="ns", note=""):
    """One line for a figure with no baseline in the run (compare it with another build's)."""
    print(f"{name:<50} {value:9.1f} {unit}" + (f"  ({note})" if note else ""))
    _results.append({"name": name, "unit": unit, "value": value, "note": note})


def summary():
    """The closing line: every target met, or the ones missed; then the JSON file when asked for."""
    if _missed:
        print(f"\nMISSED targets: {', '.join(_missed)}")
    elif _judged:
        print("\nall targets met")
    else:
        print("\nno target in this run: compare the figures with another build's")
    if _options.json:
        with open(_options.json, "w", encoding="utf-8") as out:
            json.dump({"benchmark": sys.argv[0], "quick": _options.quick, "results": _results,
                       "missed": _missed}, out, indent=1)
            out.write("\n")
