// The parts of the session-date API that SessionDate and SessionDateEx share.
#include "date_common.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "c_tidewell.h"

namespace sessiongrid::dates {

using pyrt::Ref;

// No type check is made: the caller must pass a date instance. The year is narrowed to 16 bits,
// month and day to 8.
Ymd ymd_of(PyObject* date) {
  return {static_cast<uint16_t>(PyDateTime_GET_YEAR(date)), static_cast<uint8_t>(PyDateTime_GET_MONTH(date)),
          static_cast<uint8_t>(PyDateTime_GET_DAY(date))};
}

// With no active profile every date gets SESSION_TYPE_NORMINAL.
void resolve_session_type(session_date_t* rec) {
  exchange_profile_t* p = EX_PROFILE;
  rec->session_type =
      static_cast<int16_t>(p ? p->resolve_session_type(rec->year, rec->month, rec->day) : SESSION_TYPE_NORMINAL);
}

// Fails only on a null record; the date fields are stored unchecked and the session type is then
// looked up for them.
int session_date_init(session_date_t* rec, uint16_t year, uint8_t month, uint8_t day) {
  if (!rec) return -1;
  rec->year = year;
  rec->month = month;
  rec->day = day;
  resolve_session_type(rec);
  return 0;
}

session_date_t record_of_date(PyObject* date) {
  session_date_t rec{};
  Ymd d = ymd_of(date);
  session_date_init(&rec, d.year, d.month, d.day);
  return rec;
}

// A null record sorts before any date, and two nulls are equal. Dates are ordered by year, then
// month, then day, and the session type is ignored: 2024-03-01 against 2024-02-29 gives 1 on the
// month.
int compare(const session_date_t* a, const session_date_t* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  auto key = [](const session_date_t* d) { return std::tuple(d->year, d->month, d->day); };
  return key(a) < key(b) ? -1 : (key(b) < key(a) ? 1 : 0);
}

namespace {

// Shifts `src` into `out`: forward for days > 0, back otherwise. The count is negated in unsigned
// arithmetic, so the most negative count becomes 2^63 days, which the routine refuses. The
// routines move only the date (a one-day step keeps the source's session type, a longer one leaves
// 0), so a date that lands on another day takes that day's type from the active profile, the same
// whichever way or however far it moved.
int shift(const session_date_t* src, int64_t days, session_date_t* out, const char** routine) {
  int rc;
  if (days > 0) {
    *routine = "c_ex_profile_days_after";
    rc = c_ex_profile_days_after(src, static_cast<uint64_t>(days), out);
  } else {
    *routine = "c_ex_profile_days_before";
    // For days -3 the routine gets 3. For days 0 it gets 0, and the type check below is skipped,
    // so the type stays as the routine wrote it.
    rc = c_ex_profile_days_before(src, 0 - static_cast<uint64_t>(days), out);
  }
  if (rc == 0 && days != 0) resolve_session_type(out);
  return rc;
}

}  // namespace

// The record comes from calloc and the caller frees it with free. When the shift fails it is freed
// and null returned with no Python error set; *routine names the failed routine, but its code is
// not passed back.
session_date_t* new_shifted(PyObject* self, const session_date_t* src, int64_t days, const char** routine) {
  auto* rec = static_cast<session_date_t*>(std::calloc(1, sizeof(session_date_t)));
  if (!rec) return raise_alloc_failed(Py_TYPE(self));
  if (shift(src, days, rec, routine) != 0) {
    std::free(rec);
    return nullptr;
  }
  return rec;
}

// Source and destination are the same record; the routine name is dropped and the routine's code
// returned.
int shift_in_place(session_date_t* rec, int64_t days) {
  const char* routine;
  return shift(rec, days, rec, &routine);
}

// Both raisers return null, so a caller can write return raise_...(...) from any pointer-returning
// function.
std::nullptr_t raise_routine_failed(const char* routine, int rc) {
  PyErr_Format(PyExc_RuntimeError, "%s failed with err code: %d", routine, rc);
  return nullptr;
}

std::nullptr_t raise_out_of_range(PyObject* self, const char* op, PyObject* td) {
  PyErr_Format(PyExc_ValueError, "Resulting date out of range for %s %s timedelta: %S", class_name_of(self), op, td);
  return nullptr;
}

namespace {

// 32 bytes always suffice: the widest output, 65535-255-255, is 15 characters.
void format_date(char* buf, size_t size, const session_date_t* d) {
  if (d)
    std::snprintf(buf, size, "%04u-%02u-%02u", d->year, d->month, d->day);
  else
    std::snprintf(buf, size, "(no date)");
}

}  // namespace

// A null calendar becomes a RuntimeError naming both dates, with "(no date)" for a null end.
PyObject* calendar_between(const session_date_t* start, const session_date_t* end) {
  session_date_range_t* cal = c_ex_profile_trade_calendar_between(start, end);
  if (!cal) {
    char a[32], b[32];
    format_date(a, sizeof a, start);
    format_date(b, sizeof b, end);
    PyErr_Format(PyExc_RuntimeError, "No trading calendar from %s to %s", a, b);
    return nullptr;
  }
  // The new range owns the calendar (also when making it fails).
  return SESSION_DATE_RANGE_METHODS.c_from_header(cal, 1);
}

// Same ownership as new_shifted, but a failing routine raises RuntimeError carrying its code.
session_date_t* record_from_unix(PyObject* cls, double unix_ts) {
  auto* rec = static_cast<session_date_t*>(std::calloc(1, sizeof(session_date_t)));
  if (!rec) return raise_alloc_failed(reinterpret_cast<PyTypeObject*>(cls));
  int rc = c_ex_profile_session_date_from_unix(unix_ts, rec);
  if (rc != 0) {
    std::free(rec);
    return raise_routine_failed("c_ex_profile_session_date_from_unix", rc);
  }
  return rec;
}

session_date_t* record_from_ordinal(PyObject* cls, uint32_t ordinal) {
  auto* rec = static_cast<session_date_t*>(std::calloc(1, sizeof(session_date_t)));
  if (!rec) return raise_alloc_failed(reinterpret_cast<PyTypeObject*>(cls));
  int rc = c_ex_profile_date_from_ordinal(ordinal, rec);
  if (rc != 0) {
    std::free(rec);
    return raise_routine_failed("c_ex_profile_date_from_ordinal", rc);
  }
  return rec;
}

// Goes through the datetime C API, so a stored date that datetime.date rejects, such as month 0,
// raises there.
PyObject* pydate_of(const session_date_t* rec) {
  return DATETIME->Date_FromDate(rec->year, rec->month, rec->day, DATETIME->DateType);
}

PyObject* record_repr(PyObject* self, const session_date_t* rec) {
  char buf[32];
  format_date(buf, sizeof buf, rec);
  return PyUnicode_FromFormat("<%s>(%s)", class_name_of(self), buf);
}

PyObject* session_type_of(const session_date_t* rec) {
  return SESSION_TYPE.member(static_cast<uint16_t>(rec->session_type));
}

// Ordinal 0 gives false. With ordinal 1 a Monday, weekday 5 is Saturday: ordinal 6, 0001-01-06,
// gives (6-1)%7 = 5.
bool is_weekend(const session_date_t* rec) {
  uint32_t o = c_ex_profile_date_to_ordinal(rec);
  if (o == 0) return false;
  uint32_t weekday = (o - 1) % 7;  // ordinal 1 (0001-01-01) is a Monday
  return weekday == 5 || weekday == 6;
}

// ---- Parameters ----------------------------------------------------------------------------------

namespace {

const char* const kYearNames[] = {"year", nullptr};
const pyrt::Signature kIsLeapSig{"is_leap_year", kYearNames, 1, 1};
const char* const kYearMonthNames[] = {"year", "month", nullptr};
const pyrt::Signature kDaysInMonthSig{"days_in_month", kYearMonthNames, 2, 2};
const char* const kUnixNames[] = {"unix_ts", nullptr};
const char* const kOrdinalNames[] = {"ordinal", nullptr};
const pyrt::Signature kOrdinalSig{"from_ordinal", kOrdinalNames, 1, 1};
const char* const kDaysNames[] = {"days", nullptr};
const pyrt::Signature kDaysSig{"add_days", kDaysNames, 1, 1};
const char* const kIsoCalNames[] = {"year", "week", "weekday", nullptr};
const pyrt::Signature kIsoCalSig{"fromisocalendar", kIsoCalNames, 3, 3};
const char* const kIsoNames[] = {"date_str", nullptr};
const pyrt::Signature kIsoSig{"fromisoformat", kIsoNames, 1, 1};
const char* const kDtNames[] = {"dt", nullptr};
const char* const kYmdNames[] = {"year", "month", "day", "no_alloc", nullptr};

// Steals the new date; null means the datetime call failed and its error stands. Calling
// from_pydate on cls lets a subclass's override build the result.
PyObject* call_from_pydate(PyObject* cls, PyObject* date) {
  if (!date) return nullptr;
  Ref d = Ref::steal(date);
  return PyObject_CallMethod(cls, "from_pydate", "O", d.get());
}

}  // namespace

PyObject* is_leap_year(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref a = pyrt::parse_one(kIsLeapSig, args, nargs, kwnames);
  uint16_t year;
  if (!a || !pyrt::to_int(a.get(), &year)) return nullptr;
  return PyBool_FromLong(c_ex_profile_is_leap_year(year));
}

PyObject* days_in_month(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  pyrt::Params<2> a;
  uint16_t year;
  uint8_t month;
  if (pyrt::parse_fastcall(kDaysInMonthSig, args, nargs, kwnames, a) < 0 || !pyrt::to_int(a[0], &year) ||
      !pyrt::to_int(a[1], &month))
    return nullptr;
  return PyLong_FromLong(c_ex_profile_days_in_month(year, month));
}

// The signature is built per call, so argument errors name whichever public function asked.
bool parse_unix_ts(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, double* out) {
  const pyrt::Signature sig{func, kUnixNames, 1, 1};
  Ref a = pyrt::parse_one(sig, args, nargs, kwnames);
  return a && pyrt::to_double(a.get(), out);
}

bool parse_ordinal(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, uint32_t* out) {
  Ref a = pyrt::parse_one(kOrdinalSig, args, nargs, kwnames);
  return a && pyrt::to_int(a.get(), out);
}

bool parse_days(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, int64_t* out) {
  Ref a = pyrt::parse_one(kDaysSig, args, nargs, kwnames);
  if (!a) return false;
  // Integers past Py_ssize_t raise OverflowError instead of being clamped; -1 is a valid count,
  // hence the PyErr_Occurred test.
  Py_ssize_t v = PyNumber_AsSsize_t(a.get(), PyExc_OverflowError);
  if (v == -1 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

Ref parse_dt(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const pyrt::Signature sig{func, kDtNames, 1, 1};
  Ref dt = pyrt::parse_one(sig, args, nargs, kwnames);
  // Failure returns an empty Ref with the error set; the argument is checked against
  // datetime.date.
  if (!dt || !pyrt::check_arg_type(dt.get(), DATETIME->DateType, "dt", false)) return Ref();
  return dt;
}

namespace {

// Three exact ints in range, the common call: converted without the general parser.
bool fast_ymd(PyObject* args, PyObject* kwargs, Ymd* out) {
  // Any other shape returns false with no error, leaving the general parser to report it. Month
  // and day are not checked against the calendar here. PyLong_AsLong gives -1 with OverflowError
  // for a value like 2**70; the negative check catches it and clears the error.
  if ((kwargs && PyDict_GET_SIZE(kwargs)) || PyTuple_GET_SIZE(args) != 3) return false;
  long v[3];
  for (int i = 0; i < 3; ++i) {
    PyObject* a = PyTuple_GET_ITEM(args, i);
    if (!PyLong_CheckExact(a)) return false;
    v[i] = PyLong_AsLong(a);
    if (v[i] < 0 || v[i] > (i == 0 ? 0xFFFF : 0xFF)) {
      PyErr_Clear();  // out of range or too large: the general path raises the right error
      return false;
    }
  }
  *out = {static_cast<uint16_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2])};
  return true;
}

}  // namespace

bool parse_ymd(const char* func, bool with_no_alloc, PyObject* args, PyObject* kwargs, Ymd* out, int* no_alloc) {
  if (fast_ymd(args, kwargs, out)) {
    if (with_no_alloc) *no_alloc = 0;
    return true;
  }
  // Without no_alloc the name list stops after day, so the keyword is refused like any other.
  const char* const names3[] = {"year", "month", "day", nullptr};
  const pyrt::Signature sig{func, with_no_alloc ? kYmdNames : names3, 3, 3};
  pyrt::Params<4> a;
  if (pyrt::parse_args(sig, args, kwargs, a) < 0) return false;
  if (!pyrt::to_int(a[0], &out->year) || !pyrt::to_int(a[1], &out->month) || !pyrt::to_int(a[2], &out->day))
    return false;
  if (with_no_alloc) {
    // An absent no_alloc reads as false; any object's truth value is taken, and a failing __bool__
    // fails the parse.
    int v = a[3] ? PyObject_IsTrue(a[3]) : 0;
    if (v < 0) return false;
    *no_alloc = v;
  }
  return true;
}

PyObject* unix_to_ordinal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  double u;
  if (!parse_unix_ts("unix_to_ordinal", args, nargs, kwnames, &u)) return nullptr;
  // The profile's offset moves the time into exchange-local days before flooring, so a time just
  // before a UTC day boundary counts as the next day under a positive offset of an hour or more.
  // With no profile the offset is 0.
  double local = u + (EX_PROFILE ? EX_PROFILE->tz_offset_seconds : 0.0);
  double x = std::floor(local / SECONDS_PER_DAY) + UNIX_EPOCH_ORDINAL;
  // NaN fails both comparisons too; such input returns 4294967295, the largest uint32, instead of
  // raising.
  if (!(x >= 1 && x <= EX_PROFILE_MAX_ORDINAL)) return PyLong_FromUnsignedLong(4294967295u);
  return PyLong_FromUnsignedLong(static_cast<uint32_t>(x));
}

