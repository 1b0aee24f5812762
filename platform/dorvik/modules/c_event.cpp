// dorvik.capi.c_event: event payloads and event hooks.
//
// A hook carries a watcher array: native payload watchers (kind 12), added by code that binds into
// the engine, and Python handlers (added with add_handler, one reference each). Dispatch never walks
// the live array: c_hook_enter hands out a copy that holds its own references to the handlers, and
// c_hook_exit releases it, so a watcher may add or remove watchers of the hook it runs for.
#include <cstring>
#include <vector>

#include "dorvik_events.h"
#include "dorvik_objects.h"
#include "dorvik_pymap.h"
#include "pyrt/pyrt.h"

namespace {

using pyrt::Ref;

// These shared objects are published for native callers and are filled lazily by init_constants.
PyObject* EMPTY_ARGS = nullptr;
PyObject* EMPTY_KWARGS = nullptr;
PyObject* TOPIC_FIELD_NAME = nullptr;

PyTypeObject* TopicType = nullptr;
extern PyTypeObject EventHookType;

int init_constants() {
  // Null and None both count as unset, so each constant is made at most once and init_constants
  // can be called from every entry that needs one.
  if ((!TOPIC_FIELD_NAME || TOPIC_FIELD_NAME == Py_None) && !(TOPIC_FIELD_NAME = PyUnicode_InternFromString("topic")))
    return -1;
  if ((!EMPTY_ARGS || EMPTY_ARGS == Py_None) && !(EMPTY_ARGS = PyTuple_New(0))) return -1;
  if ((!EMPTY_KWARGS || EMPTY_KWARGS == Py_None) && !(EMPTY_KWARGS = PyDict_New())) return -1;
  return 0;
}

// Payloads ----------------------------------------------------------------------------------------

void payload_free(evt_message_payload* payload) { dorvik::payload_release(payload); }

// The engine's payloads carry the keywords given and nothing more: the topic-bearing form of the
// keywords that Python handlers are called with is made by dispatch when a handler is called.
evt_message_payload* payload_new(PyObject* topic, PyObject* kwargs, const allocator_protocol* tmpl) {
  // payload_check_args may replace kwargs through the pointer before it is used below.
  if (!dorvik::payload_check_args(topic, &kwargs)) return nullptr;
  if (!PyObject_TypeCheck(topic, TopicType)) {
    PyErr_Format(PyExc_TypeError, "topic must be a %.200s, got %.200s", TopicType->tp_name, Py_TYPE(topic)->tp_name);
    return nullptr;
  }
  if (init_constants() < 0) return nullptr;
  // Args is always the shared empty tuple. Missing keywords become the shared empty dict, and
  // payload_free is stored as the payload's release callback.
  return dorvik::payload_make(topic, reinterpret_cast<TopicObject*>(topic)->topic, EMPTY_ARGS,
                              kwargs ? kwargs : EMPTY_KWARGS, nullptr, tmpl, payload_free);
}

MessagePayloadObject* mp_of(PyObject* o) { return reinterpret_cast<MessagePayloadObject*>(o); }

PyObject* mp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Exactly one positional argument is accepted; every keyword becomes a value of the payload.
  if (PyTuple_GET_SIZE(args) != 1) {
    pyrt::raise_argtuple_invalid("MessagePayload", true, 1, 1, PyTuple_GET_SIZE(args));
    return nullptr;
  }
  PyObject* topic = PyTuple_GET_ITEM(args, 0);
  if (!pyrt::check_arg_type(topic, TopicType, "topic", false)) return nullptr;
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  // Keywords are copied so the payload never shares the caller's dict. When there are none, None
  // is passed instead of an empty dict.
  Ref values = Ref::steal(kwargs && PyDict_GET_SIZE(kwargs) ? PyDict_Copy(kwargs) : Py_NewRef(Py_None));
  if (!values) return nullptr;
  // On failure `self` is dropped with a null payload, which mp_dealloc allows.
  if (!(mp_of(self.get())->payload = payload_new(topic, values.get(), nullptr))) return nullptr;
  return self.release();
}

