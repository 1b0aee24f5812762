"""One SimMatchEx used from several threads: each of its operations runs whole, a thread that calls in
while another thread is inside one waits for it (a Ctrl-C ends that wait with nothing done), and a
child forked meanwhile uses the exchange on its own."""
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import pytest

from sim_helpers import core_orders, order, trade
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.engine import c_topicdesk

c_engine = pytest.importorskip("dorvik.capi.c_engine")
TOPIC = c_topicdesk.TOPIC
WAIT = 10  # seconds: a bound on waits that end at once when all is well


# ---- operations from two threads at once ------------------------------------------------------------
class Switching(dict):
    """A `working` dict whose stores let other threads run, as the hash of an order id (a uuid.UUID,
    whose __hash__ is Python code) may at any time."""

    def __setitem__(self, key, value):
        time.sleep(0)
        super().__setitem__(key, value)


def fill_trade():
    return trade(9.0, volume=1.0)


def exchange(engine, working):
    ex = SimMatchEx("AAA", dorvik=engine, seed=1)
    ex.register()
    ex.working = working()
    return ex


def engine_and_direct_launches(working, launches):
    """A started engine feeds the exchange its trades while the main thread launches directly."""
    engine = c_engine.DorvikEx()
    ex = exchange(engine, working)
    engine.start()
    try:
        for _ in range(launches):
            ex.launch_order(order(volume=1.0))
            record = fill_trade()
            engine.put(topic=TOPIC.push(record), market_data=record)
    finally:
        engine.stop()
    engine.drain()
    return ex


