// Module set-up of varnel.exchange_profile.c_sessiongrid. The order of the steps is part of the
// module's contract with the modules that bind it: named entries first, then classes, then the
// module-level objects.

#include "c_tidewell.h"
#include "exchange_profile/core/active_profile.h"
#include "internal.h"

namespace sessiongrid {

PyDateTime_CAPI* DATETIME = nullptr;
PyObject* MODULE = nullptr;
PyObject* PROFILE = nullptr;
PyObject* PROFILE_CN = nullptr;
PyObject* PROFILE_DEFAULT = nullptr;

static_assert(sizeof(DateHead) == sizeof(PyDateTime_Date) &&
                  offsetof(DateHead, data) == offsetof(PyDateTime_Date, data),
              "DateHead must mirror PyDateTime_Date");

namespace {

int publish_entries(PyObject* m) {
  // Variables first, then functions, each in its published order.
  if (pyrt::publish_variable(m, "PROFILE", &PROFILE, kProfileSig) < 0 ||
      pyrt::publish_variable(m, "PROFILE_CN", &PROFILE_CN, kProfileSig) < 0 ||
      pyrt::publish_variable(m, "PROFILE_DEFAULT", &PROFILE_DEFAULT, kProfileSig) < 0)
    return -1;
  if (pyrt::publish_function(m, "unix_to_datetime", &unix_to_datetime, kUnixToDatetimeSig) < 0 ||
      pyrt::publish_function(m, "local_utc_offset_seconds", &local_utc_offset_seconds, kLocalUtcOffsetSig) < 0 ||
      pyrt::publish_function(m, "c_ex_profile_unix_to_datetime", &c_ex_profile_session_datetime_from_unix,
                             kSessionDatetimeFromUnixSig) < 0)
    return -1;
  return 0;
}

// The classes this module was compiled against (type and the datetime classes), each with the size
// of the structure it used; imported once every class of the module is ready.
int import_datetime_classes() {
  if (pyrt::check_classes({{"builtins", "type", sizeof(PyHeapTypeObject)}}) < 0) return -1;
  return pyrt::check_datetime_classes();
}

}  // namespace

// datetime.date, the base of SessionDate: imported right before SessionDate is readied, with the
// datetime C API.
int import_date_class() {
  DATETIME = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  if (!DATETIME) return -1;
  return pyrt::check_classes({{"datetime", "date", sizeof(PyDateTime_Date)}});
}

namespace {

int module_level_code(PyObject* m) {
  pyrt::Ref enum_module = pyrt::Ref::steal(PyImport_ImportModule("enum"));
  if (!enum_module || PyModule_AddObjectRef(m, "enum", enum_module.get()) < 0) return -1;
  pyrt::Ref datetime = pyrt::Ref::steal(PyImport_ImportModule("datetime"));
  if (!datetime) return -1;
  pyrt::Ref timezone = pyrt::Ref::steal(PyObject_GetAttrString(datetime.get(), "timezone"));
  if (!timezone || PyModule_AddObjectRef(m, "timezone", timezone.get()) < 0) return -1;
  if (pyrt::import_from(m, "", "LOGGER") < 0) return -1;

  if (c_ex_profile_promote_globals() != 0) {
    PyErr_SetString(PyExc_ImportError, "exchange_profile globals not promoted — build issue");
    return -1;
  }
  if (define_enums(m) < 0) return -1;
  if (PyModule_AddFunctions(m, module_functions) < 0) return -1;
  return make_profiles(m);
}

int exec_module(PyObject* m) {
  // PROFILE, PROFILE_CN and PROFILE_DEFAULT hold None until the profiles exist.
  pyrt::set_field(PROFILE, Py_None);
  pyrt::set_field(PROFILE_CN, Py_None);
  pyrt::set_field(PROFILE_DEFAULT, Py_None);
  for (auto [name, value] :
       {std::pair{"PROFILE", PROFILE}, {"PROFILE_CN", PROFILE_CN}, {"PROFILE_DEFAULT", PROFILE_DEFAULT}})
    if (PyModule_AddObjectRef(m, name, value) < 0) return -1;
  if (publish_entries(m) < 0) return -1;
  // Classes in their set-up order; datetime.date is imported right before its subclass.
  if (ready_session_time(m) < 0 || import_date_class() < 0 || ready_session_date(m) < 0 ||
      ready_session_date_ex(m) < 0 || ready_date_range(m) < 0 || ready_session_datetime(m) < 0 ||
      ready_auction_and_break(m) < 0 || ready_exchange_profile(m) < 0)
    return -1;
  if (import_datetime_classes() < 0) return -1;
  return module_level_code(m);
}

}  // namespace
}  // namespace sessiongrid

PYRT_DEFINE_MODULE(c_sessiongrid, "Exchange sessions, trading calendars and the process-wide active profile.", nullptr,
                   sessiongrid::exec_module, &sessiongrid::MODULE, "init varnel.exchange_profile.c_sessiongrid");
