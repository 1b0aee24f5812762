"""Events through a dorvik engine to one native payload watcher, against a plain-Python event loop,
from one run.

Rows (nanoseconds per event; the ratio is baseline / ours, higher is better):
- put + drain: `engine.put(topic=..., market_data=x)` from Python, dispatched by `drain()` to one
  native payload watcher (no Python handler);
- native push + drain: payloads made and pushed natively (as a bound simulated exchange publishes
  them), dispatched the same way;
- baseline: a deque of (topic, kwargs) pairs, dispatched by a dict lookup to a Python function (the
  event loop a strategy would otherwise write in Python).
Target: put + dispatch to a native watcher at >= 1,000,000 events/s on one core.
"""
import os
import sys
from collections import deque

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import _dorvik_probe as probe  # noqa: E402  (test-only module with a native payload watcher)
from benchutil import best_of_each, compare, header, summary  # noqa: E402
from dorvik.capi import c_engine, c_event, c_topic  # noqa: E402

BATCH = 4096
ROUNDS = 50
TARGET = 1_000_000


def main():
    header(" ".join(__doc__.split("\n\n")[0].split()))
    engine = c_engine.DorvikEx(capacity=BATCH)
    topic = c_topic.Topic("realtime.600000.SH.TickData")
    hook = c_event.EventHook(topic, engine.hook_context)
    token = probe.attach(hook)
    probe.insert_hook(engine, hook)
    put, drain = engine.put, engine.drain
    value = object()

    def run_put():
        for _ in range(ROUNDS):
            for _ in range(BATCH):
                put(topic=topic, market_data=value)
            drain()

    def run_native():
        for _ in range(ROUNDS):
            probe.push_many(engine, topic, BATCH)
            drain()

    handlers = {str(topic): lambda **kw: None}
    queue = deque()

    def run_baseline():
        for _ in range(ROUNDS):
            for _ in range(BATCH):
                queue.append((topic, {"market_data": value}))
            while queue:
                t, kw = queue.popleft()
                h = handlers.get(str(t))
                if h is not None:
                    h(topic=t, **kw)

    n = ROUNDS * BATCH
    repeat = 3
    t_put, t_native, t_base = best_of_each([run_put, run_native, run_baseline], repeat)
    assert probe.calls(token) == 2 * repeat * n, "every event reached the watcher"
    per = lambda t: t * 1e9 / n  # noqa: E731
    compare("put + drain to a native watcher", per(t_put), per(t_base))
    compare("native push + drain to a native watcher", per(t_native), per(t_base))
    rate = n / t_put
    verdict = "met" if rate >= TARGET else "MISSED"
    print(f"\nput + dispatch: {rate:,.0f} events/s (natively pushed: {n / t_native:,.0f}/s); "
          f"target >= {TARGET:,}/s: {verdict}")
    probe.detach(hook, token)
    summary()


if __name__ == "__main__":
    main()
