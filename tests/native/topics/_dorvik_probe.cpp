// Test-only module: native payload watchers and hand-made payloads, as code that binds into a
// dorvik engine adds and pushes them.
//   attach(hook, callback=None) -> token   adds a payload watcher (kind 12) to the hook; each call
//                                          counts and, when given, calls callback(topic_text, kwargs)
//   calls(token) -> int                    calls seen by a watcher that is still attached
//   detach(hook, token) -> bool            removes the watcher and frees its state at once
//   push(engine, topic, **values) -> int   queues a payload made here (0, or the push's refusal)
//   made() / freed() -> int                payloads made here / released through their routine
//   topicset_push(ts, md), topicset_parse(ts, topic)   a TopicSet's table slots, called natively
//   insert_hook(engine, hook)              stores a hook in the engine's map for its topic, as
//                                          binding code does (the map takes one reference)
//   push_many(engine, topic, n) -> int     pushes up to n payloads made here; the count accepted
//   push_kwargs(engine, topic, kwargs) -> int   queues a payload made here whose keywords are the
//                                          dict given (kept, not copied) and that has no
//                                          topic-bearing form
//   remove_hook(engine, hook) -> bool      removes the hook's topic from the engine's map, as
//                                          binding code does (dropping the map's reference)
#include <cstring>
#include <utility>

#include "allocator_protocol/allocator_protocol.h"
#include "dorvik_objects.h"
#include "engine/topicdesk.h"
#include "pyrt/pyrt.h"

namespace {

using pyrt::Ref;

PyTypeObject* EventHookType = nullptr;
PyTypeObject* DorvikType = nullptr;
PyTypeObject* TopicType = nullptr;
uint64_t g_made = 0;
uint64_t g_freed = 0;

struct WatcherState {
  uint64_t calls;
  PyObject* callback;
};

void probe_watcher(evt_message_payload* payload, void* user_data) {
  auto* state = static_cast<WatcherState*>(user_data);
  state->calls += 1;
  if (!state->callback) return;
  Ref callback = Ref::borrow(state->callback);  // the callback may detach this very watcher
  const evt_topic* t = payload->payload_topic;
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(t->text, static_cast<Py_ssize_t>(t->length), nullptr));
  PyObject* kwargs = payload->payload_args->kwargs;
  Ref r = text ? Ref::steal(PyObject_CallFunctionObjArgs(callback.get(), text.get(), kwargs, nullptr)) : Ref();
  if (!r) PyErr_WriteUnraisable(callback.get());
}

evt_hook* hook_arg(PyObject* obj) {
  if (!pyrt::check_arg_type(obj, EventHookType, "hook", false)) return nullptr;
  return &reinterpret_cast<EventHookObject*>(obj)->hook;
}

PyObject* attach(PyObject*, PyObject* args) {
  PyObject *hook_obj, *callback = Py_None;
  if (!PyArg_ParseTuple(args, "O|O", &hook_obj, &callback)) return nullptr;
  evt_hook* hook = hook_arg(hook_obj);
  if (!hook) return nullptr;
  auto* state = static_cast<WatcherState*>(std::calloc(1, sizeof(WatcherState)));
  if (!state) return PyErr_NoMemory();
  state->callback = callback == Py_None ? nullptr : Py_NewRef(callback);
  evt_hook_watcher w{EVT_HOOK_WATCHER_PAYLOAD, probe_watcher, state};
  if (evt_hook_append_watcher(hook, &w) < 0) {
    Py_XDECREF(state->callback);
    std::free(state);
    return PyErr_NoMemory();
  }
  return PyLong_FromVoidPtr(state);
}

PyObject* calls(PyObject*, PyObject* token) {
  auto* state = static_cast<WatcherState*>(PyLong_AsVoidPtr(token));
  if (!state) return nullptr;
  return PyLong_FromUnsignedLongLong(state->calls);
}

