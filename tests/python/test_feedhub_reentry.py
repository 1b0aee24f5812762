"""The market engine under callers that re-enter it, drop what it works on, or keep what it hands
out: views kept past their record's owner, logging handlers that feed the service, monitors that
switch managers or free themselves, destruction and garbage collection."""
import contextlib
import gc
import logging
import sys

import pytest

import feedhub_samples as S
from conftest import churn
from feedhub_samples import Recorder, entries
from varnel.engine import c_feedhub as fh


@pytest.fixture
def svc():
    return fh.MarketDataService()


class Handler(logging.Handler):
    def __init__(self, action):
        super().__init__(logging.INFO)
        self.action = action

    def emit(self, record):
        self.action(record.getMessage())


@pytest.fixture
def on_log():
    """Installs a handler on the package logger that runs `action(message)` for each record."""
    logger = logging.getLogger("varnel.engine")
    installed = []
    old_level = logger.level

    def install(action):
        h = Handler(action)
        logger.addHandler(h)
        installed.append(h)

    logger.setLevel(logging.INFO)
    yield install
    for h in installed:
        logger.removeHandler(h)
    logger.setLevel(old_level)


def reuse_freed_records(make):
    """Frees garbage, then makes records of the same kind with other contents, so that a freed
    record's memory is handed out again (and a view still reading it would show other values)."""
    churn()
    return [make() for _ in range(64)]


# ---- views handed to monitors --------------------------------------------------------------------
@pytest.mark.parametrize("feed", ["on_market_data", "__call__"])
def test_kept_view_outlives_the_record_owner(svc, feed):
    r = Recorder()
    svc.add_monitor(r)
    md = S.tick("K", last=12.5)
    getattr(svc, feed)(md)
    (view,) = r.seen
    expected = md.to_bytes()
    del md
    reused = reuse_freed_records(lambda: S.tick("Z", 99.5))
    assert view.to_bytes() == expected and view.last_price == 12.5 and view.ticker == "K"
    assert view.owner and reused  # detached onto its own copy


def test_session_values_taken_during_the_feed_outlive_the_record(svc):
    # A monitor that keeps md.session_time (not md itself) must not be left pointing into the
    # caller's record once the feed is over and that record is freed and reused.
    kept = {}

    def keep(_, md):
        kept["time"], kept["date"], kept["dt"] = md.session_time, md.session_date, md.session_datetime

    svc.add_monitor(Recorder(on_call=keep))
    md = S.tick("K", last=12.5)
    expected = (str(md.session_time), str(md.session_date), str(md.session_datetime))
    svc.on_market_data(md)
    del md
    reused = reuse_freed_records(lambda: S.tick("Z", 99.5, ts=S.TS + 5000.0))
    assert (str(kept["time"]), str(kept["date"]), str(kept["dt"])) == expected and reused


def test_kept_internal_data_view(svc):
    r = Recorder()
    svc.add_monitor(r)
    d = S.internal(code=99)
    svc.on_internal_data(d)
    del d
    reused = reuse_freed_records(lambda: S.internal("Z", 5))
    assert r.seen[0].code == 99 and r.seen[0].owner and reused


def test_view_kept_only_during_the_feed_is_not_copied(svc):
    owners = []
    svc.add_monitor(Recorder(on_call=lambda s, md: (owners.append(md.owner), s.seen.clear())))
    svc.on_market_data(S.transaction())
    assert owners == [False]


def test_view_kept_by_a_failing_monitor(svc):
    def boom(s, md):
        raise RuntimeError("kept in the traceback")

    r = Recorder(on_call=boom)
    svc.add_monitor(r)
    md = S.bar(close=7.0)
    with pytest.raises(RuntimeError):
        svc.on_market_data(md)
    del md
    reused = reuse_freed_records(lambda: S.bar("Z", 99.5))
    assert r.seen[0].close_price == 7.0 and reused


# ---- registration and logging --------------------------------------------------------------------
def test_log_handler_feeding_a_second_new_ticker(svc, on_log):
    def feed_other(message):
        if "[A]" in message:
            svc.on_market_data(S.transaction("B", price=2.0))

    on_log(feed_other)
    svc.on_market_data(S.transaction("A", price=1.0))
    assert svc.subscriptions == {"A": 0, "B": 1}
    assert [(e["ticker"], e["market_price"]) for e in entries(svc)] == [("A", 1.0), ("B", 2.0)]
    assert svc.get_market_price("A") == 1.0 and svc.get_market_price("B") == 2.0


