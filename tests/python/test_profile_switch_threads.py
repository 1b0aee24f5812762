"""Profile switches and other threads: a conversion never sees half a switch, a request is not held
up by another thread's switches, and a child forked at any moment of them finishes its own."""
import contextlib
import datetime as dt
import logging
import os
import subprocess
import sys
import threading
import time

import pytest

LOG_NAME = "varnel.exchange_profile"
WAIT = 10  # seconds; only a broken build ever waits this long
HERE = os.path.dirname(os.path.abspath(__file__))

# 2024-01-02 05:30 UTC is 13:30 in Shanghai, in the afternoon session of a trading day.
U = dt.datetime(2024, 1, 2, 5, 30, tzinfo=dt.timezone.utc).timestamp()


@contextlib.contextmanager
def handling(handler):
    """Lines of the exchange-profile logger go to `handler` too."""
    logger = logging.getLogger(LOG_NAME)
    level = logger.level
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
        handler.close()


@pytest.fixture
def writing_handler(tmp_path):
    """Writes every line of the exchange-profile logger to a file, flushed at once: each write lets
    other threads run."""
    with handling(logging.FileHandler(tmp_path / "switches.log")):
        yield


def active_state(sg):
    # PROFILE is re-bound early in a switch; the CN calendar cache is filled only at its end.
    return sg.PROFILE.profile_id, sg.PROFILE.trade_calendar_cache is not None


def run_threads(threads):
    for t in threads:
        t.start()
    return threads


def join_all(threads):
    for t in threads:
        t.join(WAIT)
    assert not any(t.is_alive() for t in threads)


# ---- conversions made during switches -------------------------------------------------------------

def conversions(sg):
    """Conversions that read the active record and PROFILE in one call."""

    def wall_clock_and_offset():
        x = sg.unix_to_datetime(U)
        return x.replace(tzinfo=None), x.utcoffset()

    return {"unix_to_datetime": wall_clock_and_offset, "is_market_session": lambda: sg.PROFILE.is_market_session(U)}


@pytest.mark.parametrize("logging_", ["writing-handler", "default-level"])
def test_conversions_on_other_threads_see_the_old_profile_or_the_new(sg, restore_default_profile,
                                                                     short_switch_interval, request, logging_):
    if logging_ == "writing-handler":
        request.getfixturevalue("writing_handler")
    if sg.PROFILE_DEFAULT.tz_offset_seconds == sg.PROFILE_CN.tz_offset_seconds:
        pytest.skip("the machine's zone is the CN profile's: a mixed result would look like a valid one")
    checks = conversions(sg)
    valid = {name: set() for name in checks}
    for profile in (sg.PROFILE_CN, sg.PROFILE_DEFAULT):
        profile.activate()
        for name, convert in checks.items():
            valid[name].add(convert())
    # 05:30 naive, 13:30 at +08:00; both profiles are in session (mixed: the CN session at 05:30).
    assert len(valid["unix_to_datetime"]) == 2 and valid["is_market_session"] == {True}

    stop = threading.Event()
    mixed, switches, converted = [], [0], [0]

    def switch():
        while not stop.is_set():
            sg.PROFILE_CN.activate()
            sg.PROFILE_DEFAULT.activate()
            switches[0] += 2

    def convert():
        while not stop.is_set():
            for name, f in checks.items():
                if (v := f()) not in valid[name]:
                    mixed.append((name, v))
                    stop.set()
            converted[0] += 1

    threads = run_threads([threading.Thread(target=switch) for _ in range(2)] +
                          [threading.Thread(target=convert) for _ in range(2)])
    stop.wait(1.5)
    stop.set()
    join_all(threads)
    assert mixed == []
    assert switches[0] >= 100 and converted[0] >= 100  # the two overlapped for long enough


# ---- requests from other threads --------------------------------------------------------------------

class SlowHandler(logging.Handler):
    """A handler on a slow medium: each line takes a millisecond, during which other threads run."""

    def emit(self, record):
        time.sleep(0.001)


def test_a_request_is_not_held_up_by_a_thread_that_switches_back_to_back(sg, restore_default_profile):
    switching, done = threading.Event(), threading.Event()
    ended_by = []

    def switcher():
        deadline = time.monotonic() + WAIT / 2
        while not done.is_set() and time.monotonic() < deadline:
            sg.PROFILE_CN.activate()
            sg.PROFILE_DEFAULT.activate()
            switching.set()
        ended_by.append("requester" if done.is_set() else "deadline")

    def requester():
        switching.wait(WAIT)
        for _ in range(100):
            sg.PROFILE_CN.activate()
        done.set()

    with handling(SlowHandler()):
        join_all(run_threads([threading.Thread(target=switcher), threading.Thread(target=requester)]))
    assert ended_by == ["requester"]  # every request completed while the other thread kept switching


