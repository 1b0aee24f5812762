// varnel.engine.c_feedhub: the market engine. Monitors (user objects that see every record and
// publish a value), the MonitorManager that feeds them, the MarketDataService that keeps the last
// price and time per ticker, and the process-wide service MDS.
#include "base/memplan_api.h"
#include "internal.h"

namespace feedhub {

using pyrt::Ref;

// Filled by import_classes; the reference is held by this global and never released in this file.
PyTypeObject* InternalDataType = nullptr;
// Left null until bind_entries binds it.
allocator_protocol** MD_DEFAULT_ALLOCATOR = nullptr;
PyObject* MDS = nullptr;
PyObject* MODULE = nullptr;
// Interned attribute names, filled once by make_names before any monitor code looks them up.
Names names{};

// A slot that is already set is kept, so running this again interns nothing twice. On the first
// failure it returns -1 with the interning error pending, and any slots filled before it stay
// filled.
int make_names() {
  struct Item {
    PyObject** slot;
    const char* text;
  };
  const Item items[] = {
      {&names.monitor, "monitor"}, {&names.monitor_id, "monitor_id"}, {&names.monitor_name, "monitor_name"},
      {&names.enabled, "enabled"}, {&names.call, "__call__"},         {&names.value, "value"},
      {&names.name, "name"}};
  for (const Item& item : items)
    if (!*item.slot && !(*item.slot = PyUnicode_InternFromString(item.text))) return -1;
  return 0;
}

// None passes only when none_allowed is true.
bool check_market_data(PyObject* obj, const char* name, bool none_allowed) {
  return record_kit::check_instance(obj, record_kit::MarketDataType, name, "MarketData", none_allowed);
}

// The key goes inside a one-element tuple because a bare tuple key would otherwise be spread into
// the KeyError's arguments. If packing fails, its MemoryError is the pending error instead.
void raise_key_error(PyObject* key) {
  Ref args = Ref::steal(PyTuple_Pack(1, key));
  if (args) PyErr_SetObject(PyExc_KeyError, args.get());
}

int pop_key(PyObject* dict, PyObject* key) {
  Ref held = Ref::borrow(dict);
  Ref k = Ref::borrow(key);
  // The lookup may run the key's own __hash__ and __eq__, so the dict and the key are held until
  // the delete is done. A lookup error stays pending, and KeyError is raised only for a plain
  // miss.
  Ref removed = Ref::borrow(PyDict_GetItemWithError(dict, key));
  if (!removed) {
    if (!PyErr_Occurred()) raise_key_error(key);
    return -1;
  }
  return PyDict_DelItem(dict, key);
}

// The native methods return void, so a Python wrapper reports failure only through the pending
// exception. It returns NULL if one is set, and None otherwise.
PyObject* none_or_error() {
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

namespace {
// Entry i holds the bound address for quotecore::kRegistry[i], so both are indexed alike.
record_kit::RegistryAddresses registry;
}  // namespace

// The first entry with a matching dtype decides. It is true only when both its address and the
// constructor it points to are non-null, and an unknown dtype gives false.
bool has_constructor(int32_t dtype) {
  for (size_t i = 0; i < std::size(quotecore::kRegistry); ++i)
    if (quotecore::kRegistry[i].dtype == dtype) return registry[i] && *registry[i];
  return false;
}

namespace {

// The monitor base class. Made by a factory run in the module's namespace, so the class belongs
// to this module while the factory itself never becomes a module attribute.
constexpr const char kMonitorSource[] = R"PY(
def _make_market_data_monitor(abc, uuid, Any, MarketData):
    class MarketDataMonitor(metaclass=abc.ABCMeta):
        """Base class of market-data monitors: see every record fed, publish a value."""

        def __init__(self, name: str, monitor_id: Any = None):
            if type(name) is not str:
                raise TypeError("Argument 'name' has incorrect type (expected str, got %s)"
                                % type(name).__name__)
            self.name = name
            self.monitor_id = monitor_id if monitor_id else uuid.uuid4()
            self.enabled = True

        @abc.abstractmethod
        def __call__(self, market_data: MarketData, **kwargs):
            if not isinstance(market_data, MarketData):
                raise TypeError("Argument 'market_data' has incorrect type (expected MarketData, got %s)"
                                % type(market_data).__name__)
            return None

        @abc.abstractmethod
        def clear(self) -> None:
            return None

        @property
        @abc.abstractmethod
        def value(self) -> dict[str, float] | float:
            return None

        @property
        def is_ready(self) -> bool:
            return True

    for member in (MarketDataMonitor.__init__, MarketDataMonitor.__call__, MarketDataMonitor.clear,
                   MarketDataMonitor.value.fget, MarketDataMonitor.is_ready.fget):
        member.__qualname__ = "MarketDataMonitor." + member.__name__
    MarketDataMonitor.__qualname__ = "MarketDataMonitor"
    return MarketDataMonitor
)PY";

int run_module_code(PyObject* m) {
  PyObject* globals = PyModule_GetDict(m);
  constexpr const char kImports[] = "import abc\nimport uuid\nfrom typing import Any\n";
  // The imports run in the module's globals, which makes abc, uuid and Any module attributes that
  // the factory call reads back.
  Ref r = Ref::steal(PyRun_String(kImports, Py_file_input, globals, globals));
  if (!r || pyrt::import_from(m, "", "LOGGER") < 0) return -1;

  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return -1;
  r = Ref::steal(PyRun_String(kMonitorSource, Py_file_input, globals, locals.get()));
  PyObject* factory = r ? PyDict_GetItemString(locals.get(), "_make_market_data_monitor") : nullptr;
  if (!factory) return -1;
  // Each lookup runs only if the one before it succeeded, so the first failure's exception is the
  // one returned.
  Ref abc = Ref::steal(PyObject_GetAttrString(m, "abc"));
  Ref uuid = abc ? Ref::steal(PyObject_GetAttrString(m, "uuid")) : Ref();
  Ref any = uuid ? Ref::steal(PyObject_GetAttrString(m, "Any")) : Ref();
  Ref cls =
      any ? Ref::steal(PyObject_CallFunctionObjArgs(factory, abc.get(), uuid.get(), any.get(),
                                                    reinterpret_cast<PyObject*>(record_kit::MarketDataType), nullptr))
          : Ref();
  if (!cls || PyModule_AddObjectRef(m, "MarketDataMonitor", cls.get()) < 0) return -1;

  // This needs MarketDataServiceType to be readied first, which exec_module does before this runs.
  Ref service = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&MarketDataServiceType)));
  if (!service || PyModule_AddObjectRef(m, "MDS", service.get()) < 0) return -1;
  // The module attribute keeps its own reference, and the released one belongs to the MDS global
  // until undo drops it.
  MDS = service.release();
  return 0;
}

