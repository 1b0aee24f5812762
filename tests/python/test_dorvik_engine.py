# The dorvik engine: put and dispatch to Python handlers and native payload watchers, generic
# topics, the payload's release routine, a full queue, handlers that change the engine mid-dispatch,
# and the consumer thread.
import _thread
import functools
import gc
import logging
import operator
import os
import random
import select
import signal
import subprocess
import sys
import threading
import time
import weakref

import pytest

import _dorvik_probe as probe
import exit_race
from pattern_interrupts import interrupt_compile, outcome
from test_memplan_shm_lifecycle import names_of
from dorvik.capi import c_engine, c_engine_ex, c_event, c_topic

Topic = c_topic.Topic


@pytest.fixture(params=[c_engine.Dorvik, c_engine.DorvikEx, c_engine_ex.DorvikEx])
def engine(request):
    e = request.param(capacity=8)
    yield e
    e.stop()


def hook_of(engine, text):
    return {**engine.exact_topics, **engine.generic_topics}[text]


def test_put_reaches_handlers_with_the_events_keywords(engine):
    got = []
    engine.register_handler(topic="on_order", handler=lambda **kw: got.append(kw))
    assert engine.put(topic=Topic("on_order"), order=1) is True
    assert engine.put(topic="on_order") is True
    assert engine.put(topic="other", x=2) is True  # no hook: dropped after dispatch
    assert engine.pending == 3
    assert engine.drain() == 3 and engine.pending == 0
    assert got == [{"order": 1, "topic": Topic("on_order")}, {"topic": Topic("on_order")}]
    assert engine.run_once() is False


def test_generic_topics_of_every_kind_match(engine):
    got = []
    for text in ["realtime.{ticker}.{dtype}", "realtime.(AAA|BBB).BarData", "realtime./^A+$/.TickData",
                 "realtime.AAA.BarData"]:
        engine.register_handler(topic=text, handler=lambda text=text, **kw: got.append((text, str(kw["topic"]))))
    for text in ["realtime.AAA.BarData", "realtime.CCC.BarData", "realtime.AA.TickData", "realtime.AB.TickData",
                 "realtime.AAA"]:
        engine.put(topic=text)
    engine.drain()
    assert got == [
        ("realtime.AAA.BarData", "realtime.AAA.BarData"),  # the exact hook first
        ("realtime.{ticker}.{dtype}", "realtime.AAA.BarData"),
        ("realtime.(AAA|BBB).BarData", "realtime.AAA.BarData"),
        ("realtime.{ticker}.{dtype}", "realtime.CCC.BarData"),
        ("realtime.{ticker}.{dtype}", "realtime.AA.TickData"),
        ("realtime./^A+$/.TickData", "realtime.AA.TickData"),
        ("realtime.{ticker}.{dtype}", "realtime.AB.TickData"),
    ]


LITERALS = ["a", "b", "A", "AA", "ab"]
PLACEHOLDERS = ["{x}", "{y}", "(a|b)", "(AA|ab)", "()", "/^A+$/", "/b/", "/[/"]


def random_topic(rng, literal_only):
    return ".".join(rng.choice(LITERALS) if literal_only or rng.random() < 0.6 else rng.choice(PLACEHOLDERS)
                    for _ in range(rng.randint(1, 4)))


@pytest.mark.parametrize("held", [False, True], ids=["new topics", "held topics"])
@pytest.mark.parametrize("seed", range(4))
def test_dispatch_reaches_the_hooks_topic_matching_picks_in_registration_order(seed, held):
    # Random hooks registered and unregistered between rounds of random events: each event reaches
    # its exact hook, then every generic hook whose topic matches it (as Topic.match decides,
    # patterns through re), in the order they were registered. Held topics come back round after
    # round as the same objects, so what the engine remembers of their hooks must follow every
    # change; new topics are made for each event (and may reuse a freed topic's memory).
    rng = random.Random(seed)
    engine = c_engine.DorvikEx(capacity=8)
    got = []
    registered = {}
    pool = [Topic(random_topic(rng, rng.random() < 0.8)) for _ in range(25)] if held else None
    for _ in range(6):
        for _ in range(10):
            text = random_topic(rng, False)
            if text not in registered:
                registered[text] = lambda text=text, **kw: got.append(text)
                engine.register_handler(topic=text, handler=registered[text])
        for text in rng.sample(sorted(registered), 3):
            engine.unregister_handler(topic=text, handler=registered.pop(text))
        for _ in range(50):
            event = rng.choice(pool) if held else Topic(random_topic(rng, rng.random() < 0.8))
            exact = [str(event)] if str(event) in registered and Topic(str(event)).is_exact else []
            generic = [t for t in registered if not Topic(t).is_exact and Topic(t).match(event).matched]
            got.clear()
            engine.put(topic=event)
            engine.drain()
            assert got == exact + generic, str(event)


@pytest.mark.parametrize("held", [False, True], ids=["topic texts", "held topics"])
def test_hooks_stored_and_removed_by_native_code_are_seen_at_the_next_event(engine, held):
    # With held topics every event comes on the same objects, whose hooks the engine remembers:
    # each change, also one written into a map natively, must reach the next event.
    got = []
    on = {text: Topic(text) for text in ["t.a", "t.b"]} if held else {"t.a": "t.a", "t.b": "t.b"}

    def adder(**kw):
        got.append("adder")
        if len(got) == 1:  # a hook registered mid-dispatch waits for the next event
            engine.register_handler(topic="t.{z}", handler=lambda **kw: got.append("late"))

    engine.register_handler(topic="t.{x}", handler=adder)
    engine.put(topic=on["t.a"])
    engine.drain()
    assert got == ["adder"]
    native = c_event.EventHook(Topic("t.(a|b)"), engine.hook_context)
    token = probe.attach(native, lambda text, kw: got.append("native"))
    probe.insert_hook(engine, native)  # written into the map the way binding code writes it
    engine.put(topic=on["t.a"])
    engine.drain()
    assert got == ["adder", "adder", "late", "native"]
    # Only the exact-topic map changes, between two events on one topic.
    engine.put(topic=on["t.b"])
    engine.drain()
    exact = c_event.EventHook(Topic("t.b"), engine.hook_context)
    exact_token = probe.attach(exact, lambda text, kw: got.append("exact"))
    probe.insert_hook(engine, exact)
    engine.put(topic=on["t.b"])
    engine.drain()
    assert probe.remove_hook(engine, exact)
    engine.put(topic=on["t.b"])
    engine.drain()
    generic = ["adder", "late", "native"]
    assert got[4:] == generic + ["exact"] + generic + generic
    del got[4:]
    assert probe.remove_hook(engine, native)
    engine.unregister_handler(topic="t.{x}", handler=adder)
    engine.put(topic=on["t.b"])
    engine.drain()
    assert got == ["adder", "adder", "late", "native", "late"]
    assert probe.detach(native, token) and probe.detach(exact, exact_token)