void mp_dealloc(PyObject* self) {
  // The field is detached before release, so nothing reaches a payload that is being freed.
  evt_message_payload* p = mp_of(self)->payload;
  mp_of(self)->payload = nullptr;
  if (p) p->payload_free(p);
  Py_TYPE(self)->tp_free(self);
}

PyObject* mp_field(PyObject* self, void* which) {
  evt_message_payload* p = mp_of(self)->payload;
  // A null payload means the object no longer holds one, so every field read raises instead.
  if (!p) {
    PyErr_SetString(PyExc_ValueError, "the payload was handed on");
    return nullptr;
  }
  evt_payload_args& a = p->object_part;
  // The topic-bearing dict is built on first request and cached in the payload, so later reads
  // return the same dict.
  if (which == reinterpret_cast<void*>(3) && !a.kwargs_with_topic) {
    if (init_constants() < 0) return nullptr;
    PyObject* made = dorvik::payload_kwargs_with_topic(a.kwargs, TOPIC_FIELD_NAME, a.topic);
    if (!made) return nullptr;
    // A key's __eq__ may have asked for it meanwhile: the first one made stays.
    if (a.kwargs_with_topic)
      Py_DECREF(made);
    else
      a.kwargs_with_topic = made;
  }
  // Indices 0 to 3 follow mp_getset's order, and each read returns a new reference.
  PyObject* fields[] = {a.topic, a.args, a.kwargs, a.kwargs_with_topic};
  return Py_NewRef(fields[reinterpret_cast<intptr_t>(which)]);
}

PyObject* mp_is_shared_empty_kwargs(PyObject* self, void*) {
  evt_message_payload* p = mp_of(self)->payload;
  // Identity with the shared dict; a payload that was handed on reports False.
  return PyBool_FromLong(p && p->object_part.kwargs == EMPTY_KWARGS);
}

PyGetSetDef mp_getset[] = {
    {"topic", mp_field, nullptr, "Topic", reinterpret_cast<void*>(0)},
    {"args", mp_field, nullptr, "tuple: the shared empty tuple", reinterpret_cast<void*>(1)},
    {"kwargs", mp_field, nullptr, "dict: the keywords given (the shared empty dict when none)",
     reinterpret_cast<void*>(2)},
    {"kwargs_with_topic", mp_field, nullptr, "dict: a copy of kwargs with 'topic' set (made when first asked for)",
     reinterpret_cast<void*>(3)},
    {"uses_shared_kwargs", mp_is_shared_empty_kwargs, nullptr, "bool: kwargs is the shared empty dict", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject MessagePayloadType = [] {
  PyTypeObject t =
      pyrt::static_type("dorvik.capi.c_event.MessagePayload", sizeof(MessagePayloadObject), Py_TPFLAGS_DEFAULT);
  t.tp_doc = "MessagePayload(Topic topic, **values): one event in the layout the engine queues";
  t.tp_new = mp_new;
  t.tp_dealloc = mp_dealloc;
  t.tp_getset = mp_getset;
  return t;
}();

// Event hooks -------------------------------------------------------------------------------------

EventHookObject* hook_of(PyObject* o) { return reinterpret_cast<EventHookObject*>(o); }

PyObject* hook_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"topic", "hook_context", nullptr};
  // Topic is required; hook_context is optional and defaults to None.
  static const pyrt::Signature sig{"EventHook", names, 2, 1};
  pyrt::Params<2> parsed;
  if (pyrt::parse_args(sig, args, kwargs, parsed) < 0) return nullptr;
  if (!pyrt::check_arg_type(parsed[0], TopicType, "topic", false)) return nullptr;
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  EventHookObject* h = hook_of(self.get());
  h->topic = Py_NewRef(parsed[0]);
  // The native hook points into the Topic's native topic, which is why hook_clear keeps `topic`.
  h->hook.topic = reinterpret_cast<TopicObject*>(parsed[0])->topic;
  h->hook_context = Py_NewRef(parsed[1] ? parsed[1] : Py_None);
  return self.release();
}

