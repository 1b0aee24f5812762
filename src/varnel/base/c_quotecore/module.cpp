// Module set-up of varnel.base.c_quotecore.c_quotecore: named entries first, then the classes,
// then the bindings of the modules it builds on, then the module-level objects.
#include <tuple>

#include "quotecore_internal.h"

namespace quotecore {

using pyrt::Ref;

// Set through the address passed to PYRT_DEFINE_MODULE below, and read by module_attr for names
// looked up at call time.
PyObject* MODULE = nullptr;
// Each of these holds the address of another module's global, filled by import_and_bind, so a read
// through it sees the exporter's current value rather than a copy taken at import.
allocator_protocol** MD_DEFAULT_ALLOCATOR = nullptr;
istr_map** C_POOL = nullptr;
istr_map** C_INTRA_POOL = nullptr;
PyObject** INT128_MIN = nullptr;
PyObject** UINT128_MAX = nullptr;
PyObject** PROFILE = nullptr;
sessiongrid::SessionDatetimeFromUnixFn unix_to_datetime = nullptr;
// Imported session classes, each checked against the size of the struct this module was built
// with; the method tables come with the first three.
PyTypeObject* SessionTimeType = nullptr;
PyTypeObject* SessionDateType = nullptr;
PyTypeObject* SessionDateTimeType = nullptr;
PyTypeObject* ExchangeProfileType = nullptr;
const sessiongrid::SessionTimeMethods* session_time_methods = nullptr;
const sessiongrid::SessionDateMethods* session_date_methods = nullptr;
const sessiongrid::SessionDateTimeMethods* session_datetime_methods = nullptr;
PyTypeObject* EnvConfigContextType = nullptr;

// Returns a new reference, or null with AttributeError set if MODULE has no such name.
PyObject* module_attr(const char* name) { return PyObject_GetAttrString(MODULE, name); }

namespace {

// Publishes the six native functions, the eight registry slots and the book variables, each under
// the signature string an importer must ask for; any failure stops the chain with -1.
int publish_entries(PyObject* m) {
  if (pyrt::publish_function(m, "c_get_long_id", &c_get_long_id, kGetLongIdSig) < 0 ||
      pyrt::publish_function(m, "c_get_id", &c_get_id, kGetIdSig) < 0 ||
      pyrt::publish_function(m, "c_init_buffer", &c_init_buffer, kInitBufferSig) < 0 ||
      pyrt::publish_function(m, "c_deserialize_buffer", &c_deserialize_buffer, kDeserializeBufferSig) < 0 ||
      pyrt::publish_function(m, "c_set_long_id", &c_set_long_id, kSetLongIdSig) < 0 ||
      pyrt::publish_function(m, "c_set_id", &c_set_id, kSetIdSig) < 0)
    return -1;
  // Each registry name is published at its slot's address, so a record module that binds the name
  // (register_constructor) can write its own constructor into the slot.
  for (const auto& entry : kRegistry)
    if (pyrt::publish_variable(m, entry.name, registry_slot(entry.dtype), kFromHeaderSig) < 0) return -1;
  // The presets are published by address, so what readers see is whatever MD_BOOK5/10/20 hold at
  // the time they read.
  return pyrt::publish_variable(m, "MD_CFG_BOOK_SIZE", &MD_CFG_BOOK_SIZE, kBookSizeSig) < 0 ||
                 pyrt::publish_variable(m, "MD_BOOK10", &MD_BOOK10, kBookContextSig) < 0 ||
                 pyrt::publish_variable(m, "MD_BOOK20", &MD_BOOK20, kBookContextSig) < 0 ||
                 pyrt::publish_variable(m, "MD_BOOK5", &MD_BOOK5, kBookContextSig) < 0
             ? -1
             : 0;
}

// EnvConfigContextType is set before ready_book_config and ready_market_data run; the released
// reference is kept for the life of the process.
int ready_classes(PyObject* m) {
  EnvConfigContextType =
      pyrt::import_type(kMintrelEnvModule, "EnvConfigContext", sizeof(EnvConfigContextObject)).release();
  if (!EnvConfigContextType) return -1;
  if (ready_book_config(m) < 0 || ready_market_data(m) < 0) return -1;
  return ready_filter_mode(m);
}

// The classes imported here are kept for the life of the process (module globals).
int import_and_bind() {
  using namespace sessiongrid;
  // The local kModule names the session module; without it, the bare name would resolve to this
  // module's own quotecore::kModule.
  const char* kModule = sessiongrid::kModule;
  // The || chain stops at the first failed import, leaving the later type pointers null.
  if (!(SessionTimeType =
            pyrt::import_type(kModule, "SessionTime", sizeof(SessionTimeObject), &session_time_methods).release()) ||
      !(SessionDateType =
            pyrt::import_type(kModule, "SessionDate", sizeof(SessionDateObject), &session_date_methods).release()) ||
      !(SessionDateTimeType =
            pyrt::import_type(kModule, "SessionDateTime", sizeof(SessionDateTimeObject), &session_datetime_methods)
                .release()) ||
      !(ExchangeProfileType = pyrt::import_type(kModule, "ExchangeProfile", sizeof(ExchangeProfileObject)).release()))
    return -1;
  if (pyrt::bind_variable(kMemplanModule, "MD_DEFAULT_ALLOCATOR", &MD_DEFAULT_ALLOCATOR, kAllocatorProtocolPtrSig) <
          0 ||
      pyrt::bind_variable(kInternModule, "C_POOL", &C_POOL, kPoolSig) < 0 ||
      pyrt::bind_variable(kInternModule, "C_INTRA_POOL", &C_INTRA_POOL, kPoolSig) < 0 ||
      pyrt::bind_variable(kMintrelPylongModule, "_INT128_MIN", &INT128_MIN, kPyObjectSig) < 0 ||
      pyrt::bind_variable(kMintrelPylongModule, "_UINT128_MAX", &UINT128_MAX, kPyObjectSig) < 0 ||
      pyrt::bind_variable(kModule, "PROFILE", &PROFILE, kProfileSig) < 0)
    return -1;
  return pyrt::bind_function(kModule, "c_ex_profile_unix_to_datetime", &unix_to_datetime, kSessionDatetimeFromUnixSig);
}

// DataType, from the native type table.
int define_data_type(PyObject* m) {
  // Builds an int enum from the native type table; the members are then cached so a lookup by type
  // code avoids a module-attribute read.
  Ref cls = pyrt::int_enum("DataType", quotecore::kModule, c_md_dtype_entry);
  if (!cls || PyModule_AddObjectRef(m, "DataType", cls.get()) < 0) return -1;
  return data_type_members.cache(m);
}

int build_config(PyObject* m) {
  // MappingProxyType wraps each section and the outer dict, so Python code can read CONFIG but not
  // change it.
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  Ref proxy = types ? Ref::steal(PyObject_GetAttrString(types.get(), "MappingProxyType")) : Ref();
  if (!proxy) return -1;
  // The format codes must match the argument widths: n takes Py_ssize_t, hence the casts from
  // size_t; i takes int; O takes Py_False and adds its own reference.
  Ref market_data = Ref::steal(Py_BuildValue(
      "{sOsnsnsnsisisisisisnsnsi}", "DEBUG", Py_False, "BOOK_SIZE", Py_ssize_t(MD_CFG_BOOK_SIZE), "ID_SIZE",
      Py_ssize_t(ID_SIZE), "LONG_ID_SIZE", Py_ssize_t(LONG_ID_SIZE), "MAX_WORKERS", 128, "MID_ALLOW_INT64", 1,
      "MID_ALLOW_INT128", 1, "LONG_MID_ALLOW_INT64", 1, "LONG_MID_ALLOW_INT128", 1, "DTYPE_MIN_SIZE",
      Py_ssize_t(DTYPE_MIN_SIZE), "DTYPE_MAX_SIZE", Py_ssize_t(DTYPE_MAX_SIZE), "MD_FILTER_ALL", int(MD_FILTER_ALL)));
  Ref buffer = Ref::steal(Py_BuildValue("{sisi}", "MD_BUF_PTR_DEFAULT_CAP", 16, "MD_BUF_DATA_DEFAULT_CAP", 1024));
  Ref profile = Ref::steal(
      Py_BuildValue("{sdsdsdsdsdsisisisisi}", "SECONDS_PER_DAY", SECONDS_PER_DAY, "SECONDS_PER_HOUR", SECONDS_PER_HOUR,
                    "SECONDS_PER_MINUTE", SECONDS_PER_MINUTE, "NANOS_PER_SECOND", NANOS_PER_SECOND, "MICROS_PER_SECOND",
                    MICROS_PER_SECOND, "UNIX_EPOCH_ORDINAL", UNIX_EPOCH_ORDINAL, "EX_PROFILE_ID_SIZE",
                    EX_PROFILE_ID_SIZE, "EX_PROFILE_MIN_YEAR", EX_PROFILE_MIN_YEAR, "EX_PROFILE_MAX_YEAR",
                    EX_PROFILE_MAX_YEAR, "EX_PROFILE_MAX_ORDINAL", EX_PROFILE_MAX_ORDINAL));
  Ref outer = Ref::steal(PyDict_New());
  // A failed build of any section is caught here; each Ref drops whatever was built.
  if (!market_data || !buffer || !profile || !outer) return -1;
  // Each section gets its own proxy, so the inner dicts are read-only too, not just the outer
  // mapping.
  for (auto [name, section] :
       {std::pair{"market_data", &market_data}, {"market_data_buffer", &buffer}, {"exchange_profile", &profile}}) {
    Ref view = Ref::steal(PyObject_CallOneArg(proxy.get(), section->get()));
    if (!view || PyDict_SetItemString(outer.get(), name, view.get()) < 0) return -1;
  }
  Ref config = Ref::steal(PyObject_CallOneArg(proxy.get(), outer.get()));
  // PyModule_AddObjectRef takes its own reference; the Ref drops this function's one on return.
  return config ? PyModule_AddObjectRef(m, "CONFIG", config.get()) : -1;
}

int module_level_code(PyObject* m) {
  Ref uuid = Ref::steal(PyImport_ImportModule("uuid"));
  if (!uuid || PyModule_AddObjectRef(m, "uuid", uuid.get()) < 0) return -1;
  if (define_data_type(m) < 0) return -1;
  if (make_book_presets(m) < 0) return -1;
  if (finish_filter_mode(m) < 0) return -1;
  if (build_config(m) < 0) return -1;
  return make_runtime_config(m);
}

// The three preset variables start as None; their addresses are published just after, before
// module-level code sets them.
int exec_module(PyObject* m) {
  for (auto [name, var] : {std::pair{"MD_BOOK5", &MD_BOOK5}, {"MD_BOOK10", &MD_BOOK10}, {"MD_BOOK20", &MD_BOOK20}})
    pyrt::set_field(*var, Py_None);
  // Steps run in this order and each stops the module's execution on failure: publish names, ready
  // classes, bind other modules, then module-level code.
  if (publish_entries(m) < 0) return -1;
  if (ready_classes(m) < 0) return -1;
  if (import_and_bind() < 0) return -1;
  return module_level_code(m);
}

}  // namespace
}  // namespace quotecore

// The last argument is where the module object is stored, which makes it available to module_attr.
PYRT_DEFINE_MODULE(c_quotecore,
                   "Market-data records: MarketData and its registry, the byte form, identifiers, FilterMode.", nullptr,
                   quotecore::exec_module, &quotecore::MODULE);