class CallableHandler:
    def __init__(self, got):
        self.got = got

    def __call__(self, **kw):
        self.got.append(list(kw))
        kw.clear()


@pytest.mark.parametrize("make", [
    lambda got: (lambda **kw: (got.append(list(kw)), kw.clear())),
    lambda got: CallableHandler(got),  # called through its type's slot, not the fast protocol
    lambda got: functools.partial(lambda got, **kw: (got.append(list(kw)), kw.clear()), got),
    lambda got: CallableHandler(got).__call__,
], ids=["function", "object", "partial", "bound method"])
def test_every_kind_of_handler_gets_the_keywords_and_its_own_dict(engine, make):
    got, native = [], []
    engine.register_handler(topic="t", handler=make(got))
    engine.register_handler(topic="t", handler=make(got))
    token = probe.attach(hook_of(engine, "t"), lambda text, kw: native.append(dict(kw)))
    value = object()
    engine.put(topic="t", x=1, y=value)
    engine.drain()
    # Each cleared its own dict: the second handler and the native watcher see every keyword.
    assert got == [["x", "y", "topic"]] * 2
    assert native == [{"x": 1, "y": value}]
    assert probe.detach(hook_of(engine, "t"), token)


def test_native_payload_keywords_reach_handlers_as_given():
    engine = c_engine.DorvikEx()
    got = []
    engine.register_handler(topic="t", handler=lambda **kw: got.append(kw))
    given = Topic("given")
    assert probe.push_kwargs(engine, Topic("t"), {"topic": given, "x": 1}) == 0  # a topic keyword is kept
    assert probe.push_kwargs(engine, Topic("t"), {}) == 0
    assert engine.drain() == 2
    assert got == [{"topic": given, "x": 1}, {"topic": Topic("t")}]
    assert got[0]["topic"] is given


def test_native_payload_with_keys_that_are_not_names_is_reported(monkeypatch):
    engine = c_engine.DorvikEx()
    reported, got = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_type))
    engine.register_handler(topic="t", handler=lambda **kw: got.append(kw))
    assert probe.push_kwargs(engine, Topic("t"), {1: "one", "x": 2}) == 0
    assert engine.drain() == 1
    assert got == [] and reported == [TypeError]


def test_payload_watchers_run_and_every_payload_is_released_once(engine):
    import sys

    # Hooks stored in the engine's maps as binding code stores them, each with a native watcher.
    exact = c_event.EventHook(Topic("launch_order.AAA"), engine.hook_context)
    generic = c_event.EventHook(Topic("launch_order.{ticker}"), engine.hook_context)
    exact_seen, generic_seen = [], []
    tokens = [probe.attach(exact, lambda text, kw: exact_seen.append((text, dict(kw)))),
              probe.attach(generic, lambda text, kw: generic_seen.append(text))]
    probe.insert_hook(engine, exact)
    probe.insert_hook(engine, generic)
    value = object()
    refs = sys.getrefcount(value)
    made, freed = probe.made(), probe.freed()
    assert engine.put(topic="launch_order.AAA", order=value)
    assert probe.push(engine, Topic("launch_order.BBB"), order=value) == 0
    assert engine.put(topic="cancel_order.AAA", order=value)  # no hook
    # Two per queued payload: a put keeps its values for handlers and, with hooks registered, one
    # dict of them for native watchers; the native payload has its keywords and their copy.
    assert sys.getrefcount(value) == refs + 6
    assert engine.drain() == 3
    assert exact_seen == [("launch_order.AAA", {"order": value})]
    assert generic_seen == ["launch_order.AAA", "launch_order.BBB"]
    assert [probe.calls(t) for t in tokens] == [1, 2]
    # Each payload released exactly once: the native one through its own routine, and every
    # reference the payloads held is gone (a second release would have dropped too many).
    assert (probe.made() - made, probe.freed() - freed) == (1, 1)
    exact_seen.clear()
    assert sys.getrefcount(value) == refs
    for hook, token in zip((exact, generic), tokens):
        assert probe.detach(hook, token)


def test_put_with_nothing_registered_makes_no_dict():
    engine = c_engine.DorvikEx()
    value = object()
    refs = sys.getrefcount(value)
    assert engine.put(topic="t", x=value) and engine.put(topic=Topic("t"), x=1, y=value)
    assert sys.getrefcount(value) == refs + 2
    assert not [r for r in gc.get_referrers(value) if isinstance(r, dict)]
    got = []
    engine.register_handler(topic="t", handler=lambda **kw: got.append(kw))
    assert engine.drain() == 2
    assert got == [{"x": value, "topic": Topic("t")}, {"x": 1, "y": value, "topic": Topic("t")}]
    del got
    assert sys.getrefcount(value) == refs


def test_full_queue_refuses_counts_and_warns_once_per_burst(caplog):
    engine = c_engine.DorvikEx(capacity=2)
    caplog.set_level(logging.WARNING, logger="dorvik")
    assert [engine.put(topic="t", i=i) for i in range(5)] == [True, True, False, False, False]
    assert engine.refused == 3
    assert len(caplog.records) == 1 and "full" in caplog.records[0].getMessage()
    made, freed = probe.made(), probe.freed()
    assert probe.push(engine, Topic("t")) == -2  # native producers are refused the same way
    assert (probe.made() - made, probe.freed() - freed) == (1, 1)
    assert engine.refused == 4
    engine.drain()  # the native refusal is reported once, at the next dispatch
    assert len(caplog.records) == 2 and "1 event(s) were dropped" in caplog.records[1].getMessage()
    engine.put(topic="t")
    engine.put(topic="t")
    engine.put(topic="t")  # a new burst warns again
    assert len(caplog.records) == 3 and engine.refused == 5
    with pytest.raises(AttributeError):
        engine.refused = 0


