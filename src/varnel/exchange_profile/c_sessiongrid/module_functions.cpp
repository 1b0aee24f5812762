// The module's two functions: the machine's UTC offset and Unix time to a date-time.
#include "exchange_profile/core/active_profile.h"
#include "internal.h"

namespace sessiongrid {

double local_utc_offset_seconds() { return c_ex_profile_local_utc_offset_seconds(); }

// "unix_ts: <float repr> out of range."
static void raise_out_of_range(double unix_ts) {
  pyrt::Ref f = pyrt::Ref::steal(PyFloat_FromDouble(unix_ts));
  // When the float cannot be built, its error stays set and no ValueError replaces it; the caller
  // still returns null.
  if (!f) return;
  PyErr_Format(PyExc_ValueError, "unix_ts: %R out of range.", f.get());
}

PyObject* unix_to_datetime(double unix_ts) {
  session_datetime_t rec{};
  // A nonzero status from the core conversion means the instant cannot be represented, and is
  // reported as a ValueError.
  if (c_ex_profile_session_datetime_from_unix(unix_ts, &rec) != 0) {
    raise_out_of_range(unix_ts);
    return nullptr;
  }
  // The zone of the bound profile: None (naive local time) when it equals the machine's zone.
  PyObject* tz = Py_None;
  // PROFILE is read on every call, so rebinding it changes the zone of later results; a profile
  // with a null time_zone falls back to None.
  if (PROFILE && PROFILE != Py_None) tz = reinterpret_cast<ExchangeProfileObject*>(PROFILE)->time_zone;
  if (!tz) tz = Py_None;
  // Integer division truncates nanoseconds to microseconds, e.g. 1999 ns becomes 1 µs.
  return DATETIME->DateTime_FromDateAndTime(rec.date.year, rec.date.month, rec.date.day, rec.time.hour, rec.time.minute,
                                            rec.time.second, static_cast<int>(rec.time.nanosecond / 1000), tz,
                                            DATETIME->DateTimeType);
}

static PyObject* py_local_utc_offset_seconds(PyObject*, PyObject*) {
  return PyFloat_FromDouble(local_utc_offset_seconds());
}

static PyObject* py_unix_to_datetime(PyObject*, PyObject* arg) {
  double u;
  // A failed conversion leaves its exception set for the caller.
  if (!pyrt::to_double(arg, &u)) return nullptr;
  return unix_to_datetime(u);
}

PyMethodDef module_functions[] = {
    {"local_utc_offset_seconds", py_local_utc_offset_seconds, METH_NOARGS, "local_utc_offset_seconds() -> double"},
    {"unix_to_datetime", py_unix_to_datetime, METH_O, "unix_to_datetime(double unix_ts) -> datetime"},
    {nullptr, nullptr, 0, nullptr}};

PyObject* module_attr(const char* name) { return PyObject_GetAttrString(MODULE, name); }

PyObject* enum_member(const char* enum_name, long code) {
  // The enum class is looked up on the module at each call; a failed lookup or constructor call
  // returns null with the exception set.
  pyrt::Ref cls = pyrt::Ref::steal(module_attr(enum_name));
  if (!cls) return nullptr;
  return PyObject_CallFunction(cls.get(), "l", code);
}

}  // namespace sessiongrid
