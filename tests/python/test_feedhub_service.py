"""MarketDataService: the subscription table, the clock, the monitor registry and MDS."""
import ctypes
import importlib
import logging
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import feedhub_samples as S
from feedhub_samples import Recorder, entries, is_nan, layout
from md_samples import entry
from varnel.base.c_quotecore import c_quotecore as qc
from varnel.base.c_quotecore import c_sidechan as sc
from varnel.engine import c_feedhub as fh
from varnel.exchange_profile import c_sessiongrid as sg

LOGGER_NAME = "varnel.engine"


@pytest.fixture
def svc():
    return fh.MarketDataService()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    return caplog


def messages(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER_NAME and r.levelno == level]


# ---- module set-up -------------------------------------------------------------------------------
def test_mds_on_import():
    assert type(fh.MDS) is fh.MarketDataService and fh.MDS.profile is sg.PROFILE
    assert importlib.import_module("varnel.engine.c_feedhub") is fh and fh.MDS is importlib.reload(fh).MDS
    signature, address = entry(fh, "MDS")
    assert signature == b"MarketDataServiceObject *"
    assert ctypes.c_void_p.from_address(address).value == id(fh.MDS)
    # A fresh interpreter: nothing has fed the process-wide service yet.
    code = ("from varnel.engine import c_feedhub as fh\n"
            "m = fh.MDS\n"
            "print(len(m), m.timestamp, type(m.monitor_manager).__name__, m.monitor_manager.monitor, m.monitor)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "nan", "MonitorManager", "{}", "{}"]


def test_new_service_state(svc):
    assert len(svc) == 0 and svc.n_subscribed == 0 and is_nan(svc.timestamp)
    assert svc.market_time is None and svc.market_date is None and svc.market_price == {}
    assert svc.subscriptions == {} and svc.monitor == {} and svc.monitor_manager.monitor == {}
    assert svc.profile is sg.PROFILE and layout(svc).subscription_capacity == 0
    assert fh.MarketDataService(profile=sg.PROFILE_CN).profile is sg.PROFILE_CN
    assert fh.MarketDataService(None).profile is sg.PROFILE
    with pytest.raises(TypeError, match="Argument 'profile' has incorrect type"):
        fh.MarketDataService("CN")
    with pytest.raises(TypeError):
        fh.MarketDataService(sg.PROFILE, 1)


@pytest.mark.parametrize("attr", ["extra", "timestamp", "profile", "monitor", "n_subscribed", "subscriptions"])
def test_no_attribute_dict_and_read_only(svc, attr):
    with pytest.raises(AttributeError):
        setattr(svc, attr, 1)


def test_not_picklable(svc):
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(svc)


# ---- the table -----------------------------------------------------------------------------------
@pytest.mark.parametrize("make,name,price,flag", [
    (S.transaction, "TransactionData", 10.5, "subscribed_transaction"),
    (S.order, "OrderData", 10.4, "subscribed_order"),
    (S.tick_lite, "TickDataLite", 10.1, "subscribed_tick_lite"),
    (S.tick, "TickData", 10.1, "subscribed_tick"),
    (S.bar, "BarData", 10.2, "subscribed_bar"),
])
def test_record_types(svc, logs, make, name, price, flag):
    md = make("T")
    svc.on_market_data(md)
    svc(md)
    assert messages(logs) == [f"MDS confirmed [T] <{name}> subscribed!"]
    (e,) = entries(svc)
    assert e["update_count"] == 2 and e["market_price"] == price and e["timestamp"] == md.timestamp
    assert [k for k in e if k.startswith("subscribed_") and e[k]] == [flag]
    assert svc.get_market_price("T") == price and svc.market_price == {"T": price}
    assert svc.timestamp == md.timestamp and svc.subscriptions == {"T": 0}


def test_transaction_then_bar_sets_both_flags(svc):
    svc.on_market_data(S.transaction("T"))
    svc.on_market_data(S.bar("T", close=11.0))
    (e,) = entries(svc)
    assert e["subscribed_transaction"] == e["subscribed_bar"] == 1 and e["update_count"] == 2
    assert svc.get_market_price("T") == 11.0


@pytest.mark.parametrize("make,code,price", [(S.report, 50, 9.5), (S.instruction, 51, 9.25)])
def test_trade_records_register_then_raise(svc, logs, make, code, price):
    r = Recorder()
    svc.add_monitor(r)
    with pytest.raises(ValueError, match=f"^Unknown md_data_type {code}$"):
        svc.on_market_data(make("R"))
    assert messages(logs) == [f"MDS confirmed [R] <{'TradeReport' if code == 50 else 'TradeInstruction'}> subscribed!"]
    assert svc.get_market_price("R") == price and is_nan(svc.timestamp) and r.seen == []
    assert entries(svc)[0]["update_count"] == 1


def test_confirmation_once_per_ticker_and_again_after_clear(svc, logs):
    for md in (S.transaction("A"), S.transaction("B"), S.tick("A"), S.transaction("B")):
        svc.on_market_data(md)
    assert messages(logs) == ["MDS confirmed [A] <TransactionData> subscribed!",
                              "MDS confirmed [B] <TransactionData> subscribed!"]
    assert list(svc.market_price) == ["A", "B"] and len(svc) == 2
    manager, profile = svc.monitor_manager, svc.profile
    svc.add_monitor(Recorder())
    svc.clear()
    assert svc.monitor_manager is manager and svc.profile is profile and manager.monitor == {} and svc.monitor == {}
    assert len(svc) == 0 and svc.market_time is None and svc.market_date is None and is_nan(svc.timestamp)
    assert layout(svc).subscription_capacity == 0 and svc.subscriptions == {}
    svc.on_market_data(S.bar("A"))
    assert messages(logs)[-1] == "MDS confirmed [A] <BarData> subscribed!"


def test_market_time_follows_the_profile(svc):
    svc.on_market_data(S.transaction(ts=S.TS + 5))
    expected = sg.PROFILE.timestamp_to_datetime(S.TS + 5)
    assert svc.market_time == expected and svc.market_date == expected.date()
    cn = fh.MarketDataService(sg.PROFILE_CN)
    cn.on_market_data(S.transaction(ts=S.TS))
    assert cn.market_time == sg.PROFILE_CN.timestamp_to_datetime(S.TS)


def test_clock_follows_feeding_order(svc):
    svc.on_market_data(S.transaction(ts=S.TS + 10))
    svc.on_market_data(S.transaction(ts=S.TS))
    assert svc.timestamp == S.TS


def test_table_grows_from_65535_to_131070_keeping_entries(svc):
    for i in range(65535):
        svc.on_market_data(S.transaction(f"G{i}", price=float(i)))
    assert layout(svc).subscription_capacity == 65535
    svc.on_market_data(S.transaction("G65535", price=65535.0))
    raw = layout(svc)
    assert raw.subscription_capacity == 131070 and len(svc) == 65536
    assert all(raw.subscription_buffer[i].market_price == float(i) and raw.subscription_buffer[i].update_count == 1
               for i in range(65536))
    assert svc.subscriptions["G0"] == 0 and svc.get_market_price("G65535") == 65535.0
    assert raw.subscription_buffer[65536].ticker is None  # unused entries stay zero


def test_get_market_price_arguments(svc):
    assert is_nan(svc.get_market_price("nobody"))
    for bad in (None, b"A", type("S", (str,), {})("A")):
        with pytest.raises(TypeError, match="Argument 'ticker' has incorrect type"):
            svc.get_market_price(bad)
    assert is_nan(svc.get_market_price(ticker="x"))


class PricedService(fh.MarketDataService):
    """get_market_price logs its argument and answers with `answer(ticker)`."""

    def __init__(self, answer):
        super().__init__()
        self.calls, self.answer = [], answer

    def get_market_price(self, ticker):
        self.calls.append(ticker)
        return self.answer(ticker)


def raise_(error):
    raise error


@pytest.mark.parametrize("answer, result", [(lambda t: 12.5, 12.5), (lambda t: 3, 3.0)])
def test_native_get_market_price_runs_the_python_override(answer, result):
    import _feedhub_probe as probe

    svc = PricedService(answer)
    svc.on_market_data(S.transaction("T", price=10.5))
    assert probe.get_market_price(svc, "T") == result and svc.calls == ["T"]


@pytest.mark.parametrize("answer, error, text", [
    (lambda t: "1.5", TypeError, "must be real number, not str"),
    (lambda t: None, TypeError, "must be real number, not NoneType"),
    (lambda t: raise_(LookupError(t)), LookupError, "^T$"),
    (lambda t: raise_(KeyboardInterrupt()), KeyboardInterrupt, None),
])
def test_native_get_market_price_checks_the_override_and_passes_its_errors(answer, error, text):
    import _feedhub_probe as probe

    svc = PricedService(answer)
    with pytest.raises(error, match=text):
        probe.get_market_price(svc, "T")
    assert svc.calls == ["T"]


def test_native_get_market_price_without_override(svc):
    import _feedhub_probe as probe

    svc.on_market_data(S.transaction("T", price=10.5))
    assert probe.get_market_price(svc, "T") == 10.5 and is_nan(probe.get_market_price(svc, "nobody"))
    with pytest.raises(TypeError, match="Argument 'ticker' has incorrect type"):
        probe.get_market_price(svc, b"T")


# Every slot without a result, called natively with dispatch on, runs a subclass's override with the
# arguments it was given (pop_monitor: the selectors given, by keyword), and refuses a result other
# than None.
@pytest.mark.parametrize("base, call, name, args, received", [
    (fh.MarketDataService, "service_slot", "on_internal_data", ("x",), (("x",), {})),
    (fh.MarketDataService, "service_slot", "on_market_data", ("x",), (("x",), {})),
    (fh.MarketDataService, "service_slot", "set_manager", ("x",), (("x",), {})),
    (fh.MarketDataService, "service_slot", "add_monitor", ("x",), (("x",), {})),
    (fh.MarketDataService, "service_slot", "pop_monitor", (None, 7, "n"), ((), {"monitor_id": 7, "monitor_name": "n"})),
    (fh.MarketDataService, "service_slot", "clear", (), ((), {})),
    (fh.MonitorManager, "manager_slot", "feed_monitor", ("id", "x"), (("id", "x"), {})),
    (fh.MonitorManager, "manager_slot", "on_market_data", ("x",), (("x",), {})),
    (fh.MonitorManager, "manager_slot", "add_monitor", ("x",), (("x",), {})),
    (fh.MonitorManager, "manager_slot", "pop_monitor", ("id",), (("id",), {})),
    (fh.MonitorManager, "manager_slot", "clear_monitors", (), ((), {})),
    (fh.MonitorManager, "manager_slot", "start", (), ((), {})),
    (fh.MonitorManager, "manager_slot", "stop", (), ((), {})),
    (fh.MonitorManager, "manager_slot", "clear", (), ((), {})),
])
def test_native_calls_run_the_override_of_each_slot(base, call, name, args, received):
    import _feedhub_probe as probe

    seen, answer = [], [None]

    def override(self, *a, **kw):
        seen.append((a, kw))
        return answer[0]

    obj = type("Sub", (base,), {name: override})()
    getattr(probe, call)(obj, name, *args)
    assert seen == [received]
    answer[0] = 1
    with pytest.raises(TypeError, match="^Expected None, got int$"):
        getattr(probe, call)(obj, name, *args)
    answer[0] = None  # destroying the service calls its clear


def test_native_get_values_runs_the_override_and_wants_a_dict():
    import _feedhub_probe as probe

    answer = [{"a": 1}]
    obj = type("Sub", (fh.MonitorManager,), {"get_values": lambda self: answer[0]})()
    assert probe.manager_slot(obj, "get_values") == {"a": 1}
    answer[0] = None
    with pytest.raises(TypeError, match="^Expected dict, got NoneType$"):
        probe.manager_slot(obj, "get_values")


# ---- records the service refuses ------------------------------------------------------------------
def test_internal_data_bypasses_the_table(svc):
    r = Recorder()
    svc.add_monitor(r)
    svc.on_market_data(S.transaction("A"))
    d = S.internal("A", ts=S.TS + 100)
    svc.on_internal_data(d)
    assert len(r.seen) == 2 and r.seen[1].code == 7 and type(r.seen[1]).__name__ == "InternalData"
    assert len(svc) == 1 and svc.timestamp == S.TS and entries(svc)[0]["update_count"] == 1
    with pytest.raises(TypeError, match="^Internal data must be passed in using on_internal_data method$"):
        svc.on_market_data(d)
    with pytest.raises(TypeError, match="^Internal data must be passed in using on_internal_data method$"):
        svc(d)
    assert len(r.seen) == 2 and len(svc) == 1


@pytest.mark.parametrize("call,arg", [
    ("on_market_data", lambda: None), ("__call__", lambda: None), ("on_internal_data", lambda: None),
    ("set_manager", lambda: None), ("on_market_data", lambda: 1), ("on_internal_data", S.transaction),
    ("set_manager", object),
])
def test_wrong_argument_types_change_nothing(svc, call, arg):
    manager = svc.monitor_manager
    with pytest.raises(TypeError, match="has incorrect type"):
        getattr(svc, call)(arg())
    assert len(svc) == 0 and svc.monitor_manager is manager


def test_record_less_and_ticker_less_records(svc):
    r = Recorder()
    svc.add_monitor(r)
    with pytest.raises(ValueError, match="holds no record"):
        svc.on_market_data(qc.MarketData())
    with pytest.raises(ValueError, match="holds no record"):
        svc.on_internal_data(sc.InternalData.__new__(sc.InternalData))
    with pytest.raises(ValueError, match="holds no record"):
        svc(qc.MarketData())
    md = S.transaction()
    with pytest.raises(ValueError, match="cannot be set to None"):
        md.ticker = None  # refused when set, so only a record made natively can lack a ticker
    # Made natively: clear the header's ticker pointer behind the object's back.
    header = ctypes.c_void_p.from_address(id(md) + 48).value  # MarketData's `header` field
    ctypes.c_void_p.from_address(header + 8).value = None  # md_variant.ticker
    with pytest.raises(ValueError, match="no ticker"):
        svc.on_market_data(md)
    assert len(svc) == 0 and is_nan(svc.timestamp) and r.seen == []


@pytest.mark.parametrize("tamper", [5, -1, 2**70, "0", 1.0, 1])
def test_subscription_index_is_checked(svc, tamper):
    svc.on_market_data(S.transaction("A", price=1.0))
    svc.on_market_data(S.transaction("B", price=2.0))
    svc.subscriptions["A"] = tamper  # 1 is B's entry
    before = entries(svc)
    with pytest.raises(ValueError, match=r"subscriptions\['A'\] holds .*not the index of that ticker's entry"):
        svc.on_market_data(S.transaction("A", price=9.0))
    with pytest.raises(ValueError, match="not the index"):
        svc.get_market_price("A")
    assert entries(svc) == before and svc.get_market_price("B") == 2.0


def test_key_extending_a_ticker_past_a_nul_is_not_its_entry(svc):
    svc.on_market_data(S.transaction("A", price=1.0))
    svc.subscriptions["A\0B"] = 0
    with pytest.raises(ValueError, match="not the index"):
        svc.get_market_price("A\0B")


def test_index_conversion_that_clears_the_service(svc):
    svc.on_market_data(S.transaction("A", price=1.0))

    class Sneaky:
        def __index__(self):
            svc.clear()
            return 0

    svc.subscriptions["A"] = Sneaky()
    with pytest.raises(ValueError, match="not the index"):
        svc.on_market_data(S.transaction("A", price=2.0))
    assert len(svc) == 0


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_the_index_conversion_reaches_the_caller(svc, interrupt):
    svc.on_market_data(S.transaction("A", price=1.0))

    class Stopping:
        def __index__(self):
            raise interrupt

    svc.subscriptions["A"] = Stopping()
    with pytest.raises(interrupt):
        svc.on_market_data(S.transaction("A", price=2.0))
    with pytest.raises(interrupt):
        svc.get_market_price("A")


# ---- monitors through the service ----------------------------------------------------------------
def test_len_counts_tickers_and_getitem_returns_monitors(svc):
    r = Recorder("r")
    r.monitor_id = 0  # an int key is a monitor id, not a position
    svc.add_monitor(r)
    svc.on_market_data(S.transaction())
    assert len(svc) == 1 and svc[0] is r
    with pytest.raises(KeyError) as err:
        svc[1]
    assert err.value.args == (1,)


def test_duplicate_id_is_refused(svc):
    first = Recorder("a", "id")
    svc.add_monitor(first)
    with pytest.raises(KeyError, match="monitor_id id already exists."):
        svc.add_monitor(Recorder("b", "id"))
    svc.on_market_data(S.transaction())
    assert len(first.seen) == 1 and svc.monitor_manager.monitor == {"id": first} == svc.monitor


def test_logged_texts_are_handed_to_the_logger_and_not_kept(svc, monkeypatch):
    texts = []

    class Keeper:
        def info(self, text):
            texts.append(text)

        error = info

    monkeypatch.setattr(fh, "LOGGER", Keeper())
    svc.on_market_data(S.transaction("A"))  # info: a new ticker
    svc.pop_monitor()  # error: no selector
    svc.pop_monitor(monitor_name="zzz")  # error: no monitor of that name
    assert len(texts) == 3
    unshared = [str(i) * 40 for i in range(len(texts))]  # held by their list alone
    assert [sys.getrefcount(t) for t in texts] == [sys.getrefcount(t) for t in unshared]


def test_pop_monitor_selectors(svc, logs):
    a1, b, a2 = Recorder("a", 1), Recorder("b", 2), Recorder("a", 3)
    for m in (a1, b, a2):
        svc.add_monitor(m)
    assert svc.pop_monitor(monitor_name="a") is None
    assert list(svc.monitor) == [1, 2] and list(svc.monitor_manager.monitor) == [1, 2]
    svc.pop_monitor(b)
    svc.pop_monitor(monitor=a2, monitor_id=1)  # the id wins over the monitor
    assert svc.monitor == {} and svc.monitor_manager.monitor == {}
    assert svc.pop_monitor() is None and svc.pop_monitor(monitor_name="zzz") is None
    assert messages(logs, logging.ERROR) == ["must assign a monitor, or monitor_id, or monitor_name to pop.",
                                             "monitor_name zzz not registered."]
    with pytest.raises(KeyError) as err:
        svc.pop_monitor(monitor_id="missing")
    assert err.value.args == ("missing",)
    with pytest.raises(TypeError, match="Argument 'monitor_name' has incorrect type"):
        svc.pop_monitor(monitor_name=1)


def test_pop_when_only_the_manager_lacks_the_id(svc):
    r = Recorder("r", "rid")
    svc.add_monitor(r)
    svc.monitor_manager.pop_monitor("rid")
    with pytest.raises(KeyError):
        svc.pop_monitor(monitor_id="rid")
    assert svc.monitor == {}


def test_set_manager_moves_the_monitors(svc):
    old = svc.monitor_manager
    kept_by_old = Recorder("o", "o")
    old.add_monitor(kept_by_old)
    a, b = Recorder("a", 1), Recorder("b", 2)
    svc.add_monitor(a)
    svc.add_monitor(b)
    new = fh.MonitorManager()
    already = Recorder("n", "n")
    new.add_monitor(already)
    svc.set_manager(new)
    assert svc.monitor_manager is new and list(svc.monitor) == [1, 2]
    assert list(new.monitor) == ["n", 1, 2] and list(old.monitor) == ["o"]
    svc.on_market_data(S.transaction())
    assert len(a.seen) == len(b.seen) == len(already.seen) == 1 and kept_by_old.seen == []


def test_service_overrides_seen_by_native_callers():
    calls = []

    class Svc(fh.MarketDataService):
        def add_monitor(self, monitor):
            calls.append(("add", monitor.name))
            super().add_monitor(monitor)

        def pop_monitor(self, monitor=None, monitor_id=None, monitor_name=None):
            calls.append(("pop", monitor_id))
            super().pop_monitor(monitor, monitor_id, monitor_name)

        def on_market_data(self, market_data):
            calls.append("on_market_data")

    s = Svc()
    s.add_monitor(Recorder("r", 1))
    s.set_manager(fh.MonitorManager())
    s(S.transaction())  # calling the service goes straight to the native feed
    assert calls == [("add", "r"), ("pop", 1), ("add", "r")] and len(s) == 1
    s.on_market_data(S.transaction())
    assert calls[-1] == "on_market_data"


def test_clear_uses_the_manager_clear_override(svc):
    class Keeping(fh.MonitorManager):
        def clear(self):
            pass  # keeps its monitors

    r = Recorder()
    svc.set_manager(Keeping())
    svc.add_monitor(r)
    svc.clear()
    assert svc.monitor == {} and list(svc.monitor_manager.monitor) == [r.monitor_id]


def test_monitor_failure_after_table_and_clock_update(svc):
    def boom(s, md):
        raise LookupError("monitor failed")

    svc.add_monitor(Recorder(on_call=boom))
    with pytest.raises(LookupError):
        svc.on_market_data(S.transaction(price=3.0))
    assert svc.get_market_price("A") == 3.0 and svc.timestamp == S.TS


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the calloc shim cannot be preloaded before the sanitizer runtime")
def test_failed_growth_registers_nothing():
    # A child interpreter with a calloc shim that fails the table's first allocation.
    here = os.path.dirname(os.path.abspath(__file__))
    shim = os.path.join(here, "libcalloc_shim.so")
    code = textwrap.dedent(
        f"""
        import ctypes
        import feedhub_samples as S
        from varnel.engine import c_feedhub as fh
        svc = fh.MarketDataService()
        ctypes.CDLL({shim!r}).calloc_fail_next(65535 * ctypes.sizeof(S.Entry))
        try:
            svc.on_market_data(S.transaction("A"))
        except MemoryError as e:
            print(e)
        print(len(svc), svc.subscriptions, S.layout(svc).subscription_capacity, S.is_nan(svc.timestamp))
        svc.on_market_data(S.transaction("A", price=2.0))
        print(len(svc), svc.get_market_price("A"))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=shim)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=here)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["Failed to extend mds_subscription buffer", "0 {} 0 True", "1 2.0"]