def test_refusal_warnings_are_handed_to_the_logger_and_not_kept(monkeypatch):
    texts = []
    monkeypatch.setattr(logging.getLogger("dorvik"), "warning", texts.append)
    engine = c_engine.DorvikEx(capacity=1)
    assert [engine.put(topic="t"), engine.put(topic="t")] == [True, False]  # warned at the refusal
    assert probe.push(engine, Topic("t")) == -2
    engine.drain()  # the native refusal is warned about here
    assert len(texts) == 2
    unshared = [str(i) * 40 for i in range(len(texts))]  # held by their list alone
    assert [sys.getrefcount(t) for t in texts] == [sys.getrefcount(t) for t in unshared]


def test_handlers_get_their_own_keyword_dict(engine):
    got = []

    def mutating(**kw):
        kw["polluted"] = True
        got.append(sorted(kw))

    engine.register_handler(topic="t", handler=mutating)
    engine.register_handler(topic="t", handler=lambda **kw: got.append(sorted(kw)))
    engine.put(topic="t")
    engine.put(topic="t")
    engine.drain()
    assert got == [["polluted", "topic"], ["topic"]] * 2
    assert c_event.EMPTY_KWARGS == {}
    payload = c_event.MessagePayload(Topic("t"))
    assert payload.uses_shared_kwargs and payload.kwargs is c_event.EMPTY_KWARGS
    assert payload.kwargs_with_topic == {"topic": Topic("t")} and payload.args == ()


def test_register_and_unregister(engine):
    def handler(**kw):
        pass

    assert engine.register_handler(topic="a.{x}", handler=handler) is True
    assert engine.register_handler(topic="a.{x}", handler=handler) is False  # already there
    assert list(engine.generic_topics) == ["a.{x}"]
    hook = engine.generic_topics["a.{x}"]
    assert isinstance(hook, c_event.EventHookEx) and hook.hook_context is engine.hook_context
    assert engine.unregister_handler(topic="a.{x}", handler=handler) is True
    assert engine.generic_topics == {}  # an empty hook leaves the map
    assert engine.unregister_handler(topic="a.{x}", handler=handler) is False
    with pytest.raises(TypeError, match="callable"):
        engine.register_handler(topic="a", handler=1)
    with pytest.raises(TypeError, match="incorrect type"):
        engine.register_handler(topic=1, handler=handler)
    with pytest.raises(TypeError):
        engine.register_handler(topic="a")
    with pytest.raises(ValueError, match="Invalid topic"):
        engine.put(topic="a..b")


def test_engine_hooks_count_the_events_they_deliver(engine):
    for topic in ("a.b", "a.{x}"):
        engine.register_handler(topic=topic, handler=lambda **kw: None)
    exact, generic = hook_of(engine, "a.b"), hook_of(engine, "a.{x}")
    assert exact.dispatched == generic.dispatched == 0
    for topic in ("a.b", "a.c", "a.b", "b.b"):
        engine.put(topic=topic)
    engine.drain()
    assert (exact.dispatched, generic.dispatched) == (2, 3)


def test_bound_methods_unregister_by_equality():
    class Strategy:
        def __init__(self):
            self.n = 0

        def on(self, **kw):
            self.n += 1

    engine = c_engine.DorvikEx()
    s = Strategy()
    engine.register_handler(topic="t", handler=s.on)
    assert engine.register_handler(topic="t", handler=s.on) is False
    engine.put(topic="t")
    engine.drain()
    assert s.n == 1
    assert engine.unregister_handler(topic="t", handler=s.on) is True


def test_handler_equality_that_changes_the_hook_is_safe():
    engine = c_engine.DorvikEx()
    victims = [lambda **kw: None for _ in range(20)]
    for v in victims:
        engine.register_handler(topic="t", handler=v)

    class Sneaky:
        def __eq__(self, other):
            # Runs while the hook compares handlers: drop every other handler (and their memory).
            for v in victims:
                engine.unregister_handler(topic="t", handler=v)
            victims.clear()
            gc.collect()
            return False

        __hash__ = object.__hash__

        def __call__(self, **kw):
            pass

    assert engine.register_handler(topic="t", handler=Sneaky()) is True
    engine.put(topic="t")
    assert engine.drain() == 1


@pytest.mark.parametrize("topic", ["t", "t.{x}"])
@pytest.mark.parametrize("meanwhile", ["hook emptied", "hook replaced"])
def test_a_handler_registered_while_equality_empties_the_hook_still_gets_events(topic, meanwhile):
    engine = c_engine.DorvikEx()
    got = []

    class Leaving:
        # Compared with the handler being registered, it unregisters itself: its hook empties and
        # leaves the map (and another registration may put a new hook there).
        def __eq__(self, other):
            if other is not self:
                engine.unregister_handler(topic=topic, handler=self)
                if meanwhile == "hook replaced":
                    engine.register_handler(topic=topic, handler=lambda **kw: got.append("other"))
            return other is self

        __hash__ = object.__hash__

        def __call__(self, **kw):
            got.append("leaving")

    engine.register_handler(topic=topic, handler=Leaving())
    assert engine.register_handler(topic=topic, handler=lambda **kw: got.append("new")) is True
    engine.put(topic="t.a" if "{" in topic else topic)
    engine.drain()
    assert sorted(got) == (["new", "other"] if meanwhile == "hook replaced" else ["new"])


def test_handlers_that_change_the_engine_mid_dispatch(engine):
    log = []
    other_tokens = {}

    def second(**kw):
        log.append("second")

    def first(**kw):
        log.append("first")
        engine.unregister_handler(topic="t", handler=first)   # itself
        engine.unregister_handler(topic="t", handler=second)  # one not yet called: skipped
        for i in range(50):  # grow the hook's array (it moves in memory)
            engine.register_handler(topic="t", handler=lambda i=i, **kw: log.append(i))
        hook = hook_of(engine, "t")
        probe.detach(hook, other_tokens["native"])  # a native watcher later in the array, freed now

    engine.register_handler(topic="t", handler=first)
    engine.register_handler(topic="t", handler=second)
    other_tokens["native"] = probe.attach(hook_of(engine, "t"))
    engine.put(topic="t")
    engine.drain()
    assert log == ["first"]
    engine.put(topic="t")
    engine.drain()
    assert log == ["first"] + list(range(50))


