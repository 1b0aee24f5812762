// varnel.base.c_quotecore.c_orderkit: the vocabulary of orders and fills (OrderState), trade
// reports and trade instructions. Its set-up ends by storing the two record constructors into the
// market-data base's registry, so records of types 50 and 51 come back as these classes.
#include "internal.h"

namespace orderkit {

using pyrt::Ref;

// Its address is handed to the module definition at the end of this file, together with
// exec_module.
PyObject* MODULE = nullptr;
// Set to None at the start of exec_module, then replaced in module_level_code by a new bare
// object(), which no caller's argument can be identical to unless it was taken from here.
PyObject* NO_DEFAULT = nullptr;
PyObject* CLOCK_MODULE = nullptr;
PyObject* UUID4 = nullptr;
quotecore::GetLongIdFn get_long_id = nullptr;
quotecore::SetLongIdFn set_long_id = nullptr;
PyTypeObject* TransactionDataType = nullptr;

namespace {

// Filled by record_kit::bind_common_entries in bind_entries.
record_kit::RegistryAddresses registry;

// ---- OrderState ---------------------------------------------------------------------------------
// Members and names from the native state table; the state sets and texts are its answers for the
// member's value (converted to md_order_state, as the records store it).
template <class Answer>
PyObject* state_answer(PyObject* state, Answer answer) {
  // The member's value is read as an attribute and converted as an md_order_state code, so a
  // conversion failure is reported under that name; either failure returns null with the exception
  // set and never calls `answer`.
  Ref value = Ref::steal(PyObject_GetAttrString(state, "value"));
  int32_t code;
  if (!value || !pyrt::to_int(value.get(), &code, "md_order_state")) return nullptr;
  return answer(code);
}

// Each of these takes the enum member as its single argument, because define_order_state_class
// installs them with pyrt::add_property rather than as ordinary methods.
PyObject* state_is_working(PyObject*, PyObject* s) {
  return state_answer(s, [](int32_t c) { return PyBool_FromLong(md_order_state_is_working(c)); });
}
PyObject* state_is_placed(PyObject*, PyObject* s) {
  return state_answer(s, [](int32_t c) { return PyBool_FromLong(md_order_state_is_placed(c)); });
}
PyObject* state_is_done(PyObject*, PyObject* s) {
  return state_answer(s, [](int32_t c) { return PyBool_FromLong(md_order_state_is_done(c)); });
}
PyObject* state_text(PyObject*, PyObject* s) {
  return state_answer(s, [](int32_t c) { return PyUnicode_FromString(md_order_state_name(c)); });
}
// A state hashes as its value.
PyObject* state_hash(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "value"); }

PyMethodDef state_properties[] = {{"is_working", state_is_working, METH_O, nullptr},
                                  {"is_placed", state_is_placed, METH_O, nullptr},
                                  {"is_done", state_is_done, METH_O, nullptr},
                                  {"state_name", state_text, METH_O, nullptr}};
PyMethodDef state_hash_def = {"__hash__", state_hash, METH_NOARGS, nullptr};

// The enum takes this module's name as its module; a null name from PyModule_GetName stops here
// with its exception. The properties and __hash__ are attached before the class is published, and
// PyModule_AddObjectRef takes its own reference, so `cls` still releases the one it holds.
int define_order_state_class(PyObject* m) {
  const char* name = PyModule_GetName(m);
  Ref cls = name ? pyrt::int_enum("OrderState", name, md_order_state_entry) : Ref();
  if (!cls) return -1;
  for (auto& def : state_properties)
    if (pyrt::add_property(cls.get(), &def) < 0) return -1;
  if (pyrt::add_method(cls.get(), &state_hash_def) < 0) return -1;
  return PyModule_AddObjectRef(m, "OrderState", cls.get());
}

// ---- set-up -------------------------------------------------------------------------------------
// Keeps uuid.uuid4 when it is the function the uuid module defines (named uuid4, with that module's
// globals): a replacement already standing there at import (a test fixture's) is not taken for it.
int keep_interpreter_uuid4() {
  // A failed import or lookup returns -1; an unrecognised uuid4 returns 0 and leaves UUID4 null. A
  // non-function, a function with other globals (such as a lambda a test put there), or one with
  // another __name__ is never kept, so identifiers then come from the Python call.
  Ref uuid = Ref::steal(PyImport_ImportModule("uuid"));
  Ref fn = uuid ? Ref::steal(PyObject_GetAttrString(uuid.get(), "uuid4")) : Ref();
  if (!fn) return -1;
  PyObject* globals = PyModule_Check(uuid.get()) ? PyModule_GetDict(uuid.get()) : nullptr;
  if (!PyFunction_Check(fn.get()) || !globals || PyFunction_GET_GLOBALS(fn.get()) != globals) return 0;
  Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return -1;
  if (PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "uuid4") == 0)
    pyrt::set_field(UUID4, fn.get());
  return 0;
}

