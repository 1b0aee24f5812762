"""ExchangeProfile: construction, binding, zones, activation with listeners and the log line."""
import copy
import datetime as dt
import gc
import logging
import math
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import warnings
import weakref

import pytest

from conftest import SESSION, SMALL_CALENDAR, _fixture_profile

LOG_NAME = "varnel.exchange_profile"


def test_not_constructible_from_python(sg):
    with pytest.raises(NotImplementedError, match="^ExchangeProfile should not be initialized from python interface.$"):
        sg.ExchangeProfile()
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 0 positional arguments \(1 given\)$"):
        sg.ExchangeProfile(1)

    class Venue(sg.ExchangeProfile):
        pass

    with pytest.raises(NotImplementedError, match="^Venue should not be initialized from python interface.$"):
        Venue()


def test_module_profiles(sg):
    assert sg.PROFILE.bound_instance is True
    assert sg.PROFILE_DEFAULT.bound_instance is False and sg.PROFILE_CN.bound_instance is False
    assert repr(sg.PROFILE_DEFAULT) == f"<ExchangeProfile>({sg.PROFILE_DEFAULT.profile_id})"
    cn = sg.PROFILE_CN
    assert (cn.session_start.hour, cn.session_start.minute) == (9, 30)
    assert (cn.session_end.hour, cn.session_end.minute) == (15, 0)
    assert cn.session_start_ts == 34200.0 and cn.session_end_ts == 54000.0
    assert cn.session_length_seconds == 14400.0 and cn.tz_offset_seconds == 28800.0
    assert len(cn.session_breaks) == 1 and isinstance(cn.session_breaks[0], sg.SessionBreak)
    assert isinstance(cn.open_call_auction, sg.CallAuction) and isinstance(cn.close_call_auction, sg.CallAuction)
    assert sg.PROFILE_DEFAULT.session_breaks == () and sg.PROFILE_DEFAULT.open_call_auction is None


def test_activation_rebinds_profile_and_logs_once(sg, restore_default_profile, caplog):
    caplog.set_level(logging.INFO, logger=LOG_NAME)
    old_id, profile = sg.PROFILE.profile_id, sg.PROFILE
    sg.PROFILE_CN.activate()
    assert sg.PROFILE is profile and sg.PROFILE.profile_id == sg.PROFILE_CN.profile_id
    assert sg.PROFILE.time_zone == sg.PROFILE_CN.time_zone
    assert sg.PROFILE.session_start_ts == sg.PROFILE_CN.session_start_ts
    switched = [r.getMessage() for r in caplog.records if r.name == LOG_NAME]
    assert switched == [f"Active ExchangeProfile switched: {old_id} -> {sg.PROFILE_CN.profile_id}"]
    sg.PROFILE_CN.activate()
    assert len([r for r in caplog.records if r.name == LOG_NAME]) == 1


def test_deactivate(sg, restore_default_profile):
    default_id, cn_id = sg.PROFILE_DEFAULT.profile_id, sg.PROFILE_CN.profile_id
    sg.PROFILE_DEFAULT.deactivate()
    assert sg.PROFILE.profile_id == default_id
    sg.PROFILE_CN.activate()
    other = _fixture_profile("T0-cal", tz_offset_seconds=0, calendar=SMALL_CALENDAR, **SESSION)
    other.deactivate()  # not active: nothing
    assert sg.PROFILE.profile_id == cn_id
    sg.PROFILE_CN.deactivate()
    assert sg.PROFILE.profile_id == default_id
    other.activate()
    sg.PROFILE_CN.deactivate()
    assert sg.PROFILE.profile_id == "T0-cal"


def test_methods_without_arguments_refuse_them(sg):
    with pytest.raises(TypeError, match=r"^activate\(\) takes exactly 0 positional arguments \(1 given\)$"):
        sg.PROFILE_DEFAULT.activate(1)
    with pytest.raises(TypeError, match=r"^deactivate\(\) takes exactly 0 positional arguments \(2 given\)$"):
        sg.PROFILE_DEFAULT.deactivate(1, 2)
    with pytest.raises(TypeError):
        sg.PROFILE_DEFAULT.activate(now=True)