def test_handler_that_drops_every_hook_and_the_engine_reference():
    engine = c_engine.DorvikEx()
    holder = [engine]
    log = []

    def dropper(**kw):
        log.append("dropper")
        for text in list(engine.generic_topics):
            for h in hook_of(engine, text).handlers:
                engine.unregister_handler(topic=text, handler=h)
        holder.clear()
        gc.collect()

    engine.register_handler(topic="a.{x}", handler=dropper)
    engine.register_handler(topic="a.{x}", handler=lambda **kw: log.append("late"))
    engine.register_handler(topic="{y}.b", handler=lambda **kw: log.append("other hook"))
    engine.put(topic="a.b")
    engine.drain()
    assert log == ["dropper"]
    assert engine.generic_topics == {}


def test_handler_errors_are_reported_and_dispatch_goes_on(engine, monkeypatch):
    import sys

    got = []
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))

    def bad(**kw):
        raise RuntimeError("handler failed")

    engine.register_handler(topic="t", handler=bad)
    engine.register_handler(topic="t", handler=lambda **kw: got.append(1))
    engine.put(topic="t")
    engine.drain()
    assert got == [1]
    assert [str(e) for e in reported] == ["handler failed"]


def test_consumer_thread_dispatches_and_stops_cleanly(engine):
    got = []
    done = threading.Event()
    main = threading.get_ident()

    def handler(i, **kw):
        got.append((i, threading.get_ident() != main))
        if i == 99:
            done.set()

    engine.register_handler(topic="t", handler=handler)
    engine.start()
    assert engine.running
    with pytest.raises(RuntimeError, match="already started"):
        engine.start()
    with pytest.raises(RuntimeError, match="own thread"):
        engine.drain()
    sent = 0
    while sent < 100:  # a producer that holds the interpreter lock never waits for the consumer
        if engine.put(topic="t", i=sent):
            sent += 1
        else:
            time.sleep(0.001)
    assert done.wait(10)
    engine.stop()
    assert not engine.running
    assert got == [(i, True) for i in range(100)]
    engine.put(topic="t", i=100)  # after stop the event stays queued
    time.sleep(0.01)
    assert engine.pending == 1
    engine.drain()
    assert got[-1] == (100, False)


def test_the_consumer_thread_keeps_its_thread_state_from_event_to_event(engine):
    import decimal

    local = threading.local()
    seen = []
    done = threading.Event()

    def handler(i, **kw):
        seen.append((getattr(local, "last", None), decimal.getcontext().prec))
        local.last = i
        decimal.getcontext().prec = 50
        if i == 2:
            done.set()

    engine.register_handler(topic="t", handler=handler)
    engine.start()
    for i in range(3):
        engine.put(topic="t", i=i)
    assert done.wait(10)
    engine.stop()
    assert seen == [(None, 28), (0, 50), (1, 50)]


def test_stop_from_a_handler_on_the_consumer_thread_is_refused():
    engine = c_engine.DorvikEx()
    errors = []
    done = threading.Event()

    def handler(**kw):
        try:
            engine.stop()
        except RuntimeError as e:
            errors.append(str(e))
        done.set()

    engine.register_handler(topic="t", handler=handler)
    engine.start()
    engine.put(topic="t")
    assert done.wait(10)
    engine.stop()
    assert errors == ["stop() cannot be called from the engine's own thread"]


STOP_FROM_SEVERAL_THREADS = """
import threading, time
from dorvik.capi import c_engine
engine = c_engine.Dorvik()
busy = threading.Event()
def handler(**kw):
    busy.set()
    time.sleep(0.3)  # the consumer thread is mid-dispatch while every stop() arrives
engine.register_handler(topic="t", handler=handler)
engine.put(topic="t")
engine.start()
busy.wait(10)
errors = []
def stop(call):
    try:
        call()
    except Exception as e:
        errors.append(repr(e))
calls = [engine.stop, engine.stop, engine.stop, c_engine._stop_all]
threads = [threading.Thread(target=stop, args=(call,)) for call in calls]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(errors, engine.running, engine.pending)
engine.put(topic="t")
engine.start()
engine.stop()
print(engine.running)
"""


