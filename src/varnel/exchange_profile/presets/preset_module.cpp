/*
 * Gives the preset modules one set-up chain: bind_sessiongrid checks builtins.type, then the
 * datetime classes, then the c_sessiongrid classes against the sizes compiled here, then binds the
 * three profile variables. export_profile runs that whole chain before it imports anything into
 * the module. The first step that fails returns -1 at once, so a module whose layouts disagree
 * never receives a profile object.
 */
#include "preset_module.h"

#include "exchange_profile/sessiongrid.h"

namespace presets {

namespace {

constexpr const char kSessiongrid[] = "varnel.exchange_profile.c_sessiongrid";

}  // namespace

int bind_sessiongrid() {
  using namespace sessiongrid;
  const char* sg = kSessiongrid;
  // Every c_sessiongrid class is listed with this flag because each layout starts with a vtab
  // pointer; builtins.type is checked without it.
  constexpr bool kWithTable = true;
  if (pyrt::check_classes({{"builtins", "type", sizeof(PyHeapTypeObject)}}) < 0 || pyrt::check_datetime_classes() < 0)
    return -1;
  if (pyrt::check_classes({
          {sg, "SessionTime", sizeof(SessionTimeObject), kWithTable},
          {sg, "SessionTimeRange", sizeof(SessionTimeRangeObject), kWithTable},
          {sg, "SessionDate", sizeof(SessionDateObject), kWithTable},
          {sg, "SessionDateEx", sizeof(SessionDateExObject), kWithTable},
          {sg, "SessionDateRange", sizeof(SessionDateRangeObject), kWithTable},
          {sg, "SessionDateTime", sizeof(SessionDateTimeObject), kWithTable},
          {sg, "CallAuction", sizeof(CallAuctionObject), kWithTable},
          {sg, "SessionBreak", sizeof(SessionBreakObject), kWithTable},
          {sg, "ExchangeProfile", sizeof(ExchangeProfileObject), kWithTable},
      }) < 0)
    return -1;
  PyObject** variable = nullptr;
  // Each name is checked against kProfileSig; the first failure ends the loop with -1.
  for (const char* name : {"PROFILE", "PROFILE_CN", "PROFILE_DEFAULT"})
    if (pyrt::bind_variable(kSessiongrid, name, &variable, kProfileSig) < 0) return -1;
  return 0;
}

int export_profile(PyObject* m, const char* name) {
  if (bind_sessiongrid() < 0 || pyrt::import_from(m, "c_sessiongrid", name) < 0) return -1;
  return 0;
}

}  // namespace presets