// Drops every Python handler (the native watchers belong to whoever added them).
void drop_handlers(EventHookObject* h) {
  // Each round scans from the start again. For example, [native, A, native, B] loses A and then B
  // and ends as the two native watchers.
  for (;;) {
    uint64_t i = 0;
    while (i < h->hook.watcher_count && h->hook.watcher_array[i].kind != EVT_HOOK_WATCHER_PYTHON) ++i;
    if (i == h->hook.watcher_count) return;
    PyObject* handler = static_cast<PyObject*>(h->hook.watcher_array[i].user_data);
    evt_hook_remove_watcher_at(&h->hook, i);
    Py_DECREF(handler);  // may run Python that changes the array: search again
  }
}

int hook_traverse(PyObject* self, visitproc visit, void* arg) {
  EventHookObject* h = hook_of(self);
  Py_VISIT(h->topic);
  Py_VISIT(h->hook_context);
  // Only Python handlers are visited, since native watchers' user_data is not a Python object.
  for (uint64_t i = 0; i < h->hook.watcher_count; ++i)
    if (h->hook.watcher_array[i].kind == EVT_HOOK_WATCHER_PYTHON)
      Py_VISIT(static_cast<PyObject*>(h->hook.watcher_array[i].user_data));
  return 0;
}

// The topic stays: hook.topic points into it, and a Topic holds no references of its own.
int hook_clear(PyObject* self) {
  EventHookObject* h = hook_of(self);
  drop_handlers(h);
  Py_CLEAR(h->hook_context);
  return 0;
}

void hook_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  EventHookObject* h = hook_of(self);
  // Handlers and context go first. The watcher array is freed next, and the topic is released last
  // because hook.topic points into it.
  hook_clear(self);
  std::free(h->hook.watcher_array);
  h->hook.watcher_array = nullptr;
  h->hook.watcher_count = 0;
  Py_CLEAR(h->topic);
  type->tp_free(self);
}

// The Python handlers, each with a reference of its own (so comparing them may run Python). They
// are gathered before any Python object is made: making one may run a collection whose finalizers
// change this hook's array.
Ref handler_snapshot(EventHookObject* h) {
  // Every Ref here holds its own reference, and the list steals it with PyList_SET_ITEM. On
  // failure a null Ref is returned with the error set.
  std::vector<Ref> handlers;
  for (uint64_t i = 0; i < h->hook.watcher_count; ++i)
    if (h->hook.watcher_array[i].kind == EVT_HOOK_WATCHER_PYTHON)
      handlers.push_back(Ref::borrow(static_cast<PyObject*>(h->hook.watcher_array[i].user_data)));
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(handlers.size())));
  if (!out) return out;
  for (size_t i = 0; i < handlers.size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), handlers[i].release());
  return out;
}

// The registered handler equal to `handler`, or null (an error is set when a comparison failed).
Ref find_equal_handler(EventHookObject* h, PyObject* handler) {
  // Comparison runs over a snapshot, so an __eq__ that changes the hook cannot break the loop.
  Ref snapshot = handler_snapshot(h);
  if (!snapshot) return Ref();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    Ref candidate = Ref::borrow(PyList_GET_ITEM(snapshot.get(), i));
    // Identity is checked first and skips __eq__ for the same object.
    int eq = candidate.get() == handler ? 1 : PyObject_RichCompareBool(candidate.get(), handler, Py_EQ);
    if (eq < 0) return Ref();
    // The match comes back with a reference of its own, so it survives being removed from the
    // array.
    if (eq) return candidate;
  }
  return Ref();
}

PyObject* hook_add_handler(PyObject* self, PyObject* handler) {
  if (!PyCallable_Check(handler)) {
    PyErr_Format(PyExc_TypeError, "handler must be callable, got %.200s", Py_TYPE(handler)->tp_name);
    return nullptr;
  }
  // These references keep the hook and the handler alive while comparisons run Python.
  Ref hold_self = Ref::borrow(self);
  Ref hold = Ref::borrow(handler);
  EventHookObject* h = hook_of(self);
  // A null result means either not found or a failed comparison; PyErr_Occurred tells the two
  // apart.
  if (find_equal_handler(h, handler)) Py_RETURN_FALSE;
  if (PyErr_Occurred()) return nullptr;
  // The array holds one reference per Python handler. It is taken only after the append succeeds,
  // so a failed append leaks nothing.
  evt_hook_watcher w{EVT_HOOK_WATCHER_PYTHON, nullptr, handler};
  if (evt_hook_append_watcher(&h->hook, &w) < 0) return PyErr_NoMemory();
  Py_INCREF(handler);
  Py_RETURN_TRUE;
}

