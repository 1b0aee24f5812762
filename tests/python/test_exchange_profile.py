"""ExchangeProfile: construction, binding, zones, activation with listeners and the log line."""
import copy
import datetime as dt
import gc
import logging
import math
import os
import pickle
import subprocess
import sys
import textwrap
import threading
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


def test_the_log_line_is_written_once_the_switch_is_complete(sg, restore_default_profile, monkeypatch):
    class Logger:
        seen = []

        def info(self, text):
            # The active record (its offset), PROFILE and the calendar cache that the switch fills last.
            Logger.seen.append((text, sg.PROFILE.profile_id, -sg.SessionDate(1970, 1, 1).timestamp(),
                                sg.PROFILE.trade_calendar_cache is not None))

    monkeypatch.setattr(sg, "LOGGER", Logger())
    sg.PROFILE_CN.activate()
    sg.PROFILE_CN.deactivate()
    assert Logger.seen == [
        ("Active ExchangeProfile switched: DEFAULT -> CN", "CN", sg.PROFILE_CN.tz_offset_seconds, True),
        ("Active ExchangeProfile switched: CN -> DEFAULT", "DEFAULT", sg.PROFILE_DEFAULT.tz_offset_seconds, False),
    ]


@pytest.fixture
def bad_zone(fx):
    """A profile whose offset datetime.timezone refuses (25 hours): binding to it fails."""
    p = fx.make_profile("BAD_ZONE", 9 * 3600, 15 * 3600)
    fx.set_record_offset(p, 25 * 3600.0)
    return p


def test_a_binding_error_is_reported_once_the_switch_is_complete(sg, restore_default_profile, monkeypatch,
                                                                 bad_zone):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda u: seen.append((type(u.exc_value), u.object, -sg.SessionDate(1970, 1, 1).timestamp())))
    bad_zone.activate()
    assert seen == [(ValueError, "varnel.exchange_profile.c_sessiongrid.ExchangeProfile.c_listener_adapter",
                     25 * 3600.0)]
    assert sg.PROFILE.profile_id == "BAD_ZONE"  # re-bound up to the zone
    sg.PROFILE_DEFAULT.activate()
    assert sg.PROFILE.profile_id == "DEFAULT" and sg.PROFILE.time_zone == sg.PROFILE_DEFAULT.time_zone


@pytest.mark.parametrize("nested", [lambda sg, bad: sg.PROFILE_DEFAULT.activate(), lambda sg, bad: bad.deactivate()],
                         ids=["activate", "deactivate"])
def test_a_request_made_while_an_interrupt_is_held_leaves_it_to_the_outer_call(sg, fx, cn_active, monkeypatch,
                                                                               bad_zone, nested):
    # The logger, on its first line, switches to a profile that no instance can be bound to, then
    # raises SystemExit: the outer call holds it, writes no more lines, but reports the three binding
    # errors, and the unraisable hook makes a request of its own. That request switches at once; the
    # interrupt stays the outer call's, which raises it.
    a, b = fx.new_bound_instance(), fx.new_bound_instance()
    reported, requested = [], []

    def hook(u):
        reported.append(type(u.exc_value))
        if not requested:
            requested.append(nested(sg, bad_zone))

    class Logger:
        lines = []

        def info(self, text):
            Logger.lines.append(text)
            if len(Logger.lines) == 1:
                bad_zone.activate()
                raise SystemExit(text)

    monkeypatch.setattr(sys, "unraisablehook", hook)
    monkeypatch.setattr(sg, "LOGGER", Logger())
    with pytest.raises(SystemExit, match="^Active ExchangeProfile switched: CN -> DEFAULT$"):
        sg.PROFILE_CN.deactivate()
    assert Logger.lines == ["Active ExchangeProfile switched: CN -> DEFAULT"]  # nothing after the interrupt
    assert reported == [ValueError] * 3 and requested == [None]
    assert a.profile_id == b.profile_id == sg.PROFILE.profile_id == "DEFAULT"


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="the collector runs at allocations only before 3.12")
def test_a_collection_due_when_a_switch_begins_runs_once_it_is_complete(sg, fx, restore_default_profile):
    # A cycle with a finaliser is garbage and the collector is due at the next allocation, which the
    # re-binding of PROFILE makes: the finaliser must not find the switch half done.
    b = fx.new_bound_instance()  # re-bound after PROFILE
    seen = []

    class Garbage:
        def __init__(self):
            self.me = self  # only a collection frees it

        def __del__(self):
            seen.append((sg.PROFILE.profile_id, b.profile_id, sg.unix_to_datetime(0.0).utcoffset()))

    thresholds = gc.get_threshold()
    Garbage()
    gc.set_threshold(1)
    try:
        sg.PROFILE_CN.activate()
    finally:
        gc.set_threshold(*thresholds)
    gc.collect()
    assert seen == [("CN", "CN", dt.timedelta(hours=8))]
    del Garbage, b
    gc.collect()  # the finaliser's class, a cycle, held `b`: its listener goes with it


@pytest.mark.parametrize("where", ["same-thread", "new-thread"])
def test_requests_made_by_a_log_handler(sg, restore_default_profile, monkeypatch, where):
    # A handler runs once the switch is complete: a request it makes, on its thread or another,
    # switches at once, and its line follows the one being written.
    seen, threads = [], []

    def request():
        sg.PROFILE_DEFAULT.activate()
        seen.append((sg.PROFILE.profile_id, sg.PROFILE.trade_calendar_cache is not None))

    class Requesting:
        lines = []

        def info(self, text):
            self.lines.append(text)
            if len(self.lines) == 1:
                threads.append(threading.Thread(target=request))
                if where == "new-thread":
                    threads[0].start()
                else:
                    threads[0].run()

    monkeypatch.setattr(sg, "LOGGER", Requesting())
    sg.PROFILE_CN.activate()
    for t in threads:
        if where == "new-thread":
            t.join(10)
            assert not t.is_alive()
    assert seen == [("DEFAULT", False)]
    assert Requesting.lines == ["Active ExchangeProfile switched: DEFAULT -> CN",
                                "Active ExchangeProfile switched: CN -> DEFAULT"]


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
