"""The monitor base class and MonitorManager: registration, feeding order, values, overrides."""
import ctypes
import pickle
import uuid

import pytest

from feedhub_samples import Recorder, transaction
from md_samples import capsule_address
from varnel.engine import c_feedhub as fh


# ---- MarketDataMonitor ---------------------------------------------------------------------------
@pytest.mark.parametrize("given", [None, 0, "", (), False])
def test_false_ids_get_a_fresh_uuid(given):
    a, b = Recorder("m", given), Recorder("m", given)
    assert isinstance(a.monitor_id, uuid.UUID) and a.monitor_id != b.monitor_id
    assert a.name == "m" and a.enabled is True and a.is_ready is True


def test_given_id_is_kept():
    assert Recorder("m", ("k", 1)).monitor_id == ("k", 1)


@pytest.mark.parametrize("name", [None, 1, type("S", (str,), {})("x")])
def test_name_must_be_exactly_str(name):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        Recorder(name)


def test_abstract_members_block_instantiation():
    class Partial(fh.MarketDataMonitor):
        def __call__(self, market_data):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Partial("p")
    assert list(fh.MarketDataMonitor.__abstractmethods__) and fh.MarketDataMonitor.__module__ == fh.__name__


def test_base_bodies():
    m = Recorder("m")
    call = fh.MarketDataMonitor.__call__
    assert call(m, transaction(), extra=1) is None
    for bad in (None, 1.5):
        with pytest.raises(TypeError, match="expected MarketData"):
            call(m, bad)
    assert fh.MarketDataMonitor.clear(m) is None
    assert fh.MarketDataMonitor.value.fget(m) is None


def test_module_attributes():
    import abc
    import typing

    from varnel import engine

    assert fh.abc is abc and fh.uuid is uuid and fh.Any is typing.Any and fh.LOGGER is engine.LOGGER


# ---- MonitorManager ------------------------------------------------------------------------------
@pytest.fixture
def mgr():
    return fh.MonitorManager()


def test_construction_ignores_arguments_and_has_no_dict():
    m = fh.MonitorManager(1, 2, x=3)
    assert m.monitor == {} and m.values == {}
    with pytest.raises(AttributeError):
        m.extra = 1
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(m)


def test_feeds_in_registration_order_and_skips_disabled(mgr):
    order = []
    a, b, c = (Recorder(n, n, on_call=lambda s, md: order.append(s.name)) for n in "abc")
    for m in (a, b, c):
        mgr.add_monitor(m)
    b.enabled = 0
    md = transaction()
    mgr.on_market_data(md)
    b.enabled = True
    mgr(md)
    assert order == ["a", "c", "a", "b", "c"]
    assert a.seen == [md, md]  # Python callers hand their own object, not a view
    assert "b" in mgr and "z" not in mgr and list(mgr.monitor) == ["a", "b", "c"]


def test_none_is_fed_as_none(mgr):
    r = Recorder()
    mgr.add_monitor(r)
    mgr.on_market_data(None)
    mgr.feed_monitor(r.monitor_id, None)
    assert r.seen == [None, None]


@pytest.mark.parametrize("call", [lambda m: m.on_market_data(1.5), lambda m: m(object()),
                                  lambda m: m.feed_monitor("x", "md")])
def test_market_data_argument_type(mgr, call):
    with pytest.raises(TypeError, match=r"Argument 'market_data' has incorrect type \(expected MarketData, got"):
        call(mgr)


@pytest.mark.parametrize("call", [lambda m: m.on_market_data(), lambda m: m.add_monitor(1, 2),
                                  lambda m: m.pop_monitor(monitor=1), lambda m: m.feed_monitor(1),
                                  lambda m: m.__exit__(None, None)])
def test_argument_counts_and_keywords(mgr, call):
    with pytest.raises(TypeError):
        call(mgr)


def test_same_id_replaces_in_place(mgr):
    a, b, c = Recorder("a", 1), Recorder("b", 2), Recorder("c", 1)
    for m in (a, b, c):
        mgr.add_monitor(m)
    assert list(mgr.monitor.items()) == [(1, c), (2, b)]
    mgr.on_market_data(None)
    assert a.seen == [] and c.seen == [None]


def test_feed_monitor_unknown_id_and_pop(mgr):
    r = Recorder("r", (1, 2))
    mgr.add_monitor(r)
    assert mgr.feed_monitor("nobody", None) is None
    with pytest.raises(KeyError) as err:
        mgr.pop_monitor((9, 9))
    assert err.value.args == ((9, 9),) and r.monitor_id in mgr
    mgr.pop_monitor((1, 2))
    assert mgr.monitor == {}


@pytest.mark.parametrize("method", ["clear", "clear_monitors"])
def test_clearing(mgr, method):
    mgr.add_monitor(Recorder())
    getattr(mgr, method)()
    assert mgr.monitor == {}


def test_values_merge_later_wins(mgr):
    mgr.add_monitor(Recorder("a", value={"x": 1.0, "y": 2.0}))
    mgr.add_monitor(Recorder("b", value=[("y", 3.0)]))
    assert mgr.get_values() == mgr.values == {"x": 1.0, "y": 3.0}
    assert mgr.values is not mgr.values


@pytest.mark.parametrize("value", [1.5, None])
def test_value_that_is_not_a_mapping(mgr, value):
    r = Recorder()
    r._value = value
    mgr.add_monitor(r)
    with pytest.raises(TypeError):
        mgr.get_values()
    with pytest.raises(TypeError):
        mgr.values