PyObject* hook_remove_handler(PyObject* self, PyObject* handler) {
  Ref hold_self = Ref::borrow(self);
  Ref hold = Ref::borrow(handler);
  EventHookObject* h = hook_of(self);
  Ref found = find_equal_handler(h, handler);
  if (!found) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_FALSE;
  }
  // Comparing may have changed the array: find the entry again by identity.
  evt_hook_watcher w{EVT_HOOK_WATCHER_PYTHON, nullptr, found.get()};
  int64_t index = evt_hook_find_watcher(&h->hook, &w);
  // The entry may have been removed during comparison; in that case this is reported as not
  // removed.
  if (index < 0) Py_RETURN_FALSE;
  evt_hook_remove_watcher_at(&h->hook, static_cast<uint64_t>(index));
  Py_DECREF(found.get());  // the array's reference; `found` still holds one
  Py_RETURN_TRUE;
}

PyObject* hook_get_topic(PyObject* self, void*) { return Py_NewRef(hook_of(self)->topic); }
PyObject* hook_get_context(PyObject* self, void*) {
  PyObject* c = hook_of(self)->hook_context;
  // hook_context is null after hook_clear, and None is returned then.
  return Py_NewRef(c ? c : Py_None);
}
PyObject* hook_get_count(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(hook_of(self)->hook.watcher_count);
}
// Each read builds a new list, so changing it does not change the hook.
PyObject* hook_get_handlers(PyObject* self, void*) { return handler_snapshot(hook_of(self)).release(); }

PyObject* hook_get_native_watchers(PyObject* self, void*) {
  EventHookObject* h = hook_of(self);
  uint64_t n = 0;
  // Counts every kind other than Python handlers.
  for (uint64_t i = 0; i < h->hook.watcher_count; ++i) n += h->hook.watcher_array[i].kind != EVT_HOOK_WATCHER_PYTHON;
  return PyLong_FromUnsignedLongLong(n);
}