def test_time_zone_from_the_record(sg, fx, machine_tz):
    machine_tz("UTC")
    plus8 = fx.make_profile("Z8", 34200, 54000, tz_offset_seconds=28800)
    assert plus8.time_zone.utcoffset(None) == dt.timedelta(hours=8)
    assert plus8.time_zone.tzname(None) == "Z8 Specific TimeZone"
    named = fx.make_profile("ZN", 34200, 54000, tz_offset_seconds=-18000, tz_name="America/New_York")
    assert named.time_zone.tzname(None) == "America/New_York"
    frac = fx.make_profile("ZF", 34200, 54000, tz_offset_seconds=19800.7)
    assert frac.time_zone.utcoffset(None) == dt.timedelta(seconds=19800)
    same = fx.make_profile("ZL", 34200, 54000, tz_offset_seconds=sg.local_utc_offset_seconds())
    assert same.time_zone is None


@pytest.mark.parametrize("offset", [math.nan, math.inf, 86400.0])
def test_unusable_zone_offset_is_a_value_error(fx, offset):
    with pytest.raises(ValueError):
        fx.make_profile(f"BAD{offset}", 34200, 54000, tz_offset_seconds=offset)


def test_calendar_cache_is_handed_out_as_a_copy(sg, use_profile):
    use_profile(offset=0)
    cache = sg.PROFILE.trade_calendar_cache
    assert cache.to_list() == SMALL_CALENDAR
    assert sg.PROFILE_DEFAULT.trade_calendar_cache.to_list() == SMALL_CALENDAR  # process-wide
    first = cache[0]
    use_profile(offset=28800, calendar=False)  # the switch frees the cache
    assert sg.PROFILE.trade_calendar_cache is None
    [sg.SessionDateRange(sg.SessionDate(2000, 1, 1), sg.SessionDate(2000, 1, 3)) for _ in range(100)]
    assert cache.to_list() == SMALL_CALENDAR and first.to_pydate() == SMALL_CALENDAR[0]


def test_timestamp_to_datetime(sg, use_profile):
    use_profile(offset=28800)
    x = sg.PROFILE.timestamp_to_datetime(1700000000.5)
    assert x.replace(tzinfo=None) == dt.datetime(2023, 11, 15, 6, 13, 20, 500000)
    assert x.utcoffset() == dt.timedelta(hours=8)
    with pytest.raises(ValueError, match=r"^unix_ts: nan out of range\.$"):
        sg.PROFILE.timestamp_to_datetime(math.nan)
    use_profile(offset=0)
    assert sg.PROFILE.timestamp_to_datetime(-3600) == dt.datetime(1969, 12, 31, 23, 0)


@pytest.mark.parametrize("active_offset, profile_id, offset, wall", [
    (0, "CN", 28800, dt.datetime(2023, 11, 15, 6, 13, 20, 500000)),
    (28800, "W5", -18000, dt.datetime(2023, 11, 14, 17, 13, 20, 500000)),
])
@pytest.mark.parametrize("native", [False, True])
def test_timestamp_to_datetime_of_a_profile_that_is_not_active(sg, fx, use_profile, active_offset, profile_id,
                                                                offset, wall, native):
    # The wall time follows the instance's own offset, like its tzinfo: the result names the instant.
    use_profile(offset=active_offset)
    p = sg.PROFILE_CN if profile_id == "CN" else fx.make_profile(profile_id, 34200, 54000, tz_offset_seconds=offset)
    u = 1700000000.5
    x = fx.slot_timestamp_to_datetime(p, u) if native else p.timestamp_to_datetime(u)
    assert x.replace(tzinfo=None) == wall
    assert x.utcoffset() == dt.timedelta(seconds=offset)
    assert x.timestamp() == u
    with pytest.raises(ValueError, match=r"^unix_ts: inf out of range\.$"):
        fx.slot_timestamp_to_datetime(p, math.inf) if native else p.timestamp_to_datetime(math.inf)


def test_bound_instances_follow_switches_and_remove_only_their_listener(sg, fx, restore_default_profile):
    a, b = fx.new_bound_instance(), fx.new_bound_instance()
    ids = fx.listener_ids()
    assert ids[-2:] == [fx.listener_id(a), fx.listener_id(b)]
    sg.PROFILE_CN.activate()
    assert a.profile_id == b.profile_id == sg.PROFILE.profile_id == sg.PROFILE_CN.profile_id
    del a
    gc.collect()
    assert fx.listener_ids() == ids[:-2] + ids[-1:]
    del b
    gc.collect()
    assert fx.listener_ids() == ids[:-2]