int import_classes() {
  if (record_kit::import_market_data() < 0 || record_kit::import_common_classes() < 0) return -1;
  InternalDataType =
      pyrt::import_type("varnel.base.c_quotecore.c_sidechan", "InternalData", sizeof(quotecore::MarketDataObject))
          .release();
  return InternalDataType ? 0 : -1;
}

// Variables before functions: the allocator template that copies of kept views are made with,
// then what every module over the market-data base binds (which ends with its one function).
int bind_entries() {
  if (pyrt::bind_variable(kMemplanModule, "MD_DEFAULT_ALLOCATOR", &MD_DEFAULT_ALLOCATOR, kAllocatorProtocolPtrSig) < 0)
    return -1;
  return record_kit::bind_common_entries(registry);
}

// The order matters. The names are interned and both types readied before anything creates
// objects, and MarketDataType is imported before run_module_code passes it to the factory. MDS is
// published while still null and filled at the very end.
int exec_module(PyObject* m) {
  if (pyrt::publish_variable(m, "MDS", &MDS, kMDSSig) < 0) return -1;
  if (make_names() < 0) return -1;
  if (ready_monitor_manager(m) < 0 || ready_market_data_service(m) < 0) return -1;
  if (import_classes() < 0 || bind_entries() < 0) return -1;
  return run_module_code(m);
}

// Only the global's reference is dropped, and the module attribute keeps its own.
void undo() { Py_CLEAR(MDS); }

}  // namespace
}  // namespace feedhub

PYRT_DEFINE_MODULE(c_feedhub, "The market engine: monitors, their manager and the market-data service.", nullptr,
                   feedhub::exec_module, &feedhub::MODULE, nullptr, feedhub::undo);
