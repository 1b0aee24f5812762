// varnel.backtest.c_fillforge: the simulated exchange. SimMatchEx drives one matching core per
// ticker; bound to a native event engine, the core takes the engine's launch, cancel and realtime
// events through a hook and publishes its order and report events into the engine's queue.
#include "base/memplan_api.h"
#include "internal.h"

namespace fillforge {

using pyrt::Ref;

PyObject* MODULE = nullptr;
PyTypeObject* TradeInstructionType = nullptr;
PyTypeObject* TradeReportType = nullptr;
PyTypeObject* TopicSetType = nullptr;
PyTypeObject* TopicType = nullptr;
PyTypeObject* EventHookType = nullptr;
PyTypeObject* DorvikType = nullptr;
PyObject** TOPIC = nullptr;
PyObject** DORVIK = nullptr;
quotecore::GetLongIdFn get_long_id = nullptr;
allocator_protocol** MD_DEFAULT_ALLOCATOR = nullptr;
istr_map** C_POOL = nullptr;
istr_map** C_INTRA_POOL = nullptr;

PyObject* NAME_ORDER = nullptr;
PyObject* NAME_MARKET_DATA = nullptr;

bool ready_names() { return interned("order", &NAME_ORDER) && interned("market_data", &NAME_MARKET_DATA); }

PyObject* interned(const char* text, PyObject** cache) {
  if (!*cache) *cache = PyUnicode_InternFromString(text);  // kept for the life of the process
  return *cache;
}

PyObject* module_attr(const char* name) { return PyObject_GetAttrString(MODULE, name); }

namespace {

record_kit::RegistryAddresses registry;

// What the core needs of Python: references to the order objects its nodes hold, publishing while
// bound, unbinding at teardown, and whether a launched order is still in `working`.
void object_incref(matching_core_object* o) { Py_INCREF(as_object(o)); }
void object_decref(matching_core_object* o) { Py_DECREF(as_object(o)); }

const matching_core_host host = {object_incref,
                                 object_decref,
                                 c_matching_core_publish_order,
                                 c_matching_core_publish_report,
                                 c_matching_core_unregister,
                                 order_kept};

int import_classes() {
  if (record_kit::import_market_data() < 0 || record_kit::import_common_classes() < 0) return -1;
  // Kept for the life of the process, as their modules keep them.
  using pyrt::import_type;
  if (!(TradeInstructionType =
            import_type(orderkit::kModule, "TradeInstruction", sizeof(orderkit::TradeInstructionObject)).release()) ||
      !(TradeReportType =
            import_type(orderkit::kModule, "TradeReport", sizeof(orderkit::TradeReportObject)).release()) ||
      !(TopicSetType = import_type(topicdesk::kModule, "TopicSet", sizeof(topicdesk::TopicSetObject)).release()) ||
      !(TopicType = import_type(dorvik::kTopicModule, "Topic", sizeof(dorvik::TopicObject)).release()) ||
      !(EventHookType = import_type(dorvik::kEventModule, "EventHook", sizeof(dorvik::EventHookObject)).release()) ||
      !(DorvikType = import_type(dorvik::kEngineModule, "Dorvik", sizeof(dorvik::DorvikObject)).release()))
    return -1;
  // Bound for their checks only: the record classes of the transaction module and the engine class
  // of the process-wide engine.
  constexpr const char kTransaction[] = "varnel.base.c_quotecore.c_transaction";
  return pyrt::check_classes({{kTransaction, "TransactionData", sizeof(quotecore::MarketDataObject)},
                              {kTransaction, "OrderData", sizeof(quotecore::MarketDataObject)},
                              {kTransaction, "TradeData", sizeof(quotecore::MarketDataObject)},
                              {dorvik::kEngineModule, "DorvikEx", sizeof(dorvik::DorvikObject)}});
}

int bind_entries() {
  if (pyrt::bind_variable(kMemplanModule, "MD_DEFAULT_ALLOCATOR", &MD_DEFAULT_ALLOCATOR, kAllocatorProtocolPtrSig) <
          0 ||
      pyrt::bind_variable(kInternModule, "C_POOL", &C_POOL, kPoolSig) < 0 ||
      pyrt::bind_variable(kInternModule, "C_INTRA_POOL", &C_INTRA_POOL, kPoolSig) < 0)
    return -1;
  if (record_kit::bind_common_entries(registry) < 0) return -1;
  if (pyrt::bind_variable(topicdesk::kModule, "TOPIC", &TOPIC, topicdesk::kTopicSig) < 0 ||
      pyrt::bind_variable(topicdesk::kModule, "DORVIK", &DORVIK, topicdesk::kDorvikSig) < 0)
    return -1;
  // The core keeps copies of its working orders' fields; orders are written from Python by c_orderkit.
  uint64_t* changes = nullptr;
  if (pyrt::bind_private_variable(orderkit::kModule, orderkit::kInstructionChanges, &changes,
                                  orderkit::kInstructionChangesSig) < 0)
    return -1;
  md_instruction_share_changes(changes);
  return pyrt::bind_function(quotecore::kModule, "c_get_long_id", &get_long_id, quotecore::kGetLongIdSig);
}

int module_level_code(PyObject* m) {
  Ref random = Ref::steal(PyImport_ImportModule("random"));
  if (!random || PyModule_AddObjectRef(m, "py_random", random.get()) < 0) return -1;
  Ref package = Ref::steal(PyImport_ImportModule("varnel.backtest"));
  Ref logger = package ? Ref::steal(PyObject_GetAttrString(package.get(), "LOGGER")) : Ref();
  return logger ? PyModule_AddObjectRef(m, "LOGGER", logger.get()) : -1;
}

int exec_module(PyObject* m) {
  if (!c_evt_pypayload_init_constants() || !ready_names() || pyrt::ready_object_locks() < 0) return -1;
  if (record_kit::import_market_data() < 0 || ready_sim_match(m) < 0) return -1;
  if (import_classes() < 0 || bind_entries() < 0) return -1;
  if (module_level_code(m) < 0) return -1;
  c_matching_core_set_host(&host);
  return 0;
}

}  // namespace
}  // namespace fillforge

PYRT_DEFINE_MODULE(c_fillforge, "The simulated exchange: SimMatchEx over the native matching core.", nullptr,
                   fillforge::exec_module, &fillforge::MODULE);