def test_listener_failure_is_unraisable_and_the_switch_goes_on(sg, restore_default_profile, monkeypatch):
    class Broken:
        def info(self, text):
            raise RuntimeError("logger down")

    seen = []
    monkeypatch.setattr(sg, "LOGGER", Broken())
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u))
    sg.PROFILE_CN.activate()
    assert sg.PROFILE.profile_id == sg.PROFILE_CN.profile_id
    assert len(seen) == 1 and isinstance(seen[0].exc_value, RuntimeError)
    assert seen[0].object == "varnel.exchange_profile.c_sessiongrid.ExchangeProfile.c_listener_adapter"


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_a_listener_is_raised_once_every_instance_switched(sg, fx, restore_default_profile,
                                                                          monkeypatch, kind):
    class Interrupted:
        calls = 0

        def info(self, text):
            Interrupted.calls += 1
            raise kind()

    seen = []
    a, b = fx.new_bound_instance(), fx.new_bound_instance()
    monkeypatch.setattr(sg, "LOGGER", Interrupted())
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u))
    with pytest.raises(kind):
        sg.PROFILE_CN.activate()
    assert a.profile_id == b.profile_id == sg.PROFILE.profile_id == sg.PROFILE_CN.profile_id
    assert seen == [] and Interrupted.calls == 1  # nothing more was logged after the interrupt
    with pytest.raises(kind):
        sg.PROFILE_CN.deactivate()
    assert a.profile_id == sg.PROFILE.profile_id == sg.PROFILE_DEFAULT.profile_id


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="the collector runs at allocations only before 3.12")
@pytest.mark.parametrize("nested", [lambda sg: sg.PROFILE_DEFAULT.activate(), lambda sg: sg.PROFILE_CN.deactivate()],
                         ids=["activate", "deactivate"])
def test_a_request_from_a_finaliser_leaves_the_held_interrupt_to_its_switch(sg, fx, cn_active, monkeypatch, nested):
    # The logger's first call raises SystemExit and leaves garbage with a finaliser, which the
    # collection set off by the next rebinding runs while the switch holds the interrupt. The
    # finaliser's request is deferred behind the switch, as any made during it; the interrupt stays
    # the switch's, which raises it.
    # Session breaks enough for the rebinding's tuple to be a new allocation (no free list reused).
    wide = fx.make_profile("WIDE_BREAKS", 9 * 3600, 15 * 3600, breaks=[(36000 + 120 * i, 36060 + 120 * i)
                                                                     for i in range(25)])
    a, b = fx.new_bound_instance(), fx.new_bound_instance()
    reported, seen = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))

    class Garbage:
        def __init__(self):
            self.me = self  # only a collection frees it

        def __del__(self):
            seen.append((sg.PROFILE.profile_id, b.profile_id))
            seen.append(nested(sg))

    class Logger:
        lines, armed = [], True

        @property
        def info(self):
            if not Logger.armed:
                return self.lines.append
            Logger.armed = False
            Garbage()
            gc.set_threshold(1)  # collect at the next allocation made with no error pending
            # Raised by native code: no frame of ours is unwound (which allocates) before it is held.
            return sys.exit

    monkeypatch.setattr(sg, "LOGGER", Logger())
    thresholds = gc.get_threshold()
    try:
        with pytest.raises(SystemExit, match="^Active ExchangeProfile switched: CN -> WIDE_BREAKS$"):
            wide.activate()
    finally:
        gc.set_threshold(*thresholds)
    assert seen == [("WIDE_BREAKS", "CN"), None]  # mid-switch: PROFILE rebound, `b` not yet
    assert reported == [] and Logger.lines == []  # nothing logged once the interrupt was held
    assert a.profile_id == b.profile_id == "DEFAULT"  # the deferred request, once the switch was complete
    del Garbage, a, b
    gc.collect()  # the finaliser's class, a cycle, held `b`: its listener goes with it


