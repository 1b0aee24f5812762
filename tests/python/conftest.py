import datetime as _dt
import gc
import os
import signal
import sys
import threading
import time as _time
import warnings

import pytest

# The test-only probe modules are built into this folder.
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


# ---- exchange profiles: the module, the active profile, fixture profiles --------------------------

@pytest.fixture(scope="session")
def sg():
    """The exchange-profile module."""
    from varnel.exchange_profile import c_sessiongrid

    return c_sessiongrid


@pytest.fixture
def active_offset(sg):
    """Zone offset (seconds) of the active profile: local midnight of 1970-01-01 is -offset."""
    return -sg.SessionDate(1970, 1, 1).timestamp()


@pytest.fixture
def restore_default_profile(sg):
    """Puts the default profile back after a test that switches the active profile."""
    yield
    sg.PROFILE_DEFAULT.activate()


@pytest.fixture
def cn_active(sg, restore_default_profile):
    """The CN profile (09:30-15:00, break 11:30-13:00, auctions, UTC+8) active for one test."""
    sg.PROFILE_CN.activate()
    return sg.PROFILE_CN


HOUR = 3600.0
# A session 09:30-15:00 with a break 11:30-13:00 (14400 trading seconds), an open auction
# 09:15-09:25 and a close auction 14:57-15:00, and the small calendar 2024-01-02/03/05.
SESSION = dict(
    session_start=9.5 * HOUR,
    session_end=15 * HOUR,
    breaks=[(11.5 * HOUR, 13 * HOUR)],
    open_auction=(9.25 * HOUR, 9.25 * HOUR, 9 * HOUR + 1500, 0, 0, 0, 0, 9 * HOUR + 1500, 9.5 * HOUR),
    close_auction=(14 * HOUR + 3420, 14 * HOUR + 3420, 15 * HOUR, 0, 0, 0, 0, 15 * HOUR, 15 * HOUR),
)
SMALL_CALENDAR = [_dt.date(2024, 1, 2), _dt.date(2024, 1, 3), _dt.date(2024, 1, 5)]


def _fixture_profile(profile_id, **kwargs):
    """A c_tidewell run-time profile wrapped as an ExchangeProfile (made once per id)."""
    import _sessiongrid_fixtures as fx

    return fx.make_profile(profile_id, **kwargs)


@pytest.fixture
def fx():
    import _sessiongrid_fixtures

    return _sessiongrid_fixtures


@pytest.fixture
def machine_tz(monkeypatch):
    """Sets the machine's zone for one test: machine_tz("UTC"), machine_tz("Asia/Shanghai")."""

    def set_zone(name):
        monkeypatch.setenv("TZ", name)
        _time.tzset()

    yield set_zone
    monkeypatch.undo()
    _time.tzset()


@pytest.fixture
def use_profile(restore_default_profile, machine_tz):
    """Activates a fixture profile on a machine at UTC; the default comes back afterwards.

    use_profile(offset=0 | 28800, calendar=True | False | "empty")
    """

    def activate(offset=0, calendar=True):
        machine_tz("UTC")
        cal = {True: SMALL_CALENDAR, False: None, "empty": []}[calendar]
        name = f"T{int(offset)}-{'cal' if calendar is True else 'nocal' if calendar is False else 'empty'}"
        profile = _fixture_profile(name, tz_offset_seconds=offset, calendar=cal, **SESSION)
        profile.activate()
        return profile

    return activate


# ---- memory ---------------------------------------------------------------------------------------
def churn():
    """Collects garbage and reuses freed memory, so a view that reads a freed record shows it."""
    gc.collect()
    return [bytearray(range(48)) for _ in range(2000)]


# ---- threads --------------------------------------------------------------------------------------
@pytest.fixture
def short_switch_interval():
    """The interpreter switches threads every microsecond for one test: at almost every point where
    Python code runs."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


@pytest.fixture
def ctrl_c():
    """ctrl_c(call, error=KeyboardInterrupt, after=0.1): runs call() on the main thread while a real
    SIGINT is sent to it `after` seconds in, whose handler raises `error` while the call runs (a
    KeyboardInterrupt anywhere else would stop the whole test run); fails unless the call raises it."""

    def run(call, error=KeyboardInterrupt, after=0.1):
        assert threading.current_thread() is threading.main_thread()  # signals reach only this thread
        armed, main = threading.Event(), threading.get_ident()

        def on_sigint(signum, frame):
            if armed.is_set():
                raise error()

        previous = signal.signal(signal.SIGINT, on_sigint)
        sender = threading.Timer(after, signal.pthread_kill, (main, signal.SIGINT))
        try:
            armed.set()
            sender.start()
            with pytest.raises(error):
                try:
                    call()
                finally:
                    armed.clear()
        finally:
            sender.join(10)
            signal.signal(signal.SIGINT, previous)

    return run


@pytest.fixture
def in_child():
    """in_child(body): the exit code of a child made by fork() (beside running threads, if any) that
    runs body(), whose result is its exit code: 3 when body raises; the child is ended by SIGALRM
    after 10 s (a hang)."""

    def run(body):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside running threads
            pid = os.fork()
        if pid == 0:
            code = 3
            try:
                signal.alarm(10)
                code = body()
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)

    return run