def two_plain_threads(working, launches):
    """One thread launches, another feeds trades until the launches are done."""
    ex = exchange(c_engine.DorvikEx(), working)
    done = threading.Event()

    def launch():
        try:
            for _ in range(launches):
                ex.launch_order(order(volume=1.0))
        finally:
            done.set()

    def feed():
        while not done.is_set():
            ex(market_data=fill_trade())

    threads = [threading.Thread(target=launch), threading.Thread(target=feed)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ex(market_data=fill_trade())
    return ex


# The thread switch inside a launch's store into `working`: where the interpreter takes it (in the
# id's hash; enough launches that it comes there many times), or at every store.
@pytest.mark.parametrize("working, launches", [(dict, 10000), (Switching, 2000)], ids=["dict", "switching"])
@pytest.mark.parametrize("drive", [engine_and_direct_launches, two_plain_threads])
def test_launches_and_fills_on_two_threads_leave_working_as_the_core_holds_it(short_switch_interval, drive,
                                                                               working, launches):
    ex = drive(working, launches)
    ex.eod()
    # A launch whose store let the other thread fill the order would put it into `working` after
    # the fill had taken it out, where nothing ever takes it out again.
    assert [o.order_state.name for o in ex.working.values()] == [] and core_orders(ex) == []
    assert len(ex.history) == launches


# ---- a thread inside an operation ---------------------------------------------------------------------
class Holding(dict):
    """A `working` dict whose next store, once armed, holds the thread making it until released."""

    def __init__(self):
        super().__init__()
        self.armed = False
        self.inside, self.release = threading.Event(), threading.Event()

    def __setitem__(self, key, value):
        if self.armed:
            self.armed = False
            self.inside.set()
            self.release.wait(WAIT)
        super().__setitem__(key, value)


@pytest.fixture
def held():
    """An exchange registered on a native engine, with the buy "resting" working at 9.0, and a thread
    inside one of its operations (the launch of "held", stopped in its store into `working`) until
    the test ends. Yields (exchange, engine, resting)."""
    engine = c_engine.DorvikEx()
    ex = exchange(engine, Holding)
    holding = ex.working
    resting = order(limit_price=9.0, order_id="resting")
    ex.launch_order(resting)
    holding.armed = True
    holder = threading.Thread(target=ex.launch_order, args=(order(order_id="held"),))
    holder.start()
    try:
        assert holding.inside.wait(WAIT)
        yield ex, engine, resting
    finally:
        holding.release.set()
        holder.join(WAIT)
    assert not holder.is_alive()


def probe_feed(ex, engine, resting):
    import _fillforge_probe as probe

    probe.on_market_data(ex, trade(8.0))


def put_record(ex, engine, resting):
    record = trade(8.0)
    engine.put(topic=TOPIC.push(record), market_data=record)


def nothing(ex, engine, resting):
    pass


def drain(ex, engine, resting):
    engine.drain()


# Every operation of the exchange: (what is made ready first, the call that must wait). A trade at
# 8.0 would fill "resting".
OPERATIONS = {
    "launch_order": (nothing, lambda ex, engine, resting: ex.launch_order(order(order_id="new"))),
    "cancel_order": (nothing, lambda ex, engine, resting: ex.cancel_order(order=resting)),
    "call": (nothing, lambda ex, engine, resting: ex(market_data=trade(8.0))),
    "native feed": (nothing, probe_feed),
    "launch event": (lambda ex, engine, resting: engine.put(topic=TOPIC.launch_order(ticker="AAA"),
                                                            order=order(order_id="new")), drain),
    "cancel event": (lambda ex, engine, resting: engine.put(topic=TOPIC.cancel_order(ticker="AAA"), order=resting),
                     drain),
    "realtime event": (put_record, drain),
    "eod": (nothing, lambda ex, engine, resting: ex.eod()),
    "clear": (nothing, lambda ex, engine, resting: ex.clear()),
    "register": (nothing, lambda ex, engine, resting: ex.register()),
    "unregister": (nothing, lambda ex, engine, resting: ex.unregister()),
    "__init__": (nothing, lambda ex, engine, resting: ex.__init__("AAA", dorvik=engine, seed=2)),
    "timestamp": (nothing, lambda ex, engine, resting: setattr(ex, "timestamp", 5.0)),
    "last_price": (nothing, lambda ex, engine, resting: setattr(ex, "last_price", 5.0)),
    "last_transaction_count": (nothing, lambda ex, engine, resting: setattr(ex, "last_transaction_count", 5)),
    "seed": (nothing, lambda ex, engine, resting: setattr(ex, "seed", 2)),
}


def state(ex, engine, resting):
    return (ex.timestamp, ex.last_price, ex.last_transaction_count, ex.seed, ex.dorvik, list(ex.working.items()),
            list(ex.history.items()), sorted(map(id, core_orders(ex))), resting.order_state_int,
            resting.filled_volume, engine.exact_topics, engine.generic_topics)


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_ctrl_c_ends_the_wait_for_another_threads_operation_with_nothing_done(held, operation, ctrl_c):
    ex, engine, resting = held
    prepare, call = operation
    prepare(ex, engine, resting)
    before = state(ex, engine, resting)
    ctrl_c(lambda: call(ex, engine, resting), after=0.2)  # the held launch ends only after the test
    assert state(ex, engine, resting) == before


def test_a_child_forked_while_another_thread_is_inside_uses_the_exchange(held, in_child):
    ex, engine, resting = held

    def child():  # the parent's thread is not here: a wait for it would never end
        o = order(order_id="child", volume=1.0)
        unheld = sys.getrefcount(o)
        ex.launch_order(o)
        ex(market_data=trade(9.0, volume=1.0))
        if o.order_state_int != 7 or list(ex.history) != ["child"]:
            return 2
        ex.clear()
        engine.drain()  # the events that carried the order
        # The fill's node in the core let go of the order (the operation under way at the fork, of
        # the parent's thread, is never ended here).
        return 0 if sys.getrefcount(o) == unheld else 1

    assert in_child(child) == 0


def test_a_child_forked_inside_an_operation_goes_on_with_it():
    # The thread that forks is the child's: the operation it was in goes on there, and a call into
    # the exchange from it is part of that operation.
    forked = []

    class Forking(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            if not forked:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside running threads, if any
                    forked.append(os.fork())
                if forked == [0]:
                    signal.alarm(WAIT)  # a child that waits for itself is ended
                    ex(market_data=trade(9.0, volume=10.0))  # fills the order being launched

    ex = exchange(c_engine.DorvikEx(), Forking)
    o = order(order_id="forking")
    code = 3
    try:
        ex.launch_order(o)
        code = 0 if (o.order_state_int, list(ex.working), list(ex.history)) == (7, [], ["forking"]) else 1
    finally:
        if forked == [0]:
            os._exit(code)
    _, status = os.waitpid(forked[0], 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert (o.order_state_int, list(ex.working)) == (5, ["forking"])  # the parent's own launch


# ---- the end of the program ----------------------------------------------------------------------------
AT_EXIT = """
import gc, os, sys, threading, time
from varnel.backtest.c_fillforge import SimMatchEx
from varnel.base.c_quotecore.c_orderkit import TradeInstruction
from varnel.base.c_quotecore.c_transaction import OrderType, TransactionSide
from varnel.engine.c_topicdesk import TOPIC
from dorvik.capi.c_engine import DorvikEx
inside = threading.Event()
class Slow(dict):
    def __setitem__(self, key, value):
        inside.set()
        time.sleep(0.3) if sys.argv[1] == "engine" else threading.Event().wait()
        super().__setitem__(key, value)
engine = DorvikEx()
ex = SimMatchEx("600000.SH", dorvik=engine, seed=1)
ex.working = Slow()
order = TradeInstruction(ticker="600000.SH", timestamp=1708306200.0, side=TransactionSide.SIDE_BUY, volume=100.0,
                         order_type=OrderType.ORDER_LIMIT, limit_price=7.0, order_id="x")
if sys.argv[1] == "engine":
    ex.register()
    engine.start()  # never stopped
    engine.put(topic=TOPIC.launch_order(ticker="600000.SH"), order=order)
    inside.wait(10)
    del ex  # the engine's thread holds it until its event ends
else:
    threading.Thread(target=ex.launch_order, args=(order,), daemon=True).start()
    inside.wait(10)
    def late(phase, info, ex=ex, told=[], finalizing=sys.is_finalizing, write=os.write):
        if finalizing() and not told:  # the interpreter finalises, the daemon thread stopped inside
            told.append(phase)
            try:
                ex.eod()
            except RuntimeError as e:
                write(1, f"{e}\\n".encode())
    gc.callbacks.append(late)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("case, printed", [
    ("engine", ["exiting"]),
    ("daemon", ["exiting", "the varnel.backtest.c_fillforge.SimMatchEx object is in use by another thread, "
                           "which the finalising interpreter has stopped"]),
])
def test_a_program_ends_while_another_thread_is_inside_an_exchange(case, printed):
    out = subprocess.run([sys.executable, "-c", AT_EXIT, case], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert (out.returncode, out.stdout.splitlines()) == (0, printed), out.stderr
