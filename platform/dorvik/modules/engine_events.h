// The event side of the engine (dorvik.capi.c_engine): the payloads put makes, and dispatch, which
// finds an event's hooks (the exact one, then the generic ones through the engine's index of them)
// and calls their watchers.
#pragma once
#include <Python.h>

#include "dorvik_events.h"
#include "dorvik_objects.h"

namespace dorvik_engine {

// Set up by the module before any engine exists.
extern PyTypeObject* TopicType;
extern PyTypeObject* EventHookType;
extern PyTypeObject* EventHookExType;
extern allocator_protocol** TOPIC_ALLOCATOR;
extern PyObject* g_topic_name;  // "topic", interned
extern PyObject* g_empty_args;  // ()

inline void release_payload(evt_message_payload* p) {
  if (p && p->payload_free) p->payload_free(p);
}

// A payload for put(topic=..., **values) called with keywords only, all plain str names: `at` is
// the topic's place among them, `topic` the Topic. Null with the error set.
evt_message_payload* put_payload_new(DorvikObject* d, PyObject* topic, PyObject* const* args, PyObject* kwnames,
                                     Py_ssize_t at);

// Visits what a payload made by put holds beyond the shared fields (0 for any other payload).
int put_payload_traverse(evt_message_payload* payload, visitproc visit, void* arg);

// The engine's routing of events (the generic-topic index and the route memo), told of every change
// of the two topic maps by watchers it adds to them; null when there is no memory. Freed after the
// maps are destroyed.
DorvikRoutes* routes_new(bytemap* exact_map, bytemap* generic_map);
void routes_free(DorvikRoutes* routes);

// Delivers one payload to every hook of its topic, then releases it (see engine_events.cpp).
void dispatch(DorvikObject* self, evt_message_payload* payload);

}  // namespace dorvik_engine
