// What SessionDate and SessionDateEx share: the same session-date API over the same 6-byte record.
// The two classes differ in how they reach their record (SessionDate makes one on demand from its
// inherited date value; SessionDateEx may simply have none), so the shared methods are templates
// over a record getter.
#pragma once
#include <cstdint>

#include "exchange_profile/core/active_profile.h"
#include "session_core/calendar.h"
#include "internal.h"

namespace sessiongrid::dates {

// Reaches the record of `self` for an operation. Returns false with an exception set when the
// operation cannot go on; *out may be null on success for the getters that allow no record.
using RecordGetter = bool (*)(PyObject* self, session_date_t** out);

// Year, month and day of a datetime.date's own value (for a SessionDate its inherited value).
struct Ymd {
  uint16_t year;
  uint8_t month;
  uint8_t day;
};
Ymd ymd_of(PyObject* date);

// Writes into the record the session type the active profile gives its day (1 when none is active).
void resolve_session_type(session_date_t* rec);

// Writes year, month and day without a validity test, then the session type the active profile
// gives that day (1 when none is active). -1 for no record.
int session_date_init(session_date_t* rec, uint16_t year, uint8_t month, uint8_t day);

// The record that stands in for a plain datetime.date operand (its session type resolved).
session_date_t record_of_date(PyObject* date);

// Date order; the same record is equal and a missing record sorts before every record.
int compare(const session_date_t* a, const session_date_t* b);

// A new zero-filled record holding `src` shifted by `days`, with the session type the active profile
// gives the new day (days <= 0 through days_before, so 0 copies the whole record, type included;
// the most negative count simply fails). Null with MemoryError set (naming `self`'s class), or null
// with no exception when the shift leaves the calendar; *routine then names the routine that
// refused.
session_date_t* new_shifted(PyObject* self, const session_date_t* src, int64_t days, const char** routine);
// The same shift written into `rec` itself (a non-zero shift resolves its type again); -1 (record
// unchanged) when it leaves the calendar.
int shift_in_place(session_date_t* rec, int64_t days);

// RuntimeError "<routine> failed with err code: <rc>". Returns null.
std::nullptr_t raise_routine_failed(const char* routine, int rc);
// ValueError "Resulting date out of range for <class> <op> timedelta: <str(td)>". Returns null.
std::nullptr_t raise_out_of_range(PyObject* self, const char* op, PyObject* td);

// The trading calendar from `start` to `end` as a new owning SessionDateRange, or RuntimeError when
// there is none.
PyObject* calendar_between(const session_date_t* start, const session_date_t* end);

// New owned records for the class methods (cls names the class in a MemoryError); null with an
// exception set.
session_date_t* record_from_unix(PyObject* cls, double unix_ts);
session_date_t* record_from_ordinal(PyObject* cls, uint32_t ordinal);

// A plain datetime.date of the record (datetime.date's ValueError for an invalid one).
PyObject* pydate_of(const session_date_t* rec);
// "<Class>(YYYY-MM-DD)" of the record.
PyObject* record_repr(PyObject* self, const session_date_t* rec);
PyObject* session_type_of(const session_date_t* rec);
bool is_weekend(const session_date_t* rec);

// Parameter parsing of the shared static and class methods (identical in both classes).
PyObject* is_leap_year(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* days_in_month(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* unix_to_ordinal(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* today(PyObject* cls, PyObject*);
PyObject* fromisocalendar(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* fromisoformat(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
bool parse_unix_ts(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, double* out);
bool parse_ordinal(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, uint32_t* out);
bool parse_days(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, int64_t* out);
// The `dt` parameter of from_pydate / override: any datetime.date.
pyrt::Ref parse_dt(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The year, month, day parameters of the constructors (uint16_t, uint8_t, uint8_t), and with
// `with_no_alloc` the keyword-only no_alloc by its truth value.
bool parse_ymd(const char* func, bool with_no_alloc, PyObject* args, PyObject* kwargs, Ymd* out, int* no_alloc);

// What an override of fork may return: an instance of `own` (the class defining fork) or None.
inline pyrt::Expect fork_result(PyTypeObject* own) { return {.type = own, .none_too = true, .name = class_name(own)}; }

// ---- Methods shared as templates over the record getter ---------------------------------------

template <RecordGetter Get>
PyObject* to_ordinal(PyObject* self, PyObject*) {
  session_date_t* r;
  if (!Get(self, &r)) return nullptr;
  return PyLong_FromUnsignedLong(c_ex_profile_date_to_ordinal(r));
}

template <RecordGetter Get>
PyObject* is_valid(PyObject* self, PyObject*) {
  session_date_t* r;
  if (!Get(self, &r)) return nullptr;
  return PyBool_FromLong(c_ex_profile_date_is_valid(r));
}

template <RecordGetter Get>
PyObject* is_weekend_method(PyObject* self, PyObject*) {
  session_date_t* r;
  if (!Get(self, &r)) return nullptr;
  return PyBool_FromLong(is_weekend(r));
}

template <RecordGetter Get>
PyObject* timestamp(PyObject* self, PyObject*) {
  session_date_t* r;
  if (!Get(self, &r)) return nullptr;
  return PyFloat_FromDouble(c_ex_profile_session_date_to_unix(r));
}

template <RecordGetter Get>
PyObject* to_pydate(PyObject* self, PyObject*) {
  session_date_t* r;
  if (!Get(self, &r)) return nullptr;
  return r ? pydate_of(r) : raise_no_record(self);
}

template <RecordGetter Get>
PyObject* session_type(PyObject* self, void*) {
  session_date_t* r;
  if (!Get(self, &r)) return nullptr;
  return r ? session_type_of(r) : raise_no_record(self);
}

// __deepcopy__(memo): a new owned record holding all six bytes of this one.
template <RecordGetter Get, PyObject* (*FromHeader)(session_date_t*, int)>
PyObject* deepcopy(PyObject* self, PyObject* /*memo*/) {
  session_date_t* rec;
  if (!Get(self, &rec)) return nullptr;
  if (!rec) return raise_no_record(self);
  auto* copy = static_cast<session_date_t*>(std::malloc(sizeof(session_date_t)));
  if (!copy) return raise_alloc_failed(Py_TYPE(self));
  *copy = *rec;
  return FromHeader(copy, 1);
}

// add_days(days): a new owned record shifted by days; a zero count is a view through fork when
// ZeroIsView, else a copy of the whole record.
template <class Obj, RecordGetter Get, PyObject* (*Fork)(Obj*, int), PyObject* (*FromHeader)(session_date_t*, int),
          bool ZeroIsView>
PyObject* add_days(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  int64_t days;
  if (!parse_days(args, nargs, kwnames, &days)) return nullptr;
  if (ZeroIsView && days == 0) return Fork(reinterpret_cast<Obj*>(self), 0);
  session_date_t* rec;
  if (!Get(self, &rec)) return nullptr;
  const char* routine;
  session_date_t* shifted = new_shifted(self, rec, days, &routine);
  if (!shifted) return PyErr_Occurred() ? nullptr : raise_routine_failed(routine, -1);
  return FromHeader(shifted, 1);
}

// __reduce__: (type(self).from_pydate, (self.to_pydate(),)).
PyObject* reduce(PyObject* self, PyObject*);

// Comparison with an object of the same class (its record as it is) or any other datetime.date
// (a stand-in record of its own value); anything else is refused, even by == and !=.
template <class Obj, PyTypeObject* Own, RecordGetter Get>
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  session_date_t* a;
  if (!Get(self, &a)) return nullptr;
  session_date_t tmp;
  const session_date_t* b;
  if (PyObject_TypeCheck(other, Own)) {
    b = reinterpret_cast<Obj*>(other)->header;
  } else if (is_date(other)) {
    tmp = record_of_date(other);
    b = &tmp;
  } else {
    PyErr_Format(PyExc_TypeError, "Can not compare %s with %s", class_name_of(self), class_name_of(other));
    return nullptr;
  }
  int c = compare(a, b);
  Py_RETURN_RICHCOMPARE(c, 0, op);
}

// a - b for a of the class: the calendar from b to a for a date, a shift back for a timedelta
// (zero days: a view through fork); reflected x - s for a plain date x: the calendar from s to x.
template <class Obj, PyTypeObject* Own, RecordGetter Get, PyObject* (*Fork)(Obj*, int),
          PyObject* (*FromHeader)(session_date_t*, int)>
PyObject* subtract(PyObject* a, PyObject* b) {
  if (PyObject_TypeCheck(a, Own)) {
    session_date_t* ra;
    if (!Get(a, &ra)) return nullptr;
    if (PyObject_TypeCheck(b, Own)) {
      session_date_t* rb;
      if (!Get(b, &rb)) return nullptr;
      return calendar_between(rb, ra);
    }
    if (is_date(b)) {
      session_date_t tmp = record_of_date(b);
      return calendar_between(&tmp, ra);
    }
    if (is_timedelta(b)) {
      int days = PyDateTime_DELTA_GET_DAYS(b);
      if (days == 0) return Fork(reinterpret_cast<Obj*>(a), 0);
      const char* routine;
      session_date_t* rec = new_shifted(a, ra, -static_cast<int64_t>(days), &routine);
      if (!rec) return PyErr_Occurred() ? nullptr : raise_out_of_range(a, "-", b);
      return FromHeader(rec, 1);
    }
    PyErr_Format(PyExc_TypeError, "Can not subtract %s with %s", class_name_of(a), class_name_of(b));
    return nullptr;
  }
  session_date_t* rs;
  if (!Get(b, &rs)) return nullptr;
  if (is_date(a)) {
    session_date_t tmp = record_of_date(a);
    return calendar_between(rs, &tmp);
  }
  PyErr_Format(PyExc_TypeError, "Can not subtract %s with %s", class_name_of(b), class_name_of(a));
  return nullptr;
}

}  // namespace sessiongrid::dates