def test_objects_missing_the_protocol(mgr):
    class NoId:
        pass

    with pytest.raises(AttributeError):
        mgr.add_monitor(NoId())
    bad = NoId()
    bad.monitor_id = []
    with pytest.raises(TypeError, match="unhashable"):
        mgr.add_monitor(bad)
    bad.monitor_id = "x"
    mgr.add_monitor(bad)
    with pytest.raises(AttributeError, match="enabled"):
        mgr.on_market_data(None)
    bad.enabled = True
    with pytest.raises(AttributeError, match="__call__"):
        mgr.on_market_data(None)


def test_first_failure_stops_the_feed(mgr):
    def boom(s, md):
        raise ZeroDivisionError

    first, after = Recorder("a", on_call=boom), Recorder("b")
    mgr.add_monitor(first)
    mgr.add_monitor(after)
    with pytest.raises(ZeroDivisionError):
        mgr.on_market_data(None)
    assert after.seen == []


def test_registry_size_change_during_feed_and_merge(mgr):
    me = Recorder("me", on_call=lambda s, md: mgr.pop_monitor(s.monitor_id))
    other = Recorder("other")
    mgr.add_monitor(me)
    mgr.add_monitor(other)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        mgr.on_market_data(None)
    assert me.seen == [None] and other.seen == [] and list(mgr.monitor) == [other.monitor_id]

    class Grows(Recorder):
        @property
        def value(self):
            mgr.add_monitor(Recorder())
            return {}

    mgr.add_monitor(Grows())
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        mgr.get_values()


def test_context_manager_calls_start_and_stop():
    calls = []

    class Tracked(fh.MonitorManager):
        def start(self):
            calls.append("start")

        def stop(self):
            calls.append("stop")

    t = Tracked()
    with t as entered:
        assert entered is t
    with pytest.raises(KeyError):
        with t:
            raise KeyError("inside")
    assert calls == ["start", "stop"] * 2
    base = fh.MonitorManager()
    assert base.__enter__() is base and base.__exit__(None, None, None) is None


def test_base_start_and_stop_keep_the_registry_and_feed_nothing():
    calls = []

    class Chained(fh.MonitorManager):
        def start(self):
            calls.append(super().start())

        def stop(self):
            calls.append(super().stop())

    for mgr in (fh.MonitorManager(), Chained()):
        r = Recorder("r", "rid")
        mgr.add_monitor(r)
        assert mgr.start() is None and mgr.stop() is None
        with mgr:
            pass
        assert mgr.monitor == {"rid": r} and r.seen == []
    assert calls == [None] * 4
    for method in (fh.MonitorManager().start, fh.MonitorManager().stop):
        with pytest.raises(TypeError, match="takes no arguments"):
            method(1)


def test_feed_monitor_override_is_used_by_the_native_feed():
    seen = []

    class Logged(fh.MonitorManager):
        def feed_monitor(self, monitor_id, market_data):
            seen.append((monitor_id, type(market_data).__name__))
            super().feed_monitor(monitor_id, market_data)

    mgr = Logged()
    r = Recorder("r", "rid")
    mgr.add_monitor(r)
    svc = fh.MarketDataService()
    svc.set_manager(mgr)
    svc.add_monitor(Recorder("s", "sid"))
    svc.on_market_data(transaction())
    assert seen == [("rid", "TransactionData"), ("sid", "TransactionData")] and len(r.seen) == 1


def test_override_of_a_method_without_result_must_return_none():
    class Bad(fh.MonitorManager):
        def feed_monitor(self, monitor_id, market_data):
            return 1

    svc = fh.MarketDataService()
    svc.set_manager(Bad())
    svc.add_monitor(Recorder())
    with pytest.raises(TypeError, match="Expected None, got int"):
        svc.on_market_data(transaction())


def test_get_values_override_must_return_a_dict():
    class Bad(fh.MonitorManager):
        def get_values(self):
            return [1]

    class Good(fh.MonitorManager):
        def get_values(self):
            return {"fixed": 1.0}

    assert Bad().get_values() == [1]  # Python callers see the override as it is
    with pytest.raises(TypeError, match="Expected dict, got list"):
        Bad().values
    assert Good().values == {"fixed": 1.0}


# ---- the native-only feed ------------------------------------------------------------------------
def native_c_on_market_data():
    """MonitorManager's table slot c_on_market_data(manager, record), called as a native caller."""
    _, table = capsule_address(fh.MonitorManager.__dict__["__native_methods__"])
    address = ctypes.c_void_p.from_address(table + ctypes.sizeof(ctypes.c_void_p)).value
    return ctypes.PYFUNCTYPE(None, ctypes.py_object, ctypes.c_void_p)(address)


def test_native_feed_wraps_the_record_once():
    views = []
    mgr = fh.MonitorManager()
    for name in "ab":
        mgr.add_monitor(Recorder(name, name, on_call=lambda s, md: views.append((md, md.owner, md.price))))
    md = transaction(price=4.5)
    native_c_on_market_data()(mgr, int(md.address, 16))
    (a, a_owner, a_price), (b, _, _) = views
    assert a is b and a is not md and type(a) is type(md) and not a_owner and a_price == 4.5


@pytest.mark.parametrize("monitors", [0, 1])
def test_native_feed_refuses_a_record_without_a_constructor(monitors):
    record = (ctypes.c_char * 392)()  # a record of type 0, which no module constructs
    mgr = fh.MonitorManager()
    r = Recorder()
    if monitors:
        mgr.add_monitor(r)
    with pytest.raises(NotImplementedError):
        native_c_on_market_data()(mgr, ctypes.addressof(record))
    assert r.seen == []
