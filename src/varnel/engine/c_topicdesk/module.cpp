// varnel.engine.c_topicdesk: module set-up. Publishes TOPIC and DORVIK, readies TopicSet, imports
// and binds what the module builds on, then makes its own engine and the process-wide topic set.
#include "internal.h"
#include "mintrel/env_api.h"
#include "topic_pattern_re.h"

namespace topicdesk {
namespace {

using pyrt::Ref;

// TOPIC and DORVIK are published by address before they are filled. exec_module then gives them
// None if still null, and later sets the topic set and the engine into them through set_field.
PyObject* TOPIC = nullptr;
PyObject* DORVIK = nullptr;

// Returns -1 at the first failure, with a Python error from the failing call. TopicType may
// already be set by then. check_classes compares each listed class against the size of the C
// struct this module reads it through.
int import_classes() {
  TopicType = pyrt::import_type(kDorvikTopicModule, "Topic", sizeof(TopicObject)).release();
  if (!TopicType) return -1;
  if (pyrt::check_classes({
          {kDorvikTopicModule, "TopicPart", sizeof(TopicPartObject)},
          {kDorvikTopicModule, "TopicPartExact", sizeof(TopicPartObject)},
          {kDorvikTopicModule, "TopicPartAny", sizeof(TopicPartObject)},
          {kDorvikTopicModule, "TopicPartRange", sizeof(TopicPartObject)},
          {kDorvikTopicModule, "TopicPartPattern", sizeof(TopicPartObject)},
          {kDorvikTopicModule, "TopicMatchResult", sizeof(TopicMatchResultObject)},
          {kDorvikEventModule, "MessagePayload", sizeof(MessagePayloadObject)},
          {kDorvikEventModule, "EventHook", sizeof(EventHookObject)},
          {kDorvikEventModule, "EventHookEx", sizeof(EventHookExObject)},
          {kDorvikEngineModule, "Dorvik", sizeof(DorvikObject)},
          {kDorvikEngineExModule, "EventHookMap", sizeof(EventHookMapObject)},
          {kDorvikEngineExModule, "DorvikEx", sizeof(DorvikExObject)},
      }) < 0)
    return -1;
  DorvikExType = pyrt::import_type(kDorvikEngineModule, "DorvikEx", sizeof(DorvikExObject)).release();
  if (!DorvikExType) return -1;
  // mintrel's configuration-context classes, datetime, c_sessiongrid, c_quotecore (MarketData with
  // its table): the set every module over the market-data base imports.
  if (record_kit::import_common_classes() < 0 || record_kit::import_market_data() < 0) return -1;
  return 0;
}

// Each bind call writes into a local out-pointer that is not read again here, so only the outcome
// of the binding and its signature check matters. The `||` chains stop at the first failure, which
// then returns -1.
int bind_entries() {
  PyObject** unused_object = nullptr;
  allocator_protocol** unused_allocator = nullptr;
  get_internal_map_fn* unused_map = nullptr;
  get_internal_topic_fn* unused_topic = nullptr;
  hook_enter_fn* unused_enter = nullptr;
  hook_exit_fn* unused_exit = nullptr;
  evt_engine** unused_engine = nullptr;
  if (pyrt::bind_variable(kMintrelEnvModule, "NO_DEFAULT", &unused_object, kPyObjectSig) < 0 ||
      pyrt::bind_variable(kDorvikTopicModule, "TOPIC_ALLOCATOR", &unused_allocator, kTopicAllocatorSig) < 0 ||
      pyrt::bind_variable(kDorvikEventModule, "EMPTY_ARGS", &unused_object, kPyObjectVarSig) < 0 ||
      pyrt::bind_variable(kDorvikEventModule, "EMPTY_KWARGS", &unused_object, kPyObjectVarSig) < 0 ||
      pyrt::bind_variable(kDorvikEventModule, "TOPIC_FIELD_NAME", &unused_object, kPyObjectVarSig) < 0 ||
      pyrt::bind_variable(kDorvikEngineExModule, "C_DORVIK", &unused_engine, kCDorvikSig) < 0 ||
      pyrt::bind_variable(kDorvikEngineExModule, "DORVIK", &unused_object, kEngineExDorvikSig) < 0)
    return -1;
  // PROFILE*, the constructor registry, the book sizes and the base package's allocator template.
  record_kit::RegistryAddresses registry{};
  if (record_kit::bind_common_entries(registry) < 0) return -1;
  if (pyrt::bind_function(kDorvikTopicModule, "get_internal_map", &unused_map, kGetInternalMapSig) < 0 ||
      pyrt::bind_function(kDorvikTopicModule, "get_internal_topic", &unused_topic, kGetInternalTopicSig) < 0 ||
      pyrt::bind_function(kDorvikEventModule, "c_hook_enter", &unused_enter, kHookEnterSig) < 0 ||
      pyrt::bind_function(kDorvikEventModule, "c_hook_exit", &unused_exit, kHookExitSig) < 0)
    return -1;
  return 0;
}

// The order matters. ready_topic_set has to run before attach_methods, which writes into
// TopicSetType's tp_dict. Building the engine and the TopicSet instance needs DorvikExType and
// TopicType, so that comes after import_classes. The pattern-search hook is installed first,
// before any topic can be matched.
int exec_module(PyObject* module) {
  c_topic_match_set_pattern_search(c_topic_pattern_search_re);
  if (pyrt::publish_variable(module, "TOPIC", &TOPIC, kTopicSig) < 0 ||
      pyrt::publish_variable(module, "DORVIK", &DORVIK, kDorvikSig) < 0)
    return -1;
  // If publishing left a slot null, it gets None, so set_field and PyModule_AddObjectRef below
  // never see a null.
  if (!TOPIC) TOPIC = Py_NewRef(Py_None);
  if (!DORVIK) DORVIK = Py_NewRef(Py_None);
  if (ready_topic_set(module) < 0) return -1;
  if (import_classes() < 0 || bind_entries() < 0) return -1;
  if (attach_methods() < 0) return -1;
  // The module's own engine is built from DorvikExType. That type is null until import_classes
  // succeeds.
  Ref engine = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(DorvikExType)));
  if (!engine) return -1;
  pyrt::set_field(DORVIK, engine.get());
  // Calling TopicSetType runs ts_new, which calls TopicType once per topic text. So this call
  // cannot come before import_classes.
  Ref topics = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&TopicSetType)));
  if (!topics) return -1;
  pyrt::set_field(TOPIC, topics.get());
  // The module attributes take new references to the same objects held in DORVIK and TOPIC.
  if (PyModule_AddObjectRef(module, "DORVIK", DORVIK) < 0 || PyModule_AddObjectRef(module, "TOPIC", TOPIC) < 0)
    return -1;
  return 0;
}

}  // namespace
}  // namespace topicdesk

PYRT_DEFINE_MODULE(c_topicdesk, "Event topics: TopicSet, TOPIC and the module's engine DORVIK.", nullptr,
                   topicdesk::exec_module);