# A child forked by a signal handler of the main thread while it asks for a switch during another
# thread's: with the log line of that switch held open by its logger, or the switch itself held open
# by a listener of the outside library. Run in a process of its own, so a hang fails the test.
FORK_FROM_SIGNAL_HANDLER = r"""
import os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside running threads
from varnel.exchange_profile import c_sessiongrid as sg
import _sessiongrid_fixtures as fx

parent, main = os.getpid(), threading.get_ident()
if sys.argv[1] == "logger":
    held, resume = threading.Event(), threading.Event()

    class Holding:
        def info(self, text):
            if os.getpid() == parent and threading.get_ident() != main and not held.is_set():
                held.set()
                resume.wait(10)

    sg.LOGGER = Holding()
    is_held, release = held.is_set, resume.set
else:
    fx.hold_next_switch()
    is_held, release = fx.switch_held, fx.release_switch

switcher = threading.Thread(target=sg.PROFILE_CN.activate)
switcher.start()
deadline = time.monotonic() + 10
while not is_held() and time.monotonic() < deadline:
    time.sleep(0.001)
assert is_held()
forked = []
signal.signal(signal.SIGUSR1, lambda *_: forked.append(os.fork()))

def poke():
    signal.pthread_kill(main, signal.SIGUSR1)
    time.sleep(0.5)
    release()

threading.Timer(0.1, poke).start()
sg.PROFILE_DEFAULT.activate()
while not forked:
    time.sleep(0.001)
if forked[0] == 0:
    code = 1
    try:
        if sg.PROFILE.profile_id == "DEFAULT":
            sg.PROFILE_CN.activate()
            code = 0 if (sg.PROFILE.profile_id, sg.PROFILE.trade_calendar_cache is not None) == ("CN", True) else 2
    finally:
        os._exit(code)
switcher.join(10)
for _ in range(1000):
    pid, status = os.waitpid(forked[0], os.WNOHANG)
    if pid:
        sys.exit(os.waitstatus_to_exitcode(status))
    time.sleep(0.01)
os.kill(forked[0], signal.SIGKILL)
os.waitpid(forked[0], 0)
sys.exit("the child hung")
"""


@pytest.mark.parametrize("holder", ["logger", "listener"])
def test_a_child_forked_by_a_signal_handler_of_a_requesting_thread_finishes(holder):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", FORK_FROM_SIGNAL_HANDLER, holder], capture_output=True, text=True,
                         env=env, cwd=HERE, timeout=60)
    assert out.returncode == 0, out.stderr


# ---- a switch held open by a listener of the outside library ------------------------------------------
# The listener list is the outside library's; a listener there that lets other threads run in the
# middle of a switch meets the wait that stays as a safety net.

@pytest.fixture
def held_switch_to_cn(sg, fx, restore_default_profile):
    """Starts a switch to CN on a thread and holds it open; yields the thread, lets it go after."""
    fx.hold_next_switch()
    switcher = threading.Thread(target=sg.PROFILE_CN.activate)
    switcher.start()
    deadline = time.monotonic() + WAIT
    while not fx.switch_held() and time.monotonic() < deadline:
        time.sleep(0.001)
    try:
        assert fx.switch_held()
        yield switcher
    finally:
        fx.release_switch()
        switcher.join(WAIT)
    assert not switcher.is_alive()


@pytest.mark.parametrize(
    "request_, expected",
    [
        (lambda sg: sg.PROFILE_DEFAULT.activate(), ("DEFAULT", False)),
        (lambda sg: sg.PROFILE_CN.activate(), ("CN", True)),  # the target of the held switch
        (lambda sg: sg.PROFILE_CN.deactivate(), ("DEFAULT", False)),
    ],
    ids=["other-profile", "same-profile", "deactivate"],
)
def test_a_request_waits_for_a_switch_held_open_by_a_listener(sg, fx, held_switch_to_cn, request_, expected):
    seen = []
    caller = threading.Thread(target=lambda: (request_(sg), seen.append(active_state(sg))))
    caller.start()
    caller.join(0.2)
    assert caller.is_alive() and seen == []  # waiting, and not by a turn of the held switch's
    fx.release_switch()
    held_switch_to_cn.join(WAIT)
    caller.join(WAIT)
    assert not caller.is_alive()
    assert seen == [expected] and active_state(sg) == expected


class CtrlC(BaseException):
    """What the SIGINT handler raises here: an interrupt (not an Exception) of the test's own."""


def test_ctrl_c_reaches_a_thread_waiting_for_a_held_switch(sg, fx, held_switch_to_cn, ctrl_c):
    ctrl_c(sg.PROFILE_DEFAULT.activate, CtrlC)
    fx.release_switch()
    held_switch_to_cn.join(WAIT)
    assert active_state(sg) == ("CN", True)  # the interrupted request did not switch


def test_a_child_forked_during_another_threads_switch_can_switch(sg, held_switch_to_cn, in_child):
    # The child has no switching thread: its first request runs the held switch again, then its own.
    def child():
        sg.PROFILE_DEFAULT.activate()
        if active_state(sg) != ("DEFAULT", False):
            return 1
        sg.PROFILE_CN.activate()
        return 0 if active_state(sg) == ("CN", True) else 2

    assert in_child(child) == 0