PyObject* detach(PyObject*, PyObject* args) {
  PyObject *hook_obj, *token;
  if (!PyArg_ParseTuple(args, "OO", &hook_obj, &token)) return nullptr;
  evt_hook* hook = hook_arg(hook_obj);
  void* state = hook ? PyLong_AsVoidPtr(token) : nullptr;
  if (!state) return nullptr;
  evt_hook_watcher w{EVT_HOOK_WATCHER_PAYLOAD, probe_watcher, state};
  int64_t index = evt_hook_find_watcher(hook, &w);
  if (index < 0) Py_RETURN_FALSE;
  evt_hook_remove_watcher_at(hook, static_cast<uint64_t>(index));
  auto* s = static_cast<WatcherState*>(state);
  PyObject* callback = s->callback;
  std::memset(s, 0xDD, sizeof *s);  // a later call through a stale copy would read garbage
  std::free(s);
  Py_XDECREF(callback);
  Py_RETURN_TRUE;
}

void counting_free(evt_message_payload* payload) {
  if (!payload) return;
  g_freed += 1;
  Py_CLEAR(payload->object_part.topic);
  Py_CLEAR(payload->object_part.args);
  Py_CLEAR(payload->object_part.kwargs);
  Py_CLEAR(payload->object_part.kwargs_with_topic);
  c_ap_free(payload);
}

// Makes a payload here (counted, released by counting_free) with the objects given (references
// stolen; with_topic may be null) and queues it on the engine: the push's result.
PyObject* push_made(PyObject* engine, PyObject* topic, Ref kwargs, Ref with_topic, Ref args) {
  auto* p = static_cast<evt_message_payload*>(c_ap_calloc(sizeof(evt_message_payload), nullptr));
  if (!p) return PyErr_NoMemory();
  g_made += 1;
  p->payload_args = &p->object_part;
  p->payload_topic = reinterpret_cast<TopicObject*>(topic)->topic;
  p->payload_free = counting_free;
  p->object_part.topic = Py_NewRef(topic);
  p->object_part.args = args.release();
  p->object_part.kwargs = kwargs.release();
  p->object_part.kwargs_with_topic = with_topic.release();
  int rc = evt_engine_push(reinterpret_cast<DorvikObject*>(engine)->engine, p);
  if (rc != EVT_PUSH_OK) p->payload_free(p);
  return PyLong_FromLong(rc);
}

bool engine_and_topic(PyObject* engine, PyObject* topic) {
  return pyrt::check_arg_type(engine, DorvikType, "engine", false) &&
         pyrt::check_arg_type(topic, TopicType, "topic", false);
}

PyObject* push(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject *engine, *topic;
  if (!PyArg_ParseTuple(args, "OO", &engine, &topic) || !engine_and_topic(engine, topic)) return nullptr;
  Ref values = Ref::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
  Ref with_topic = values ? Ref::steal(PyDict_Copy(values.get())) : Ref();
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!with_topic || !empty || PyDict_SetItemString(with_topic.get(), "topic", topic) < 0) return nullptr;
  return push_made(engine, topic, std::move(values), std::move(with_topic), std::move(empty));
}

PyObject* push_kwargs(PyObject*, PyObject* args) {
  PyObject *engine, *topic, *kwargs;
  if (!PyArg_ParseTuple(args, "OOO!", &engine, &topic, &PyDict_Type, &kwargs) || !engine_and_topic(engine, topic))
    return nullptr;
  return push_made(engine, topic, Ref::borrow(kwargs), Ref(), Ref());
}

// The map an (engine, hook) argument pair names, for the hook's topic; null with an error set.
bytemap* map_of_hook(PyObject* args, PyObject** hook, const evt_topic** topic) {
  PyObject* engine;
  if (!PyArg_ParseTuple(args, "OO", &engine, hook)) return nullptr;
  if (!pyrt::check_arg_type(engine, DorvikType, "engine", false) || !hook_arg(*hook)) return nullptr;
  auto* d = reinterpret_cast<DorvikObject*>(engine);
  *topic = reinterpret_cast<EventHookObject*>(*hook)->hook.topic;
  return (*topic)->is_exact ? d->exact_topic_map : d->generic_topic_map;
}