def test_failing_log_keeps_the_table_consistent(svc, monkeypatch):
    class Down:
        def info(self, text):
            raise OSError("log sink down")

    monkeypatch.setattr(fh, "LOGGER", Down())  # looked up at each use
    r = Recorder()
    svc.add_monitor(r)
    with pytest.raises(OSError, match="log sink down"):
        svc.on_market_data(S.transaction("A", price=4.0))
    assert svc.subscriptions == {"A": 0} and len(svc) == 1 and svc.get_market_price("A") == 4.0
    assert r.seen == [] and S.is_nan(svc.timestamp)
    svc.on_market_data(S.transaction("A", price=5.0))
    assert entries(svc)[0]["update_count"] == 2 and len(r.seen) == 1


# ---- monitors that re-enter ------------------------------------------------------------------------
def test_monitor_that_feeds_the_service(svc):
    def nested(s, md):
        if md.ticker == "A":
            svc.on_market_data(S.transaction("N", price=3.0))

    r = Recorder(on_call=nested)
    svc.add_monitor(r)
    svc.on_market_data(S.transaction("A"))
    assert [m.ticker for m in r.seen] == ["A", "N"] and svc.get_market_price("N") == 3.0


def test_monitor_that_removes_itself_through_the_service(svc):
    me = Recorder(on_call=lambda s, md: svc.pop_monitor(s))
    svc.add_monitor(me)
    svc.add_monitor(Recorder("other"))
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        svc.on_market_data(S.transaction())
    assert me.monitor_id not in svc.monitor and me.monitor_id not in svc.monitor_manager


def test_monitor_that_switches_the_manager(svc):
    new = fh.MonitorManager()
    switcher = Recorder("s", on_call=lambda s, md: svc.set_manager(new))
    svc.add_monitor(switcher)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        svc.on_market_data(S.transaction())
    assert svc.monitor_manager is new and list(new.monitor) == [switcher.monitor_id]
    switcher.on_call = None
    svc.on_market_data(S.transaction())
    assert len(switcher.seen) == 2


def test_monitor_that_replaces_and_drops_itself(svc):
    replacement = Recorder("new", "id")

    def replace(s, md):
        svc.monitor_manager.monitor["id"] = replacement
        svc.monitor["id"] = replacement

    svc.add_monitor(Recorder("old", "id", on_call=replace))
    svc.on_market_data(S.transaction())  # the running monitor lost its last reference
    churn()
    svc.on_market_data(S.transaction())
    assert len(replacement.seen) == 1


def test_monitor_that_drops_the_service(svc):
    holder = [svc]
    r = Recorder(on_call=lambda s, md: holder.clear())
    svc.add_monitor(r)
    service = holder[0]
    del svc
    service.on_market_data(S.transaction())  # the caller's reference is the only one left
    assert len(r.seen) == 1


def test_monitor_ids_whose_comparison_runs_python():
    mgr = fh.MonitorManager()

    class Id:
        armed = False

        def __hash__(self):
            return 1

        def __eq__(self, other):
            if Id.armed:
                mgr.clear()
            return self is other

    a, b = Recorder("a"), Recorder("b")
    a.monitor_id, b.monitor_id = Id(), Id()
    mgr.add_monitor(a)
    mgr.add_monitor(b)
    Id.armed = True
    assert mgr.feed_monitor(b.monitor_id, None) is None  # the lookup emptied the registry
    assert mgr.monitor == {} and a.seen == b.seen == []


# ---- destruction and garbage collection ----------------------------------------------------------
def test_destruction_runs_the_clear_override():
    calls = []

    class Skipping(fh.MarketDataService):
        def clear(self):
            calls.append("clear")  # never reaches the base: the table is freed natively

    s = Skipping()
    s.on_market_data(S.transaction("A"))
    del s
    gc.collect()
    assert calls == ["clear"]


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
def test_failing_clear_at_destruction(monkeypatch, error):
    # Nobody calls a finaliser: an ordinary error goes to sys.unraisablehook, an interrupt surfaces
    # at the main thread's next check instead.
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))

    class Failing(fh.MarketDataService):
        def clear(self):
            raise error("cannot clear")

    def drop():
        s = Failing()
        s.on_market_data(S.transaction("A"))

    interrupt = not issubclass(error, Exception)
    with pytest.raises(error, match="cannot clear") if interrupt else contextlib.nullcontext():
        drop()
        for _ in range(3):  # the next checks
            pass
    assert seen == ([] if interrupt else [error])


def test_cycles_through_monitors_are_collected():
    freed = []

    class Back(Recorder):
        def __del__(self):
            freed.append(self.name)

    svc = fh.MarketDataService()
    mon = Back("back")
    mon.service = svc
    svc.add_monitor(mon)
    mgr = fh.MonitorManager()
    loop = Back("loop")
    loop.manager = mgr
    mgr.add_monitor(loop)
    del svc, mon, mgr, loop
    gc.collect()
    assert sorted(freed) == ["back", "loop"]
