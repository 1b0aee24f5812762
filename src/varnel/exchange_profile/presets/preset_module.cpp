#include "preset_module.h"

#include <datetime.h>

#include <tuple>

#include "exchange_profile/sessiongrid.h"

namespace presets {

namespace {

constexpr const char kSessiongrid[] = "varnel.exchange_profile.c_sessiongrid";

template <class Table>
int import_checked(const char* name, Py_ssize_t size) {
  const Table* table = nullptr;
  return pyrt::import_type(kSessiongrid, name, size, &table) ? 0 : -1;
}

}  // namespace

int bind_sessiongrid() {
  using namespace sessiongrid;
  const std::tuple<const char*, const char*, Py_ssize_t> plain[] = {
      {"builtins", "type", sizeof(PyHeapTypeObject)},      {"datetime", "date", sizeof(PyDateTime_Date)},
      {"datetime", "time", sizeof(PyDateTime_Time)},       {"datetime", "datetime", sizeof(PyDateTime_DateTime)},
      {"datetime", "timedelta", sizeof(PyDateTime_Delta)}, {"datetime", "tzinfo", sizeof(PyDateTime_TZInfo)},
  };
  for (auto& [module, name, size] : plain)
    if (!pyrt::import_type(module, name, size)) return -1;
  if (import_checked<SessionTimeMethods>("SessionTime", sizeof(SessionTimeObject)) < 0 ||
      import_checked<SessionTimeRangeMethods>("SessionTimeRange", sizeof(SessionTimeRangeObject)) < 0 ||
      import_checked<SessionDateMethods>("SessionDate", sizeof(SessionDateObject)) < 0 ||
      import_checked<SessionDateExMethods>("SessionDateEx", sizeof(SessionDateExObject)) < 0 ||
      import_checked<SessionDateRangeMethods>("SessionDateRange", sizeof(SessionDateRangeObject)) < 0 ||
      import_checked<SessionDateTimeMethods>("SessionDateTime", sizeof(SessionDateTimeObject)) < 0 ||
      import_checked<CallAuctionMethods>("CallAuction", sizeof(CallAuctionObject)) < 0 ||
      import_checked<SessionBreakMethods>("SessionBreak", sizeof(SessionBreakObject)) < 0 ||
      import_checked<ExchangeProfileMethods>("ExchangeProfile", sizeof(ExchangeProfileObject)) < 0)
    return -1;
  PyObject** variable = nullptr;
  for (const char* name : {"PROFILE", "PROFILE_CN", "PROFILE_DEFAULT"})
    if (pyrt::bind_variable(kSessiongrid, name, &variable, kProfileSig) < 0) return -1;
  return 0;
}

int export_profile(PyObject* m, const char* name) {
  if (bind_sessiongrid() < 0 || pyrt::import_from(m, "c_sessiongrid", name) < 0) return -1;
  return 0;
}

}  // namespace presets