# ---- switches and other threads ------------------------------------------------------------------
# A switch logs through LOGGER; the loggers below stand in for a logging handler that releases the
# interpreter lock in the middle of a switch (writing, or waiting as here).

WAIT = 10  # seconds; only a broken build ever waits this long


class PausingLogger:
    """Holds the first switch logged on the thread `switcher` until `resume` is set."""

    def __init__(self, resume):
        self.switcher, self.resume, self.paused, self.lines = None, resume, threading.Event(), []

    def info(self, text):
        self.lines.append(text)
        if threading.get_ident() == self.switcher and not self.paused.is_set():
            self.paused.set()
            self.resume.wait(WAIT)


def active_state(sg):
    # PROFILE is rebound by a listener early in a switch; the CN calendar cache is filled only when
    # the switch completes.
    return sg.PROFILE.profile_id, sg.PROFILE.trade_calendar_cache is not None


def switch_to_cn_on_a_thread(sg, logger):
    def run():
        logger.switcher = threading.get_ident()
        sg.PROFILE_CN.activate()

    switcher = threading.Thread(target=run)
    switcher.start()
    assert logger.paused.wait(WAIT)
    return switcher


@pytest.mark.parametrize(
    "request_, expected",
    [
        (lambda sg: sg.PROFILE_DEFAULT.activate(), ("DEFAULT", False)),
        (lambda sg: sg.PROFILE_CN.activate(), ("CN", True)),  # the target of the running switch
        (lambda sg: sg.PROFILE_CN.deactivate(), ("DEFAULT", False)),
    ],
    ids=["other-profile", "same-profile", "deactivate"],
)
def test_a_request_from_another_thread_waits_for_the_running_switch(sg, restore_default_profile, monkeypatch,
                                                                    request_, expected):
    calling = threading.Event()
    logger = PausingLogger(resume=calling)  # the switch goes on once the other thread calls
    monkeypatch.setattr(sg, "LOGGER", logger)
    switcher = switch_to_cn_on_a_thread(sg, logger)
    seen = []

    def other():
        calling.set()
        request_(sg)
        seen.append(active_state(sg))

    caller = threading.Thread(target=other)
    caller.start()
    caller.join(WAIT)
    switcher.join(WAIT)
    assert not caller.is_alive() and not switcher.is_alive()
    assert seen == [expected] and active_state(sg) == expected


@pytest.mark.parametrize("where", ["switching-thread", "new-thread"])
def test_requests_made_inside_a_switch(sg, restore_default_profile, monkeypatch, where):
    # From a listener on the switching thread a request is deferred until the switch is complete;
    # a thread started by a listener waits for the switch to end, then switches.
    seen, threads = [], []

    def request():
        sg.PROFILE_DEFAULT.activate()
        seen.append(active_state(sg))

    class Requesting:
        lines = []

        def info(self, text):
            self.lines.append(text)
            if len(self.lines) == 1:
                if where == "new-thread":
                    threads.append(threading.Thread(target=request))
                    threads[0].start()
                else:
                    sg.PROFILE_DEFAULT.activate()

    monkeypatch.setattr(sg, "LOGGER", Requesting())
    sg.PROFILE_CN.activate()
    for t in threads:
        t.join(WAIT)
        assert not t.is_alive()
    assert seen == ([("DEFAULT", False)] if where == "new-thread" else [])
    assert active_state(sg) == ("DEFAULT", False)
    assert Requesting.lines == ["Active ExchangeProfile switched: DEFAULT -> CN",
                                "Active ExchangeProfile switched: CN -> DEFAULT"]


class CtrlC(BaseException):
    """What the SIGINT handler below raises (a KeyboardInterrupt would stop the whole test run if it
    arrived anywhere else)."""