PyObject* remove_hook(PyObject*, PyObject* args) {
  PyObject* hook;
  const evt_topic* t;
  bytemap* map = map_of_hook(args, &hook, &t);
  if (!map) return nullptr;
  PyObject* stored = nullptr;
  if (c_bytemap_pop(map, t->text, t->length, &stored) != 0) Py_RETURN_FALSE;
  Py_XDECREF(stored);
  Py_RETURN_TRUE;
}

PyObject* insert_hook(PyObject*, PyObject* args) {
  PyObject* hook;
  const evt_topic* t;
  bytemap* map = map_of_hook(args, &hook, &t);
  if (!map) return nullptr;
  if (c_bytemap_get(map, t->text, t->length)) return PyErr_Format(PyExc_KeyError, "topic already hooked");
  if (c_bytemap_set(map, t->text, t->length, &hook) != 0) return PyErr_NoMemory();
  Py_INCREF(hook);
  Py_RETURN_NONE;
}

PyObject* push_many(PyObject*, PyObject* args) {
  PyObject *engine, *topic;
  unsigned long long n;
  if (!PyArg_ParseTuple(args, "OOK", &engine, &topic, &n)) return nullptr;
  Ref none_args = Ref::steal(PyTuple_Pack(2, engine, topic));
  unsigned long long accepted = 0;
  for (; accepted < n; ++accepted) {
    Ref rc = Ref::steal(push(nullptr, none_args.get(), nullptr));
    if (!rc) return nullptr;
    if (PyLong_AsLong(rc.get()) != 0) break;
  }
  return PyLong_FromUnsignedLongLong(accepted);
}

PyObject* made(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(g_made); }
PyObject* freed(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(g_freed); }

PyObject* topicset_slot(PyObject* args, int which) {
  PyObject *ts, *arg;
  if (!PyArg_ParseTuple(args, "OO", &ts, &arg)) return nullptr;
  auto* table = pyrt::method_table_of<topicdesk::TopicSetMethods>(ts);
  if (!table) return nullptr;
  auto* self = reinterpret_cast<topicdesk::TopicSetObject*>(ts);
  return which == 0 ? table->push(self, arg, 0) : table->parse(self, arg, 0);
}
PyObject* topicset_push(PyObject*, PyObject* args) { return topicset_slot(args, 0); }
PyObject* topicset_parse(PyObject*, PyObject* args) { return topicset_slot(args, 1); }

PyMethodDef methods[] = {{"topicset_push", topicset_push, METH_VARARGS, nullptr},
                         {"topicset_parse", topicset_parse, METH_VARARGS, nullptr},
                         {"attach", attach, METH_VARARGS, nullptr},
                         {"calls", calls, METH_O, nullptr},
                         {"detach", detach, METH_VARARGS, nullptr},
                         {"push", pyrt::varargs(push), METH_VARARGS | METH_KEYWORDS, nullptr},
                         {"made", made, METH_NOARGS, nullptr},
                         {"insert_hook", insert_hook, METH_VARARGS, nullptr},
                         {"push_many", push_many, METH_VARARGS, nullptr},
                         {"push_kwargs", push_kwargs, METH_VARARGS, nullptr},
                         {"remove_hook", remove_hook, METH_VARARGS, nullptr},
                         {"freed", freed, METH_NOARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject*) {
  if (!(TopicType = pyrt::import_type(kDorvikTopicModule, "Topic", sizeof(TopicObject)).release()) ||
      !(EventHookType = pyrt::import_type(kDorvikEventModule, "EventHook", sizeof(EventHookObject)).release()) ||
      !(DorvikType = pyrt::import_type(kDorvikEngineModule, "Dorvik", sizeof(DorvikObject)).release()))
    return -1;
  return 0;
}

}  // namespace

PYRT_DEFINE_MODULE(_dorvik_probe, nullptr, methods, exec_module);