int import_classes() {
  if (record_kit::import_common_classes() < 0) return -1;
  constexpr const char kTransaction[] = "varnel.base.c_quotecore.c_transaction";
  // The expected object sizes of type, OrderData and TradeData are checked before TransactionData
  // is imported; release() keeps the imported type as an owned global reference.
  if (pyrt::check_classes({{"builtins", "type", sizeof(PyHeapTypeObject)},
                           {kTransaction, "OrderData", sizeof(MarketDataObject)},
                           {kTransaction, "TradeData", sizeof(MarketDataObject)}}) < 0)
    return -1;
  TransactionDataType = pyrt::import_type(kTransaction, "TransactionData", sizeof(MarketDataObject)).release();
  return TransactionDataType ? 0 : -1;
}

int bind_entries() {
  if (record_kit::bind_common_entries(registry) < 0) return -1;
  const char* qc = quotecore::kModule;
  if (pyrt::bind_function(qc, "c_get_long_id", &get_long_id, quotecore::kGetLongIdSig) < 0) return -1;
  return pyrt::bind_function(qc, "c_set_long_id", &set_long_id, quotecore::kSetLongIdSig);
}

int module_level_code(PyObject* m) {
  // Each module becomes an attribute of this module; only time is also kept in CLOCK_MODULE. The
  // uuid4 check runs after uuid is imported and added here.
  for (auto [name, keep] : {std::pair<const char*, PyObject**>{"enum", nullptr},
                            {"json", nullptr},
                            {"time", &CLOCK_MODULE},
                            {"uuid", nullptr}}) {
    Ref module = Ref::steal(PyImport_ImportModule(name));
    if (!module || PyModule_AddObjectRef(m, name, module.get()) < 0) return -1;
    if (keep) pyrt::set_field(*keep, module.get());
  }
  if (keep_interpreter_uuid4() < 0) return -1;
  Ref base = Ref::steal(PyImport_ImportModule("varnel.base"));
  Ref logger = base ? Ref::steal(PyObject_GetAttrString(base.get(), "LOGGER")) : Ref();
  if (!logger || PyModule_AddObjectRef(m, "LOGGER", logger.get()) < 0) return -1;
  if (pyrt::import_from(m, "c_transaction", "OrderType") < 0 ||
      pyrt::import_from(m, "c_transaction", "TransactionSide") < 0)
    return -1;
  // If object() fails, NO_DEFAULT becomes null, and the check on the next line turns that into the
  // error.
  pyrt::set_field(NO_DEFAULT, Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))).get());
  if (!NO_DEFAULT) return -1;
  if (define_order_state_class(m) < 0) return -1;
  if (pyrt::publish_private_variable(m, kInstructionChanges, md_instruction_changes, kInstructionChangesSig) < 0)
    return -1;
  // The members are cached last because the caches read OrderType, TransactionSide and OrderState
  // from the module, which only exist after the imports and the class definition above.
  return side_members.cache(m) < 0 || order_type_members.cache(m) < 0 || state_members.cache(m) < 0 ? -1 : 0;
}

// NO_DEFAULT is None until module_level_code makes the real marker, so it is never null during
// set-up. The market-data base is imported first because readying both types copies its table and
// derives from its type. Constructors are registered last, as noted below.
int exec_module(PyObject* m) {
  pyrt::set_field(NO_DEFAULT, Py_None);
  if (record_kit::import_market_data() < 0) return -1;
  if (ready_trade_report(m) < 0 || ready_trade_instruction(m) < 0) return -1;
  if (import_classes() < 0 || bind_entries() < 0) return -1;
  if (module_level_code(m) < 0) return -1;
  // Last: from now on records of types 50 and 51 have constructors.
  return record_kit::register_constructors(
      {{"report_from_header", record_kit::from_header<&TradeReportType>},
       {"instruction_from_header", record_kit::from_header<&TradeInstructionType>}});
}

}  // namespace
}  // namespace orderkit

PYRT_DEFINE_MODULE(c_orderkit,
                   "Orders and fills: OrderState, TradeReport and TradeInstruction over the market-data base.", nullptr,
                   orderkit::exec_module, &orderkit::MODULE);