// date.today() gives the calendar date, and cls.from_pydate turns it into this class.
PyObject* today(PyObject* cls, PyObject*) {
  return call_from_pydate(cls, PyObject_CallMethod(reinterpret_cast<PyObject*>(DATETIME->DateType), "today", nullptr));
}

PyObject* fromisocalendar(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  pyrt::Params<3> a;
  int year, week, weekday;
  if (pyrt::parse_fastcall(kIsoCalSig, args, nargs, kwnames, a) < 0 || !pyrt::to_int(a[0], &year, "int") ||
      !pyrt::to_int(a[1], &week, "int") || !pyrt::to_int(a[2], &weekday, "int"))
    return nullptr;
  // Week and weekday are validated by date.fromisocalendar, whose errors pass through.
  return call_from_pydate(cls, PyObject_CallMethod(reinterpret_cast<PyObject*>(DATETIME->DateType), "fromisocalendar",
                                                   "iii", year, week, weekday));
}

PyObject* fromisoformat(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref s = pyrt::parse_one(kIsoSig, args, nargs, kwnames);
  if (!s || !pyrt::check_arg_type(s.get(), &PyUnicode_Type, "date_str", true, true)) return nullptr;
  return call_from_pydate(
      cls, PyObject_CallMethod(reinterpret_cast<PyObject*>(DATETIME->DateType), "fromisoformat", "O", s.get()));
}

// The class is rebuilt as from_pydate(to_pydate()) looked up on the instance's type, so subclass
// overrides apply on both sides; only the calendar date travels.
PyObject* reduce(PyObject* self, PyObject*) {
  Ref ctor = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_pydate"));
  if (!ctor) return nullptr;
  Ref date = Ref::steal(PyObject_CallMethod(self, "to_pydate", nullptr));
  if (!date) return nullptr;
  return Py_BuildValue("(O(O))", ctor.get(), date.get());
}

}  // namespace sessiongrid::dates