def test_ctrl_c_reaches_a_thread_waiting_for_another_threads_switch(sg, restore_default_profile, monkeypatch):
    assert threading.current_thread() is threading.main_thread()  # signals reach only this thread
    resume, calling, armed = threading.Event(), threading.Event(), threading.Event()
    logger = PausingLogger(resume)
    monkeypatch.setattr(sg, "LOGGER", logger)
    switcher = switch_to_cn_on_a_thread(sg, logger)
    main = threading.get_ident()

    def on_sigint(signum, frame):
        if armed.is_set():
            raise CtrlC()

    def interrupt():
        # Runs once the main thread has let go of the interpreter lock: inside activate(), waiting.
        calling.wait(WAIT)
        signal.pthread_kill(main, signal.SIGINT)

    killer = threading.Thread(target=interrupt)
    previous = signal.signal(signal.SIGINT, on_sigint)
    try:
        killer.start()
        armed.set()
        with pytest.raises(CtrlC):
            try:
                calling.set()
                sg.PROFILE_DEFAULT.activate()
            finally:
                armed.clear()
    finally:
        resume.set()
        killer.join(WAIT)
        switcher.join(WAIT)
        signal.signal(signal.SIGINT, previous)
    assert not switcher.is_alive()
    assert active_state(sg) == ("CN", True)  # the interrupted request did not switch


def test_a_child_forked_during_another_threads_switch_can_switch(sg, restore_default_profile, monkeypatch):
    # The child has no switching thread: its first request runs the interrupted switch again, then
    # its own.
    resume = threading.Event()
    logger = PausingLogger(resume)
    monkeypatch.setattr(sg, "LOGGER", logger)
    switcher = switch_to_cn_on_a_thread(sg, logger)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside running threads
            pid = os.fork()
        if pid == 0:
            code = 3
            try:
                signal.alarm(WAIT)
                sg.PROFILE_DEFAULT.activate()
                code = 1
                if active_state(sg) == ("DEFAULT", False):
                    sg.PROFILE_CN.activate()
                    code = 0 if active_state(sg) == ("CN", True) else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
    finally:
        resume.set()
        switcher.join(WAIT)
    assert os.waitstatus_to_exitcode(status) == 0
    assert not switcher.is_alive() and active_state(sg) == ("CN", True)


def test_unbound_instance_fails_cleanly(sg, restore_default_profile):
    class Venue(sg.ExchangeProfile):
        pass

    p = sg.ExchangeProfile.__new__(Venue)
    assert repr(p) == "<Venue>(None)" and p.bound_instance is False and p.profile_id is None
    active = sg.PROFILE.profile_id
    for op in (lambda x: x.activate(), lambda x: x.deactivate(), lambda x: x.session_start_ts,
               lambda x: x.tz_offset_seconds, lambda x: x.range_break, lambda x: x.is_market_session(0.0),
               lambda x: x.is_auction_session(0.0), lambda x: x.resolve_session_phase(dt.time(10)),
               lambda x: x.trade_calendar(dt.date(2024, 1, 2), dt.date(2024, 1, 3)),
               lambda x: x.trading_time_between(dt.datetime(2024, 1, 2, 10), dt.datetime(2024, 1, 2, 11))):
        with pytest.raises(ValueError, match="object has no record"):
            op(p)
    assert sg.PROFILE.profile_id == active


def test_a_subclass_instance_that_refers_to_itself_is_collected(sg):
    class Venue(sg.ExchangeProfile):
        pass

    before = sys.getrefcount(Venue)
    p = sg.ExchangeProfile.__new__(Venue)
    p.me = p
    gone = weakref.ref(p)
    del p
    gc.collect()
    assert gone() is None and gc.garbage == [] and sys.getrefcount(Venue) == before


def test_not_picklable(sg):
    with pytest.raises(TypeError):
        pickle.dumps(sg.PROFILE_CN)
    with pytest.raises(TypeError):
        copy.copy(sg.PROFILE)


def test_listener_node_allocation_failure_is_a_memory_error(fx):
    # Run in a child interpreter with a calloc shim preloaded that fails the node's allocation.
    here = os.path.dirname(os.path.abspath(__file__))
    shim = os.path.join(here, "libcalloc_shim.so")
    code = textwrap.dedent(
        f"""
        import ctypes, gc
        import _sessiongrid_fixtures as fx
        before = fx.listener_ids()
        ctypes.CDLL({shim!r}).calloc_fail_next(fx.listener_node_size())
        try:
            fx.new_bound_instance()
        except MemoryError as e:
            print("MemoryError:", e)
        gc.collect()
        print(fx.listener_ids() == before)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=shim)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=here)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == [
        "MemoryError: Failed to allocate the activation listener of ExchangeProfile", "True"]