def test_stop_called_from_several_threads_at_once_joins_once():
    # Run apart: a second join of the same consumer thread hangs the interpreter.
    out = subprocess.run([sys.executable, "-c", STOP_FROM_SEVERAL_THREADS], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[] False 0", "False"]


DRAIN_ON_A_DAEMON_THREAD_AT_EXIT = """
import os, threading, time
from dorvik.capi import c_engine
engine = c_engine.DorvikEx()
inside = threading.Event()
class Handler:
    def __call__(self, **kw):
        engine.unregister_handler(topic="t", handler=self)  # the dispatch holds the last reference
        inside.set()
        time.sleep(0.3)  # wakes while the interpreter finalises
    def __del__(self):
        os.write(1, b"freed on an abandoned thread\\n")
engine.register_handler(topic="t", handler=Handler())
engine.put(topic="t")
threading.Thread(target=engine.drain, daemon=True).start()
inside.wait(10)
"""


def test_a_daemon_thread_in_drain_at_exit_touches_nothing():
    # Run apart: the woken thread is ended by unwinding its stack, and the dispatch's clean-up then
    # freed objects without the interpreter lock while the interpreter finalised (SIGSEGV).
    out = exit_race.run_to_exit(DRAIN_ON_A_DAEMON_THREAD_AT_EXIT)
    assert (out.returncode, out.stdout) == (0, "exiting\n"), out.stderr


ENGINES_THAT_LIE_ABOUT_EQUALITY = """
import gc, itertools, threading, weakref
from dorvik.capi import c_engine
class Same(c_engine.Dorvik):  # every two compare equal
    def __hash__(self):
        return 1
    def __eq__(self, other):
        return isinstance(other, Same)
class Drifting(c_engine.Dorvik):  # a new hash at every call
    counter = itertools.count()
    def __hash__(self):
        return next(self.counter)
got = threading.Event()
a = Same()
a.register_handler(topic="t", handler=lambda **kw: got.set())
a.start()
b = Same()
b.start()
b.stop()  # must let go of b, not of a
ref = weakref.ref(a)
del a
gc.collect()
a = ref()
print(a is not None and a.running)
a.put(topic="t")
print(got.wait(10))
a.stop()
d = Drifting()
d.start()
d.stop()
ref = weakref.ref(d)
del d
gc.collect()
print(ref() is None)
"""


def test_running_engines_are_kept_by_identity_whatever_their_hash_and_equality():
    # Run apart: an engine freed while its consumer thread runs crashes or hangs the interpreter.
    out = subprocess.run([sys.executable, "-c", ENGINES_THAT_LIE_ABOUT_EQUALITY], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert (out.returncode, out.stdout.splitlines()) == (0, ["True", "True", "True"]), out.stderr


def test_queued_payloads_are_released_with_the_engine():
    engine = c_engine.DorvikEx(capacity=4)
    made, freed = probe.made(), probe.freed()
    probe.push(engine, Topic("t"))
    probe.push(engine, Topic("t"))
    del engine
    gc.collect()
    assert (probe.made() - made, probe.freed() - freed) == (2, 2)


@pytest.mark.parametrize("capacity", [0, -1, 2**32 + 1])
def test_capacity_bounds(capacity):
    with pytest.raises((ValueError, OverflowError)):
        c_engine.Dorvik(capacity=capacity)


def test_not_picklable():
    import pickle
    for obj in (c_engine.DorvikEx(), c_event.EventHook(Topic("t")), c_engine_ex.EventHookMap()):
        with pytest.raises(TypeError):
            pickle.dumps(obj)


def _fork_and_use(engine, got):
    """Forks; the child drains one event, then starts the engine and has it dispatch another (exit
    code 0 when both arrived). Returns the child's exit code."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if not engine.running and engine.put(topic="t", i=1) and engine.drain() == 1 and got == [1]:
                engine.start()
                engine.put(topic="t", i=2)
                for _ in range(1000):
                    if got == [1, 2]:
                        break
                    time.sleep(0.005)
                engine.stop()
                code = 0 if got == [1, 2] else 3
        finally:
            os._exit(code)
    # A child that hangs is a failure of its own, not a stuck run.
    deadline = time.monotonic() + 60
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung")
        time.sleep(0.01)
    return os.waitstatus_to_exitcode(done[1])


def test_a_forked_child_forgets_the_consumer_thread():
    engine = c_engine.DorvikEx()
    got = []
    engine.register_handler(topic="t", handler=lambda **kw: got.append(kw["i"]))
    engine.start()
    try:
        # Fork only once the consumer thread has started and gone back to waiting: a thread caught
        # starting may hold the C library's (or a sanitizer's) allocator lock, which no thread of the
        # child would ever release.
        engine.put(topic="t", i=0)
        for _ in range(1000):
            if got == [0] and engine.pending == 0:
                break
            time.sleep(0.005)
        assert got == [0]
        time.sleep(0.05)
        got.clear()
        # child: no consumer thread; events are dispatched on request
        assert _fork_and_use(engine, got) == 0
        assert engine.running
    finally:
        engine.stop()


@pytest.mark.parametrize("dispatch", ["drain", "run_once"])
def test_a_forked_child_forgets_another_threads_drain(dispatch):
    # Forked while another thread is inside drain()/run_once(): that thread does not exist in the
    # child, so its dispatch must not refuse the child's drain() and start() forever.
    engine = c_engine.DorvikEx()
    inside, release = threading.Event(), threading.Event()
    got = []
    engine.register_handler(topic="wait", handler=lambda **kw: (inside.set(), release.wait(10)))
    engine.register_handler(topic="t", handler=lambda i, **kw: got.append(i))
    engine.put(topic="wait")
    worker = threading.Thread(target=getattr(engine, dispatch))
    worker.start()
    try:
        assert inside.wait(10)
        assert _fork_and_use(engine, got) == 0
    finally:
        release.set()
        worker.join()
    # The parent's own dispatcher is unaffected: its drain ended normally.
    assert engine.pending == 0 and got == []


def test_handlers_may_put_and_drain_again(engine):
    got = []

    def chain(i, **kw):
        got.append(i)
        if i < 3:
            engine.put(topic="t", i=i + 1)
            if i == 1:
                engine.drain()  # a nested drain dispatches what is queued now

    engine.register_handler(topic="t", handler=chain)
    engine.put(topic="t", i=0)
    engine.drain()
    assert got == [0, 1, 2, 3]
    assert engine.pending == 0


def test_producer_threads_and_the_consumer_thread():
    engine = c_engine.DorvikEx(capacity=16)
    got = []
    engine.register_handler(topic="t.{n}", handler=lambda i, **kw: got.append(i))
    engine.start()

    def produce(n):
        for i in range(250):
            while not engine.put(topic=f"t.p{n}", i=(n, i)):
                time.sleep(0.0005)

    threads = [threading.Thread(target=produce, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for _ in range(2000):
        if len(got) == 1000:
            break
        time.sleep(0.005)
    engine.stop()
    assert sorted(got) == sorted((n, i) for n in range(4) for i in range(250))
    for n in range(4):  # each producer's events arrive in its order
        assert [i for m, i in got if m == n] == list(range(250))


# ---- interrupts and a second dispatcher -----------------------------------------------------------
class Stop(BaseException):
    """An interrupt of the program's own (not an Exception either)."""


class Token:
    pass


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, GeneratorExit, Stop])
@pytest.mark.parametrize("runner", ["drain", "run_once"])
def test_an_interrupt_in_a_handler_reaches_the_caller(engine, monkeypatch, runner, kind):
    interrupt = kind()
    reported, got = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))

    def stop(token, **kw):
        if not got:
            got.append("stop")
            raise interrupt

    engine.register_handler(topic="t", handler=stop)
    engine.register_handler(topic="t", handler=lambda token, **kw: got.append("same hook"))
    engine.register_handler(topic="{x}", handler=lambda token, **kw: got.append("other hook"))
    token = Token()
    held = weakref.ref(token)
    engine.put(topic="t", token=token)
    del token
    for _ in range(3):
        engine.put(topic="t", token=Token())
    with pytest.raises(type(interrupt)) as raised:
        getattr(engine, runner)()
    assert raised.value is interrupt and reported == []
    del raised
    interrupt.__traceback__ = None  # its frames hold the event's keywords
    assert got == ["stop"] and engine.pending == 3  # the rest of the event skipped, the others queued
    assert held() is None  # the interrupted event's payload was released
    assert engine.drain() == 3
    assert got == ["stop"] + ["same hook", "other hook"] * 3