PyGetSetDef hook_getset[] = {
    {"topic", hook_get_topic, nullptr, "Topic: the hook's topic", nullptr},
    {"hook_context", hook_get_context, nullptr, "the engine's hook context given at creation", nullptr},
    {"watcher_count", hook_get_count, nullptr, "int: watchers of every kind", nullptr},
    {"native_watcher_count", hook_get_native_watchers, nullptr, "int: watchers that are not Python handlers", nullptr},
    {"handlers", hook_get_handlers, nullptr, "list: the Python handlers in order", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef hook_methods[] = {
    {"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
    {"add_handler", hook_add_handler, METH_O,
     "add_handler(self, handler) -> bool: appends a Python handler unless an equal one is registered"},
    {"remove_handler", hook_remove_handler, METH_O,
     "remove_handler(self, handler) -> bool: removes the first equal Python handler"},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject EventHookType = [] {
  PyTypeObject t = pyrt::static_type("dorvik.capi.c_event.EventHook", sizeof(EventHookObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_doc = "EventHook(Topic topic, hook_context=None): the watchers of one topic on an engine";
  t.tp_new = hook_new;
  t.tp_dealloc = hook_dealloc;
  t.tp_traverse = hook_traverse;
  t.tp_clear = hook_clear;
  t.tp_methods = hook_methods;
  t.tp_getset = hook_getset;
  return t;
}();

PyObject* hookex_get_dispatched(PyObject* self, void*) {
  // Only reads the counter; it is not changed anywhere in this module.
  return PyLong_FromUnsignedLongLong(reinterpret_cast<EventHookExObject*>(self)->dispatched);
}

PyGetSetDef hookex_getset[] = {
    {"dispatched", hookex_get_dispatched, nullptr, "int: events delivered through this hook", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject EventHookExType = [] {
  PyTypeObject t = pyrt::static_type("dorvik.capi.c_event.EventHookEx", sizeof(EventHookExObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  t.tp_doc = "EventHookEx(Topic topic, hook_context=None): an EventHook that counts its events";
  t.tp_base = &EventHookType;
  t.tp_getset = hookex_getset;
  return t;
}();

// Named entries -----------------------------------------------------------------------------------

// A copy of the hook's watcher array holding its own reference to every Python handler; null with
// *count 0 for a hook without watchers (or null with an exception set: not a hook, no memory).
evt_hook_watcher* c_hook_enter(PyObject* hook, uint64_t* count) {
  *count = 0;
  // *count is zeroed first, so every null return also reports 0. The caller passes the returned
  // count back to c_hook_exit.
  if (!hook || !PyObject_TypeCheck(hook, &EventHookType)) {
    PyErr_Format(PyExc_TypeError, "expected an EventHook, got %.200s", hook ? Py_TYPE(hook)->tp_name : "NULL");
    return nullptr;
  }
  const evt_hook& h = hook_of(hook)->hook;
  if (h.watcher_count == 0) return nullptr;
  // Sized by the current watcher count. hook_watchers_copy takes the references for the handlers,
  // so the copy stays valid even if the hook's array changes.
  auto* copy = static_cast<evt_hook_watcher*>(std::malloc(h.watcher_count * sizeof(evt_hook_watcher)));
  if (!copy) {
    PyErr_NoMemory();
    return nullptr;
  }
  dorvik::hook_watchers_copy(h, copy);
  *count = h.watcher_count;
  return copy;
}

void c_hook_exit(evt_hook_watcher* copy, uint64_t count) {
  // A null copy is a no-op, so callers can pair every c_hook_enter with c_hook_exit, even one that
  // returned null.
  if (!copy) return;
  dorvik::hook_watchers_release(copy, count);
  std::free(copy);
}

int exec_module(PyObject* module) {
  // Variables and functions are published before the types. payload_new and hook_new need
  // TopicType, which is imported just below.
  if (pyrt::publish_variable(module, "EMPTY_ARGS", &EMPTY_ARGS, kPyObjectVarSig) < 0 ||
      pyrt::publish_variable(module, "EMPTY_KWARGS", &EMPTY_KWARGS, kPyObjectVarSig) < 0 ||
      pyrt::publish_variable(module, "TOPIC_FIELD_NAME", &TOPIC_FIELD_NAME, kPyObjectVarSig) < 0 ||
      pyrt::publish_function(module, "c_hook_enter", &c_hook_enter, kHookEnterSig) < 0 ||
      pyrt::publish_function(module, "c_hook_exit", &c_hook_exit, kHookExitSig) < 0 ||
      pyrt::publish_function(module, "c_payload_new", &payload_new, kPayloadNewSig) < 0)
    return -1;
  if (pyrt::add_type(module, &MessagePayloadType, "MessagePayload") < 0 ||
      pyrt::add_type(module, &EventHookType, "EventHook") < 0 ||
      pyrt::add_type(module, &EventHookExType, "EventHookEx") < 0)
    return -1;
  // Must be imported before any MessagePayload or EventHook is built, since their constructors
  // type-check against it.
  if (!(TopicType = pyrt::import_type(kDorvikTopicModule, "Topic", sizeof(TopicObject)).release())) return -1;
  if (init_constants() < 0) return -1;
  // The watcher kinds and the shared objects are also exposed as module attributes, and each
  // attribute holds a reference of its own.
  if (PyModule_AddIntConstant(module, "EVT_HOOK_WATCHER_PAYLOAD", EVT_HOOK_WATCHER_PAYLOAD) < 0 ||
      PyModule_AddIntConstant(module, "EVT_HOOK_WATCHER_PYTHON", EVT_HOOK_WATCHER_PYTHON) < 0 ||
      PyModule_AddObjectRef(module, "EMPTY_ARGS", EMPTY_ARGS) < 0 ||
      PyModule_AddObjectRef(module, "EMPTY_KWARGS", EMPTY_KWARGS) < 0 ||
      PyModule_AddObjectRef(module, "TOPIC_FIELD_NAME", TOPIC_FIELD_NAME) < 0)
    return -1;
  return 0;
}

}  // namespace

PYRT_DEFINE_MODULE(c_event, "Event payloads and event hooks.", nullptr, exec_module);
