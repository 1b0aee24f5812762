"""Events through a dorvik engine to one native payload watcher, against a plain-Python event loop,
from one run.

Rows (events per second, higher is better):
- put + drain:       `engine.put(topic=..., market_data=x)` from Python, dispatched by `drain()` to
                      one native payload watcher (no Python handler);
- native push + drain: payloads made and pushed natively (as a bound simulated exchange publishes),
                      dispatched the same way;
- baseline:          a deque of (topic, kwargs) pairs, dispatched by a dict lookup to a Python
                      function (the plain-Python event loop a strategy would otherwise write).
Target: >= 1,000,000 events/s for put + dispatch to a native watcher on one core.
"""
import os
import sys
import time
from collections import deque

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import _dorvik_probe as probe  # noqa: E402  (test-only module with a native payload watcher)
from benchutil import best_of  # noqa: E402
from dorvik.capi import c_engine, c_event, c_topic  # noqa: E402

N = 200_000
BATCH = 4096
TARGET = 1_000_000


def make_engine():
    engine = c_engine.DorvikEx(capacity=BATCH)
    topic = c_topic.Topic("realtime.600000.SH.TickData")
    hook = c_event.EventHook(topic, engine.hook_context)
    token = probe.attach(hook)
    probe.insert_hook(engine, hook)
    return engine, topic, hook, token


def main():
    engine, topic, hook, token = make_engine()
    put, drain = engine.put, engine.drain
    value = object()

    def run_put():
        for _ in range(N // BATCH):
            for _ in range(BATCH):
                put(topic=topic, market_data=value)
            drain()

    def run_native():
        for _ in range(N // BATCH):
            probe.push_many(engine, topic, BATCH)
            drain()

    handlers = {str(topic): lambda **kw: None}
    queue = deque()

    def run_baseline():
        for _ in range(N // BATCH):
            for _ in range(BATCH):
                queue.append((topic, {"market_data": value}))
            while queue:
                t, kw = queue.popleft()
                h = handlers.get(str(t))
                if h is not None:
                    h(topic=t, **kw)

    n = (N // BATCH) * BATCH
    before = probe.calls(token)
    t_put = best_of(run_put, 3)
    t_native = best_of(run_native, 3)
    t_base = best_of(run_baseline, 3)
    assert probe.calls(token) - before == 6 * n, "every event reached the watcher"
    rows = [("put + drain (Python producer)", t_put), ("native push + drain", t_native),
            ("baseline: deque + dict + Python call", t_base)]
    for name, t in rows:
        print(f"{name:<40} {n / t:12,.0f} events/s  ({t * 1e9 / n:6.1f} ns/event)")
    print(f"ratio put/baseline speed {t_base / t_put:.2f}, native/baseline {t_base / t_native:.2f} (higher is better)")
    met = n / t_put >= TARGET
    print(f"target >= {TARGET:,} events/s for put + dispatch to a native watcher: {'met' if met else 'missed'}"
          f" ({n / t_put:,.0f}); natively pushed events: {n / t_native:,.0f}/s")
    probe.detach(hook, token)


if __name__ == "__main__":
    main()
