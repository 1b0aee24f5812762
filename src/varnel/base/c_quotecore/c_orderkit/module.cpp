// varnel.base.c_quotecore.c_orderkit: the vocabulary of orders and fills (OrderState), trade
// reports and trade instructions. Its set-up ends by storing the two record constructors into the
// market-data base's registry, so records of types 50 and 51 come back as these classes.
#include "internal.h"

namespace orderkit {

using pyrt::Ref;

PyObject* MODULE = nullptr;
PyObject* NO_DEFAULT = nullptr;
quotecore::GetLongIdFn get_long_id = nullptr;
quotecore::SetLongIdFn set_long_id = nullptr;
PyTypeObject* TransactionDataType = nullptr;

namespace {

records::RegistryAddresses registry;

// ---- OrderState ---------------------------------------------------------------------------------
// The state sets and texts come from the native state table: info(value, which) converts the
// member's value to md_order_state and answers working (0), placed (1), done (2) or the name (3).
PyObject* state_info(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    pyrt::raise_argtuple_invalid("state_info", true, 2, 2, nargs);
    return nullptr;
  }
  int32_t state;
  long which = PyLong_AsLong(args[1]);
  if ((which == -1 && PyErr_Occurred()) || !pyrt::to_int(args[0], &state, "md_order_state")) return nullptr;
  switch (which) {
    case 0: return PyBool_FromLong(md_order_state_is_working(state));
    case 1: return PyBool_FromLong(md_order_state_is_placed(state));
    case 2: return PyBool_FromLong(md_order_state_is_done(state));
    default: return PyUnicode_FromString(md_order_state_name(state));
  }
}
PyMethodDef state_info_def = {"state_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(state_info)),
                              METH_FASTCALL, nullptr};

constexpr const char kOrderStateSource[] = R"(
def _make_order_state(enum, info):
    class OrderState(enum.IntEnum):
        STATE_UNKNOWN = 0
        STATE_REJECTED = 1
        STATE_INVALID = 2
        STATE_PENDING = 3
        STATE_SENT = 4
        STATE_PLACED = 5
        STATE_PARTFILLED = 6
        STATE_FILLED = 7
        STATE_CANCELING = 8
        STATE_CANCELED = 9
        UNKNOWN = STATE_UNKNOWN
        Rejected = STATE_REJECTED
        Invalid = STATE_INVALID
        Pending = STATE_PENDING
        Sent = STATE_SENT
        Placed = STATE_PLACED
        PartFilled = STATE_PARTFILLED
        Filled = STATE_FILLED
        Canceling = STATE_CANCELING
        Canceled = STATE_CANCELED

        def __hash__(self):
            return self.value

        @property
        def is_working(self):
            return info(self.value, 0)

        @property
        def is_placed(self):
            return info(self.value, 1)

        @property
        def is_done(self):
            return info(self.value, 2)

        @property
        def state_name(self):
            return info(self.value, 3)

    OrderState.__qualname__ = "OrderState"
    return OrderState
)";

int define_order_state_class(PyObject* m) {
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return -1;
  // Run with the module's globals (so the class's module is this one) and a private namespace for
  // the factory, which therefore never becomes a module attribute.
  Ref r = Ref::steal(PyRun_String(kOrderStateSource, Py_file_input, PyModule_GetDict(m), locals.get()));
  PyObject* factory = r ? PyDict_GetItemString(locals.get(), "_make_order_state") : nullptr;
  Ref info = factory ? Ref::steal(PyCFunction_New(&state_info_def, nullptr)) : Ref();
  Ref enum_module = info ? Ref::steal(PyObject_GetAttrString(m, "enum")) : Ref();
  Ref cls = enum_module ? Ref::steal(PyObject_CallFunctionObjArgs(factory, enum_module.get(), info.get(), nullptr))
                        : Ref();
  return cls ? PyModule_AddObjectRef(m, "OrderState", cls.get()) : -1;
}

// ---- set-up -------------------------------------------------------------------------------------
int import_classes() {
  if (records::import_common_classes() < 0) return -1;
  if (!pyrt::import_type("builtins", "type", sizeof(PyHeapTypeObject))) return -1;
  constexpr const char kTransaction[] = "varnel.base.c_quotecore.c_transaction";
  for (const char* name : {"OrderData", "TradeData"})
    if (!pyrt::import_type(kTransaction, name, sizeof(MarketDataObject))) return -1;
  TransactionDataType = pyrt::import_type(kTransaction, "TransactionData", sizeof(MarketDataObject)).release();
  return TransactionDataType ? 0 : -1;
}

int bind_entries() {
  if (records::bind_common_entries(registry) < 0) return -1;
  const char* qc = quotecore::kModule;
  if (pyrt::bind_function(qc, "c_get_long_id", &get_long_id, quotecore::kGetLongIdSig) < 0) return -1;
  return pyrt::bind_function(qc, "c_set_long_id", &set_long_id, quotecore::kSetLongIdSig);
}

int module_level_code(PyObject* m) {
  for (const char* name : {"enum", "json", "time", "uuid"}) {
    Ref module = Ref::steal(PyImport_ImportModule(name));
    if (!module || PyModule_AddObjectRef(m, name, module.get()) < 0) return -1;
  }
  Ref base = Ref::steal(PyImport_ImportModule("varnel.base"));
  Ref logger = base ? Ref::steal(PyObject_GetAttrString(base.get(), "LOGGER")) : Ref();
  if (!logger || PyModule_AddObjectRef(m, "LOGGER", logger.get()) < 0) return -1;
  if (pyrt::import_from(m, "c_transaction", "OrderType") < 0 ||
      pyrt::import_from(m, "c_transaction", "TransactionSide") < 0)
    return -1;
  pyrt::set_field(NO_DEFAULT, Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))).get());
  if (!NO_DEFAULT) return -1;
  if (define_order_state_class(m) < 0) return -1;
  return side_members.cache(m) < 0 || order_type_members.cache(m) < 0 || state_members.cache(m) < 0 ? -1 : 0;
}

int exec_module(PyObject* m) {
  pyrt::set_field(NO_DEFAULT, Py_None);
  if (records::import_market_data() < 0) return -1;
  if (ready_trade_report(m) < 0 || ready_trade_instruction(m) < 0) return -1;
  if (import_classes() < 0 || bind_entries() < 0) return -1;
  if (module_level_code(m) < 0) return -1;
  // Last: from now on records of types 50 and 51 have constructors.
  return records::register_constructors({{"report_from_header", records::from_header<&TradeReportType>},
                                         {"instruction_from_header", records::from_header<&TradeInstructionType>}});
}

}  // namespace
}  // namespace orderkit

PYRT_DEFINE_MODULE(c_orderkit,
                   "Orders and fills: OrderState, TradeReport and TradeInstruction over the market-data base.",
                   nullptr, orderkit::exec_module, &orderkit::MODULE);