@pytest.mark.parametrize("how", [KeyboardInterrupt, SystemExit, Stop, "SIGINT"])
@pytest.mark.parametrize("runner", ["drain", "run_once"])
def test_an_interrupt_while_a_pattern_part_is_matched_ends_the_dispatch(monkeypatch, runner, how):
    # The third event's pattern search meets the interrupt: that event reaches none of its hooks
    # (its exact one, a native watcher, neither), the events behind it stay queued, and the caller
    # gets the interrupt at once, as from a handler.
    engine = c_engine.DorvikEx(capacity=8)
    got, reported = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    exact = c_event.EventHook(Topic("t.x"), engine.hook_context)
    token = probe.attach(exact)  # runs no Python code
    probe.insert_hook(engine, exact)
    engine.register_handler(topic="t./x/", handler=lambda i, **kw: got.append(i))
    for i in range(6):
        engine.put(topic="t.x", i=i)
    calls = interrupt_compile(monkeypatch, how, at=3)

    def run():
        if runner == "drain":
            return engine.drain()
        while engine.run_once():
            pass

    raised, late = outcome(run)
    monkeypatch.undo()
    assert type(raised) is (KeyboardInterrupt if how == "SIGINT" else how) and late is None
    assert len(calls) == 3 and reported == []
    assert (got, probe.calls(token), engine.pending) == ([0, 1], 2, 3)
    assert engine.drain() == 3
    assert (got, probe.calls(token)) == ([0, 1, 3, 4, 5], 5)
    assert probe.remove_hook(engine, exact) and probe.detach(exact, token)


def test_an_ordinary_error_in_a_pattern_search_only_fails_that_match(monkeypatch):
    engine = c_engine.DorvikEx(capacity=8)
    got, reported = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))
    engine.register_handler(topic="t./x/", handler=lambda i, **kw: got.append(i))
    for i in range(3):
        engine.put(topic="t.x", i=i)
    interrupt_compile(monkeypatch, RuntimeError, at=2)
    assert engine.drain() == 3
    assert got == [0, 2] and reported == []


@pytest.mark.parametrize("nested_on, nested, result, reached", [
    ("same engine", "run_once", True, True),
    ("another engine", "run_once", True, True),
    ("another engine", "drain", 1, True),
    ("another engine", "put", False, False),  # refused by a full queue, with a warning
])
def test_a_call_from_a_finaliser_leaves_the_held_interrupt_to_its_dispatch(monkeypatch, nested_on, nested, result,
                                                                          reached):
    # A handler drops another one and raises: the dropped handler's finaliser calls the engine
    # while the interrupted dispatch cleans up. That call runs as any other; the interrupt stays
    # the outer dispatch's, which ends on it and raises it.
    engine = c_engine.DorvikEx(capacity=8)
    other = engine if nested_on == "same engine" else c_engine.DorvikEx(capacity=1)
    got, results, reported = [], [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))

    class Dropped:
        def __call__(self, **kw):
            got.append("dropped")

        def __del__(self):
            results.append(other.put(topic="o") if nested == "put" else getattr(other, nested)())

    dropped = [Dropped()]

    def stop(i, **kw):
        got.append(i)
        if i == 0:
            engine.unregister_handler(topic="t", handler=dropped.pop())  # the dispatch holds the last reference
            raise Stop()

    engine.register_handler(topic="t", handler=stop)
    engine.register_handler(topic="t", handler=dropped[0])
    engine.register_handler(topic="t", handler=lambda i, **kw: got.append("later"))
    other.register_handler(topic="o", handler=lambda **kw: got.append("nested"))
    engine.put(topic="t", i=0)
    other.put(topic="o")
    engine.put(topic="t", i=1)
    with pytest.raises(Stop):
        engine.drain()
    assert reported == [] and results == [result]
    assert got == [0, "nested"][:2 if reached else 1] and engine.pending == 1
    del got[:]
    assert engine.drain() == 1 and got == [1, "later"]


def test_sys_exit_in_a_handler_ends_the_drain_with_its_code(engine):
    engine.register_handler(topic="t", handler=lambda **kw: sys.exit(4))
    engine.put(topic="t")
    with pytest.raises(SystemExit) as raised:
        engine.drain()
    assert raised.value.code == 4


def test_ctrl_c_stops_a_drain_that_runs_only_native_watchers():
    # A simulated exchange on a handler-free engine: no Python code runs while the queue drains.
    # SIGINT arrives (through the default handler) once dispatch has begun; the drain stops at the
    # next event and leaves the rest queued.
    from varnel.backtest.c_fillforge import SimMatchEx
    from varnel.engine import c_topicdesk
    from sim_helpers import trade

    engine = c_engine.DorvikEx(capacity=40000)
    sim = SimMatchEx("AAA", dorvik=engine, seed=1)
    sim.register()
    record = trade(9.0)
    total = 40000
    for _ in range(total):
        engine.put(topic=c_topicdesk.TOPIC.push(record), market_data=record)

    def on_alarm(signum, frame):
        if engine.pending == total:  # not dispatching yet
            signal.setitimer(signal.ITIMER_REAL, 0.001)
        else:
            _thread.interrupt_main()

    old_int = signal.signal(signal.SIGINT, signal.default_int_handler)
    old_alarm = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        with pytest.raises(KeyboardInterrupt):
            engine.drain()
        left = engine.pending
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old_alarm)
        signal.signal(signal.SIGINT, old_int)
    assert 0 < left < total
    assert engine.drain() == left and sim.last_price == 9.0
    sim.unregister()


def test_an_interrupt_on_the_consumer_thread_is_raised_by_stop(engine):
    hit = threading.Event()
    got = []

    def handler(i, **kw):
        got.append(i)
        if i == 0:
            hit.set()
            raise SystemExit(7)

    engine.register_handler(topic="t", handler=handler)
    for i in range(4):
        engine.put(topic="t", i=i)
    engine.start()
    assert hit.wait(10)
    with pytest.raises(SystemExit) as raised:
        engine.stop()
    assert raised.value.code == 7
    assert got == [0] and engine.pending == 3 and not engine.running  # the thread stopped on it
    engine.stop()  # raised once
    assert engine.drain() == 3 and got == [0, 1, 2, 3]


def wait_until(condition):
    """Polls condition() for 10 s at most; its last result."""
    for _ in range(2000):
        if condition():
            return True
        time.sleep(0.005)
    return condition()


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, Stop])
def test_running_is_false_once_an_interrupt_has_ended_the_consumer_thread(engine, kind):
    # The error stays kept for stop(): until then the engine queues what is put and refuses to be
    # started or dispatched again, naming the error.
    got = []

    def handler(i, **kw):
        got.append(i)
        if i == 0:
            raise kind()

    engine.register_handler(topic="t", handler=handler)
    engine.put(topic="t", i=0)
    engine.start()
    assert wait_until(lambda: not engine.running)
    assert engine.put(topic="t", i=1) and engine.pending == 1
    refused = f"the engine's consumer thread stopped on {kind.__name__}; stop() raises it"
    for call in (engine.start, engine.drain, engine.run_once):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == refused
    with pytest.raises(kind):
        engine.stop()
    assert not engine.running and engine.drain() == 1 and got == [0, 1]


