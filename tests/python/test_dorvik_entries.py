# The named entries of the dorvik modules, called and read as native code binds them: the topic
# allocator (locked, without watchers), the records behind topics and maps, the copy of a hook's
# watchers, the module engine's queue record.
import ctypes
import gc
import weakref

import pytest

import _dorvik_probe as probe
from md_samples import capsule_address
from dorvik.capi import c_engine, c_engine_ex, c_event, c_topic


def entry(module, name):
    return capsule_address(module.__native_exports__[name])


def pointer_at(address):
    return ctypes.c_void_p.from_address(address).value


def test_topic_allocator_is_a_locked_template_without_watchers():
    sig, address = entry(c_topic, "TOPIC_ALLOCATOR")
    assert sig == b"allocator_protocol *"
    template = pointer_at(address)
    assert pointer_at(template + 24) is None            # watchers
    assert ctypes.c_uint8.from_address(template + 32).value == 1  # with_lock


def test_get_internal_topic_reads_the_record_behind_a_topic():
    sig, address = entry(c_topic, "get_internal_topic")
    assert sig == b"evt_topic *(PyObject *)"
    get = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(address)
    topic = c_topic.Topic("realtime.{ticker}.AAA")
    record = get(topic)
    assert ctypes.c_char_p.from_address(record + 24).value == b"realtime.{ticker}.AAA"  # text
    assert ctypes.c_uint64.from_address(record + 32).value == 21                        # length
    assert ctypes.c_int32.from_address(record + 40).value == 0                          # is_exact
    assert ctypes.c_uint64.from_address(record + 8).value == 3                          # part_count
    with pytest.raises(TypeError, match="expected a dorvik Topic"):
        get("realtime")


def test_get_internal_map_reads_the_map_behind_an_event_hook_map():
    sig, address = entry(c_topic, "get_internal_map")
    assert sig == b"bytemap *(PyObject *)"
    get = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(address)
    m = c_engine_ex.EventHookMap(seed=9)
    m["a"] = 1
    record = get(m)
    assert ctypes.c_uint64.from_address(record + 32).value == 16  # capacity
    assert ctypes.c_uint64.from_address(record + 40).value == 1   # size
    assert ctypes.c_uint64.from_address(record + 56).value == 9   # seed
    with pytest.raises(TypeError, match="expected an EventHookMap"):
        get({})


def test_event_module_entries():
    assert entry(c_event, "EMPTY_ARGS")[0] == b"PyObject *"
    for name in ("EMPTY_ARGS", "EMPTY_KWARGS", "TOPIC_FIELD_NAME"):
        _, address = entry(c_event, name)
        assert ctypes.cast(pointer_at(address), ctypes.py_object).value is getattr(c_event, name)
    assert c_event.TOPIC_FIELD_NAME == "topic" and c_event.EMPTY_ARGS == ()
    assert entry(c_event, "c_hook_enter")[0] == b"evt_hook_watcher *(PyObject *, uint64_t *)"
    assert entry(c_event, "c_hook_exit")[0] == b"void (evt_hook_watcher *, uint64_t)"


class Watcher(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("callback", ctypes.c_void_p), ("user_data", ctypes.c_void_p)]


def test_hook_enter_copies_the_watchers_and_holds_their_handlers_until_exit():
    enter = ctypes.PYFUNCTYPE(ctypes.POINTER(Watcher), ctypes.py_object, ctypes.POINTER(ctypes.c_uint64))(
        entry(c_event, "c_hook_enter")[1])
    exit_ = ctypes.PYFUNCTYPE(None, ctypes.POINTER(Watcher), ctypes.c_uint64)(entry(c_event, "c_hook_exit")[1])
    hook = c_event.EventHook(c_topic.Topic("a.b"))
    count = ctypes.c_uint64(7)
    assert not enter(hook, ctypes.byref(count)) and count.value == 0  # no watchers: no copy, no error
    exit_(None, 0)

    class Handler:
        def __call__(self, **kw):
            pass

    handler = Handler()
    hook.add_handler(handler)
    token = probe.attach(hook)
    copy = enter(hook, ctypes.byref(count))
    assert count.value == 2
    assert (copy[0].kind, copy[0].callback, copy[0].user_data) == (c_event.EVT_HOOK_WATCHER_PYTHON, None, id(handler))
    assert (copy[1].kind, copy[1].user_data) == (c_event.EVT_HOOK_WATCHER_PAYLOAD, token) and copy[1].callback
    # The copy keeps a handler the hook has let go of, so a walk over it stays safe.
    gone = weakref.ref(handler)
    hook.remove_handler(handler)
    del handler
    gc.collect()
    assert gone() is not None
    exit_(copy, count.value)
    assert gone() is None
    assert probe.detach(hook, token) is True
    with pytest.raises(TypeError, match="^expected an EventHook, got str$"):
        enter("a.b", ctypes.byref(count))
    assert count.value == 0


def test_engine_ex_publishes_its_engine_and_queue_record():
    sig, address = entry(c_engine_ex, "DORVIK")
    assert sig == b"dorvik.capi.c_engine_ex.DorvikExObject *"
    engine = ctypes.cast(pointer_at(address), ctypes.py_object).value
    assert engine is c_engine_ex.DORVIK and isinstance(engine, c_engine.DorvikEx)
    sig, address = entry(c_engine_ex, "C_DORVIK")
    assert sig == b"evt_engine *"
    queue = pointer_at(address)
    assert ctypes.c_uint64.from_address(queue).value == engine.capacity  # capacity
    engine.put(topic="x")
    assert ctypes.c_uint64.from_address(queue + 24).value == engine.pending == 1  # count
    engine.drain()
