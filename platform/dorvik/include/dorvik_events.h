// The Python side of events, shared by the engine's modules and by code that makes its own
// payloads or walks hooks: checking a payload's arguments, making and releasing a payload block,
// the topic-bearing copy of an event's keywords, and the copy of a hook's watcher array that
// dispatch works on. Interpreter lock held for every call.
#pragma once
#include <Python.h>

#include <cstring>

#include "allocator_protocol/allocator_protocol.h"
#include "dorvik_api.h"

namespace dorvik {

// The common argument rules of the payload constructors: a topic is required (ValueError "topic
// must not be NULL"); kwargs None counts as absent (*kwargs becomes null) and anything else that is
// not a dict is a TypeError "kwargs must be dict". False with the error set.
inline bool payload_check_args(PyObject* topic, PyObject** kwargs) {
  if (!topic) {
    PyErr_SetString(PyExc_ValueError, "topic must not be NULL");
    return false;
  }
  if (*kwargs == Py_None) *kwargs = nullptr;
  if (*kwargs && !PyDict_Check(*kwargs)) {
    PyErr_SetString(PyExc_TypeError, "kwargs must be dict");
    return false;
  }
  return true;
}

// A new dict: a copy of `kwargs` with `field` ("topic") set to the topic unless already there.
inline PyObject* payload_kwargs_with_topic(PyObject* kwargs, PyObject* field, PyObject* topic) {
  PyObject* copy = PyDict_Copy(kwargs);
  if (copy && !PyDict_SetDefault(copy, field, topic)) Py_CLEAR(copy);
  return copy;
}

// Fills a payload block (new or reused): it takes a reference to each of topic, args and kwargs
// (kwargs may be null: made when asked for) and the one given for kwargs_with_topic (null: none
// yet).
inline void payload_fill(evt_message_payload* payload, PyObject* topic, evt_topic* record, PyObject* args,
                         PyObject* kwargs, PyObject* kwargs_with_topic, evt_payload_free_fn release) {
  payload->payload_args = &payload->object_part;
  payload->payload_topic = record;
  payload->reserved = 0;
  payload->payload_free = release;
  payload->object_part.topic = Py_NewRef(topic);
  payload->object_part.args = Py_NewRef(args);
  payload->object_part.kwargs = Py_XNewRef(kwargs);
  payload->object_part.kwargs_with_topic = kwargs_with_topic;
}

// A payload block from the template's allocator, filled as payload_fill does. Null with
// MemoryError (the reference to kwargs_with_topic is then dropped).
inline evt_message_payload* payload_make(PyObject* topic, evt_topic* record, PyObject* args, PyObject* kwargs,
                                         PyObject* kwargs_with_topic, const allocator_protocol* tmpl,
                                         evt_payload_free_fn release) {
  auto* payload = static_cast<evt_message_payload*>(c_ap_calloc(sizeof(evt_message_payload), tmpl));
  if (!payload) {
    Py_XDECREF(kwargs_with_topic);
    PyErr_NoMemory();
    return nullptr;
  }
  payload_fill(payload, topic, record, args, kwargs, kwargs_with_topic, release);
  return payload;
}

// A release routine's steps: the references are taken out of the payload first, the block is
// freed (or kept) next, and the references are dropped last, so that a destructor that runs
// Python never sees a half-released payload.
inline evt_payload_args payload_take_parts(evt_message_payload* payload) {
  evt_payload_args parts = payload->object_part;
  std::memset(&payload->object_part, 0, sizeof(parts));
  return parts;
}

inline void payload_drop_parts(const evt_payload_args& parts) {
  Py_XDECREF(parts.topic);
  Py_XDECREF(parts.args);
  Py_XDECREF(parts.kwargs);
  Py_XDECREF(parts.kwargs_with_topic);
}

// The release routine of a payload made by payload_make.
inline void payload_release(evt_message_payload* payload) {
  if (!payload) return;
  const evt_payload_args parts = payload_take_parts(payload);
  c_ap_free(payload);
  payload_drop_parts(parts);
}

// Copies a hook's watcher array into `into` (room for watcher_count entries), taking a reference
// to every Python handler, so that a walk over the copy survives watchers that change the hook.
inline void hook_watchers_copy(const evt_hook& hook, evt_hook_watcher* into) {
  if (hook.watcher_count == 0) return;
  std::memcpy(into, hook.watcher_array, hook.watcher_count * sizeof(evt_hook_watcher));
  for (uint64_t i = 0; i < hook.watcher_count; ++i)
    if (into[i].kind == EVT_HOOK_WATCHER_PYTHON) Py_INCREF(static_cast<PyObject*>(into[i].user_data));
}

// Drops the references a copy holds (the copy's memory stays the caller's).
inline void hook_watchers_release(const evt_hook_watcher* copy, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    if (copy[i].kind == EVT_HOOK_WATCHER_PYTHON) Py_DECREF(static_cast<PyObject*>(copy[i].user_data));
}

}  // namespace dorvik