class Interrupt(BaseException):
    """Raised by the SIGUSR1 handler of the tests below."""


def stop_while_a_signal_arrives(engine, stopper, on_signal):
    """Calls stopper() with a SIGUSR1 (handled by on_signal) arriving while it waits; the error it raised."""
    old = signal.signal(signal.SIGUSR1, on_signal)
    timer = threading.Timer(0.05, _thread.interrupt_main, (signal.SIGUSR1,))
    try:
        timer.start()
        with pytest.raises(BaseException) as raised:
            stopper()
        return raised.value
    finally:
        timer.join()
        signal.signal(signal.SIGUSR1, old)


@pytest.mark.parametrize("stopper", ["stop", "_stop_all"])
@pytest.mark.parametrize("thread_ends_on", [None, SystemExit])
def test_a_signal_handlers_error_ends_the_wait_and_the_engine_stays_stopping(engine, stopper, thread_ends_on):
    # The error (a Ctrl-C's KeyboardInterrupt, here one of the program's own) reaches the caller at
    # once while a handler still runs; the thread ends when the handler returns and takes no further
    # event. Once it has ended, the next call that needs it gone joins it: stop() also raises what it
    # stopped on, and until then start() is refused; with nothing to raise, start() joins it itself.
    inside, release = threading.Event(), threading.Event()
    got = []

    def handler(i, **kw):
        got.append(i)
        if i == 0:
            inside.set()
            release.wait(10)
            if thread_ends_on:
                raise thread_ends_on(3)

    def on_signal(signum, frame):
        raise Interrupt()

    engine.register_handler(topic="t", handler=handler)
    for i in range(3):
        engine.put(topic="t", i=i)
    engine.start()
    assert inside.wait(10)
    raised = stop_while_a_signal_arrives(engine, engine.stop if stopper == "stop" else c_engine._stop_all,
                                         on_signal)
    assert type(raised) is Interrupt and engine.running and not release.is_set()
    release.set()
    assert wait_until(lambda: not engine.running)
    assert engine.pending == 2
    if thread_ends_on:
        with pytest.raises(RuntimeError, match="stopped on SystemExit; stop\\(\\) raises it"):
            engine.start()
        with pytest.raises(SystemExit) as stopped:
            engine.stop()
        assert stopped.value.code == 3
    engine.start()  # joins a thread that ended on nothing to raise, and starts anew
    assert wait_until(lambda: got == [0, 1, 2])
    engine.stop()


def test_a_signal_handler_may_stop_the_engine_while_stop_waits(engine):
    # The handler's own stop() waits in turn, joins the thread and raises what it stopped on, which
    # then ends the interrupted stop().
    inside, release = threading.Event(), threading.Event()
    seen = []

    def handler(**kw):
        inside.set()
        release.wait(10)
        raise SystemExit(3)

    def on_signal(signum, frame):
        seen.append(engine.running)
        release.set()
        engine.stop()

    engine.register_handler(topic="t", handler=handler)
    engine.put(topic="t")
    engine.put(topic="t")
    engine.start()
    assert inside.wait(10)
    raised = stop_while_a_signal_arrives(engine, engine.stop, on_signal)
    assert type(raised) is SystemExit and raised.code == 3 and seen == [True]
    assert not engine.running and engine.pending == 1
    engine.stop()
    engine.start()  # nothing kept: it starts again
    engine.stop()


CTRL_C_WHILE_A_HANDLER_RUNS = """
import atexit, os, select, signal, sys, threading, time, types
from dorvik.capi import c_engine
from varnel.base import c_memplan  # the process's shared-memory names, which must go at exit
where, handler_does = sys.argv[1:]
signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the test run started with
ctrl_c, woken = os.pipe()
os.set_blocking(woken, False)
signal.set_wakeup_fd(woken)  # the handler hears of the Ctrl-C through it

class SlowToFree:
    def __del__(self, sleep=time.sleep, write=os.write):
        sleep(1)  # lets go of the interpreter lock while the interpreter finalises
        write(1, b"freed\\n")

teardown = sys.modules["teardown"] = types.ModuleType("teardown")  # freed as the interpreter finalises
teardown.slow = SlowToFree()
del teardown
inside = threading.Event()
engine = c_engine.DorvikEx()

def handler(**kw):
    inside.set()
    if handler_does == "blocks":
        time.sleep(30)
    else:  # returns half a second after the Ctrl-C
        select.select([ctrl_c], [], [], 30)
        time.sleep(0.5)
        os.write(1, b"returned\\n")

engine.register_handler(topic="t", handler=handler)
engine.put(topic="t")
engine.start()
inside.wait(10)
if where == "exit":
    atexit.register(print, "waiting", flush=True)  # runs right before the engine's exit function
else:
    if where == "stop after another thread's":
        threading.Thread(target=engine.stop, daemon=True).start()
        time.sleep(0.1)
    print("waiting", flush=True)
    try:
        engine.stop()
    except KeyboardInterrupt:
        print("interrupted, running", engine.running, flush=True)
        raise
"""


def start_child(script, *args):
    """Runs script in a child interpreter, its standard output and error unbuffered pipes."""
    return subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            bufsize=0, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def next_line(stream, within):
    """The next line of an unbuffered pipe, or None when none came within `within` seconds."""
    ready, _, _ = select.select([stream], [], [], within)
    return stream.readline() if ready else None


