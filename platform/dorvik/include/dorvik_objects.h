// Object layouts of the dorvik classes that other modules read directly, and the names and
// signature texts of the named entries the dorvik modules publish.
#pragma once
#include <Python.h>

#include "bytemap/bytemap.h"
#include "dorvik_api.h"
#include "topic_match.h"

// dorvik.capi.c_topic ---------------------------------------------------------------------------

struct TopicObject {
  PyObject_HEAD evt_topic* topic;  // one block of TOPIC_ALLOCATOR, owned
  PyObject* text;                  // str, the topic text
  Py_hash_t hash;                  // of text; -1 until computed
};

// TopicPart and its four kind classes: a view of one part of a Topic (kept alive).
struct TopicPartObject {
  PyObject_HEAD evt_topic_part* part;
  PyObject* owner;  // the Topic
};

// A match list of two topics (kept alive, since the entries point into them).
struct TopicMatchResultObject {
  PyObject_HEAD evt_topic_match* list;  // owned; null when the topics share no position
  PyObject* topic_a;
  PyObject* topic_b;
};

// dorvik.capi.c_event ---------------------------------------------------------------------------

// Python face of one payload (owned until dispatched or dropped).
struct MessagePayloadObject {
  PyObject_HEAD evt_message_payload* payload;  // null once handed on
};

struct EventHookObject {
  PyObject_HEAD evt_hook hook;  // watcher array on the C heap; hook.topic is topic's record
  PyObject* topic;              // the Topic (keeps hook.topic alive)
  PyObject* hook_context;       // the engine's hook context given at creation
};

struct EventHookExObject {
  EventHookObject base;
  uint64_t dispatched;  // events delivered through this hook
};

// dorvik.capi.c_engine --------------------------------------------------------------------------

struct DorvikObject {
  PyObject_HEAD evt_engine* engine;  // queue record (C heap), owned
  bytemap* exact_topic_map;          // topic text -> EventHook object (one reference per value)
  bytemap* generic_topic_map;        // same, for topics with placeholders
  void* reserved0;
  void* reserved1;
  PyObject* hook_context;
  // private
  uint64_t refused_seen;        // refusals already reported through logging
  struct DorvikRunner* runner;  // consumer thread state while started, else null
  uint64_t dispatching;         // drain() / run_once() calls under way (nested by handlers)
  unsigned long dispatcher;     // the thread those calls run on, while any is under way
  PyObject* weakrefs;
  struct DorvikRoutes* routes;  // generic-topic index and memo of routes (C++ heap)
};

struct DorvikExObject {
  DorvikObject base;
};

// dorvik.capi.c_engine_ex -----------------------------------------------------------------------

// A standalone byte-keyed map of Python objects (one reference per value).
struct EventHookMapObject {
  PyObject_HEAD bytemap* map;
  // private
  PyObject* owner;  // the engine whose map this is a read-only view of, or null (owns map)
};

// Module names and signature texts -------------------------------------------------------------

inline constexpr const char kDorvikTopicModule[] = "dorvik.capi.c_topic";
inline constexpr const char kDorvikEventModule[] = "dorvik.capi.c_event";
inline constexpr const char kDorvikEngineModule[] = "dorvik.capi.c_engine";
inline constexpr const char kDorvikEngineExModule[] = "dorvik.capi.c_engine_ex";

// c_topic
inline constexpr const char kTopicAllocatorSig[] = "allocator_protocol *";       // TOPIC_ALLOCATOR
inline constexpr const char kGetInternalTopicSig[] = "evt_topic *(PyObject *)";  // get_internal_topic
inline constexpr const char kGetInternalMapSig[] = "bytemap *(PyObject *)";      // get_internal_map
typedef evt_topic* get_internal_topic_fn(PyObject* topic);
typedef bytemap* get_internal_map_fn(PyObject* obj);
// c_event
inline constexpr const char kPyObjectVarSig[] = "PyObject *";  // EMPTY_ARGS, EMPTY_KWARGS, TOPIC_FIELD_NAME
inline constexpr const char kHookEnterSig[] = "evt_hook_watcher *(PyObject *, uint64_t *)";
inline constexpr const char kHookExitSig[] = "void (evt_hook_watcher *, uint64_t)";
inline constexpr const char kPayloadNewSig[] =
    "evt_message_payload *(PyObject *, PyObject *, allocator_protocol const *)";
typedef evt_hook_watcher* hook_enter_fn(PyObject* hook, uint64_t* count);
typedef void hook_exit_fn(evt_hook_watcher* copy, uint64_t count);
typedef evt_message_payload* payload_new_fn(PyObject* topic, PyObject* kwargs, const allocator_protocol* tmpl);
// c_engine_ex
inline constexpr const char kCDorvikSig[] = "evt_engine *";                                     // C_DORVIK
inline constexpr const char kEngineExDorvikSig[] = "dorvik.capi.c_engine_ex.DorvikExObject *";  // DORVIK