@pytest.mark.parametrize("handler_does", ["blocks", "returns"])
@pytest.mark.parametrize("where", ["stop", "stop after another thread's", "exit"])
def test_ctrl_c_ends_the_wait_for_a_running_handler(where, handler_does):
    # Run apart, with a real SIGINT. stop() raises KeyboardInterrupt within the bound while the
    # handler runs, and the program then ends on it: its exit function waits for the thread again.
    # A Ctrl-C that ends that wait (or a wait at exit) ends the process with status 130 and the
    # KeyboardInterrupt on standard error, without finalising the interpreter: the thread, still in
    # its handler, must not run while the interpreter finalises (an object's finaliser lets go of
    # the interpreter lock there), which ends the process in std::terminate.
    child = start_child(CTRL_C_WHILE_A_HANDLER_RUNS, where, handler_does)
    try:
        assert next_line(child.stdout, 60) == b"waiting\n"
        time.sleep(0.2)  # well inside the wait
        child.send_signal(signal.SIGINT)
        if where != "exit":
            assert next_line(child.stdout, 1) == b"interrupted, running True\n"
            if handler_does == "blocks":
                time.sleep(0.2)
                child.send_signal(signal.SIGINT)  # while the exit function waits
        ends_on_ctrl_c = where == "exit" or handler_does == "blocks"
        out, err = child.communicate(timeout=1 if ends_on_ctrl_c else 60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    err = err.decode()
    assert "terminate" not in err and "Fatal" not in err, err
    # Standard error holds KeyboardInterrupts only: the one stop() raised (with its traceback), and
    # the one that ended the wait at exit.
    lines = [line for line in err.splitlines() if not line.startswith(("Traceback (most recent call last):", " "))]
    assert lines == ["KeyboardInterrupt"] * ((where != "exit") + ends_on_ctrl_c), err
    if ends_on_ctrl_c:
        assert (child.returncode, out) == (130, b"")
    else:  # the exit function waited for the handler to return, and the interpreter finalised
        assert (child.returncode, out) == (-signal.SIGINT, b"returned\nfreed\n")
    assert names_of(child.pid) == []


SIGNAL_HANDLER_ERROR_AT_EXIT = """
import atexit, signal, sys, threading, time
from dorvik.capi import c_engine
engine = c_engine.DorvikEx()
inside = threading.Event()

def handler(**kw):
    inside.set()
    time.sleep(30)

def on_signal(signum, frame):
    raise eval(sys.argv[1])

signal.signal(signal.SIGUSR1, on_signal)
engine.register_handler(topic="t", handler=handler)
engine.put(topic="t")
engine.start()
inside.wait(10)
atexit.register(print, "waiting", flush=True)  # runs right before the engine's exit function
"""


@pytest.mark.parametrize("error, status, last_line", [
    ("SystemExit(5)", 5, []),
    ("SystemExit(None)", 0, []),
    ("SystemExit('bye')", 1, [b"bye"]),
    ("ValueError('boom')", 1, [b"ValueError: boom"]),
])
def test_a_signal_handlers_error_that_ends_the_wait_at_exit_gives_its_exit_status(error, status, last_line):
    # As it would uncaught: a SystemExit gives its code (one that is no int written to standard
    # error), another error is reported with its traceback.
    child = start_child(SIGNAL_HANDLER_ERROR_AT_EXIT, error)
    try:
        assert next_line(child.stdout, 60) == b"waiting\n"
        time.sleep(0.2)
        child.send_signal(signal.SIGUSR1)
        out, err = child.communicate(timeout=1)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert (child.returncode, out) == (status, b"")
    assert err.splitlines()[-1:] == last_line, err

@pytest.mark.parametrize("runner", ["drain", "run_once"])
def test_start_while_a_drain_dispatches_is_refused(engine, runner):
    got, refused = [], []

    def handler(i, **kw):
        got.append(i)
        try:
            engine.start()
        except RuntimeError as e:
            refused.append(str(e))

    engine.register_handler(topic="t", handler=handler)
    for i in range(3):
        engine.put(topic="t", i=i)
    getattr(engine, runner)()
    assert not engine.running
    assert refused == ["the engine is dispatching in drain() or run_once(); start() it after that returns"] * len(got)
    engine.drain()
    assert got == [0, 1, 2]  # in queue order, by one dispatcher
    engine.start()  # once the call has returned it may start
    engine.stop()


@pytest.mark.parametrize("meanwhile", ["start", "drain on another thread"])
def test_run_once_counts_as_dispatching_while_it_runs_signal_handlers(engine, meanwhile):
    # A signal that arrives right before run_once() is handled while it takes its event: a second
    # dispatcher that its handler starts, or lets in by letting go of the interpreter lock, is
    # refused there as anywhere else in the call.
    got, outcome = [], []
    engine.register_handler(topic="t", handler=lambda i, **kw: got.append(i))
    for i in range(3):
        engine.put(topic="t", i=i)

    def attempt():
        try:
            outcome.append(engine.start() if meanwhile == "start" else engine.drain())
        except RuntimeError as e:
            outcome.append(str(e))

    def on_signal(signum, frame):
        if meanwhile == "start":
            attempt()
        else:
            thread = threading.Thread(target=attempt)
            thread.start()
            thread.join()

    old = signal.signal(signal.SIGUSR1, on_signal)
    try:
        # No Python code runs between the signal and the call, so its handler runs inside the call.
        result = list(map(operator.call, [functools.partial(_thread.interrupt_main, signal.SIGUSR1),
                                          engine.run_once]))[1]
    finally:
        signal.signal(signal.SIGUSR1, old)
    engine.stop()
    assert outcome == ["the engine is dispatching in drain() or run_once(); start() it after that returns"
                       if meanwhile == "start" else
                       "the engine is dispatching in drain() or run_once() on another thread; call it after that returns"]
    assert (result, got, engine.pending) == (True, [0], 2)


@pytest.mark.parametrize("runner", ["drain", "run_once"])
def test_a_drain_on_another_thread_while_one_dispatches_is_refused(engine, runner):
    # The first handler waits while another thread tries to dispatch the same queue: that thread is
    # refused, so the events still run one at a time in queue order.
    got, outcome = [], []
    inside, tried = threading.Event(), threading.Event()

    def handler(i, **kw):
        got.append(i)
        if i == 0:
            inside.set()
            assert tried.wait(10)

    def other():
        assert inside.wait(10)
        try:
            outcome.append(getattr(engine, runner)())
        except RuntimeError as e:
            outcome.append(str(e))
        tried.set()

    engine.register_handler(topic="t", handler=handler)
    for i in range(3):
        engine.put(topic="t", i=i)
    thread = threading.Thread(target=other)
    thread.start()
    assert engine.drain() == 3
    thread.join()
    assert outcome == ["the engine is dispatching in drain() or run_once() on another thread; call it after that returns"]
    assert got == [0, 1, 2]
    engine.put(topic="t", i=3)
    thread = threading.Thread(target=lambda: outcome.append(getattr(engine, runner)()))
    thread.start()
    thread.join()
    assert got == [0, 1, 2, 3]  # once the drain has returned, any thread may dispatch

