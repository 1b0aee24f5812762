// SessionTime (a time of day with its trading seconds and session phase) and SessionTimeRange (the
// span between two such times). Both hold a small native record; views of records that other
// objects own keep that owner alive through their keepalive field.
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "c_tidewell.h"
#include "exchange_profile/core/active_profile.h"
#include "internal.h"

namespace sessiongrid {
namespace {

using pyrt::Ref;

SessionTimeObject* as_time(PyObject* o) { return reinterpret_cast<SessionTimeObject*>(o); }
SessionTimeRangeObject* as_range(PyObject* o) { return reinterpret_cast<SessionTimeRangeObject*>(o); }
bool is_session_time(PyObject* o) { return PyObject_TypeCheck(o, &SessionTimeType); }

session_time_range_t* range_record(PyObject* self) {
  session_time_range_t* h = as_range(self)->header;
  if (!h) raise_no_record(self);
  return h;
}

session_time_t* time_record(PyObject* self) {
  session_time_t* h = as_time(self)->header;
  if (!h) raise_no_record(self);
  return h;
}

// A zeroed record from the C heap, released with free. malloc and a zeroing store rather than
// calloc: glibc's calloc skips the per-thread cache, and a time is made for every stamp.
session_time_t* alloc_time_record() {
  auto* rec = static_cast<session_time_t*>(std::malloc(sizeof(session_time_t)));
  if (rec) *rec = session_time_t{};
  return rec;
}

// Fields, trading seconds and phase of a time of day given by its parts, under the active profile.
void fill_time(session_time_t* rec, uint8_t hour, uint8_t minute, uint8_t second, uint32_t nanosecond) {
  rec->hour = hour;
  rec->minute = minute;
  rec->second = second;
  rec->nanosecond = nanosecond;
  double x = static_cast<double>((hour * 60 + minute) * 60 + second) + nanosecond / NANOS_PER_SECOND;
  if (exchange_profile_t* p = EX_PROFILE) {
    rec->elapsed_seconds = c_ex_profile_break_adjusted(x);
    rec->session_phase = static_cast<uint8_t>(p->resolve_session_phase(x));
  } else {
    rec->elapsed_seconds = x;
    rec->session_phase = 0;
  }
}

PyObject* time_from_header(session_time_t* header, int owner) {
  PyObject* obj = untrack_plain_value(SessionTimeType.tp_alloc(&SessionTimeType, 0), &SessionTimeType);
  if (!obj) {
    if (owner) std::free(header);
    return nullptr;
  }
  auto* t = as_time(obj);
  t->vtab = &SESSION_TIME_METHODS;
  t->header = header;
  t->owner = owner;
  return obj;
}

// ---- Spare owning times ---------------------------------------------------------------------------
// A time is made for every stamp classified. An owning SessionTime of the class itself that dies
// referring to nothing is kept, record and all, and handed out as the next one made, which skips
// two allocations and two releases. Only a few are kept, as in the interpreter's own free lists;
// a spare has no references left, so nothing can reach it until it is handed out again.
constexpr int kSpareTimes = 32;
SessionTimeObject* g_spare_times[kSpareTimes];
int g_spare_count = 0;

// A new owning SessionTime of the class itself whose record the caller fills in whole (a spare's
// record, or a new one), or null with MemoryError.
PyObject* take_owned_time() {
  if (g_spare_count > 0)
    return PyObject_Init(reinterpret_cast<PyObject*>(g_spare_times[--g_spare_count]), &SessionTimeType);
  session_time_t* rec = alloc_time_record();
  if (!rec) return raise_alloc_failed(&SessionTimeType);
  return time_from_header(rec, 1);
}

void time_dealloc(PyObject* self) {
  auto* t = as_time(self);
  if (Py_IS_TYPE(self, &SessionTimeType) && t->owner && t->header && !t->keepalive && g_spare_count < kSpareTimes) {
    PyObject_GC_UnTrack(self);
    g_spare_times[g_spare_count++] = t;
    return;
  }
  record_object_dealloc<SessionTimeObject>(self);
}

// A view of `rec` that keeps `keep` (the owner of the record, or null) alive.
PyObject* time_view(session_time_t* rec, PyObject* keep) {
  PyObject* v = time_from_header(rec, 0);
  if (v) set_keepalive<SessionTimeObject>(v, keep);
  return v;
}

// A new owning SessionTime (always the class itself) of the given parts.
PyObject* new_time(uint8_t hour, uint8_t minute, uint8_t second, uint32_t nanosecond) {
  PyObject* obj = take_owned_time();
  if (obj) fill_time(as_time(obj)->header, hour, minute, second, nanosecond);
  return obj;
}

PyObject* time_from_pytime(PyObject* t) {
  return new_time(static_cast<uint8_t>(PyDateTime_TIME_GET_HOUR(t)),
                  static_cast<uint8_t>(PyDateTime_TIME_GET_MINUTE(t)),
                  static_cast<uint8_t>(PyDateTime_TIME_GET_SECOND(t)),
                  static_cast<uint32_t>(PyDateTime_TIME_GET_MICROSECOND(t)) * 1000u);
}

// ValueError "Invalid timestamp: <repr of value>". Returns null.
std::nullptr_t raise_invalid_timestamp(double value) {
  Ref f = Ref::steal(PyFloat_FromDouble(value));
  if (f) PyErr_Format(PyExc_ValueError, "Invalid timestamp: %R", f.get());
  return nullptr;
}

// A new owning SessionTime of `seconds` since local midnight (must lie in [0, 86400)); `shown` is
// the value an error names.
PyObject* time_from_seconds(double seconds, double shown) {
  Ref obj = Ref::steal(take_owned_time());
  if (!obj) return nullptr;
  if (c_ex_profile_session_time_from_ts(seconds, as_time(obj.get())->header) != 0)
    return raise_invalid_timestamp(shown);
  return obj.release();
}

PyObject* pytime_of(const session_time_t* rec) {
  return DATETIME->Time_FromTime(rec->hour, rec->minute, rec->second, static_cast<int>(rec->nanosecond / 1000), Py_None,
                                 DATETIME->TimeType);
}

PyObject* str_of_pytime(const session_time_t* rec) {
  Ref t = Ref::steal(pytime_of(rec));
  return t ? PyObject_Str(t.get()) : nullptr;
}

// ---- SessionTime: construction and life -----------------------------------------------------------

const char* const kTimeNames[] = {"hour", "minute", "second", "nanosecond", "no_alloc", nullptr};
const pyrt::Signature kTimeSig{"SessionTime", kTimeNames, 4, 0};

PyObject* time_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  pyrt::Params<5> a;
  if (pyrt::parse_args(kTimeSig, args, kwargs, a) < 0) return nullptr;
  uint8_t hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
  if ((a[0] && !pyrt::to_int(a[0], &hour)) || (a[1] && !pyrt::to_int(a[1], &minute)) ||
      (a[2] && !pyrt::to_int(a[2], &second)) || (a[3] && !pyrt::to_int(a[3], &nanosecond)))
    return nullptr;
  int no_alloc = a[4] ? PyObject_IsTrue(a[4]) : 0;
  if (no_alloc < 0) return nullptr;
  session_time_t* rec = nullptr;
  if (!no_alloc) {
    rec = alloc_time_record();
    if (!rec) return raise_alloc_failed(type);
    fill_time(rec, hour, minute, second, nanosecond);
  }
  PyObject* obj = untrack_plain_value(type->tp_alloc(type, 0), &SessionTimeType);
  if (!obj) {
    std::free(rec);
    return nullptr;
  }
  auto* t = as_time(obj);
  t->vtab = &SESSION_TIME_METHODS;
  t->header = rec;
  t->owner = rec ? 1 : 0;
  return obj;
}

// ---- SessionTime: class methods -------------------------------------------------------------------

const char* const kTNames[] = {"t", nullptr};
const pyrt::Signature kFromPytimeSig{"from_pytime", kTNames, 1, 1};
const char* const kTsNames[] = {"ts", nullptr};
const pyrt::Signature kFromTsSig{"from_ts", kTsNames, 1, 1};
const char* const kUnixNames[] = {"unix_ts", nullptr};
const pyrt::Signature kFromTimestampSig{"from_timestamp", kUnixNames, 1, 1};
const char* const kIsoNames[] = {"time_str", nullptr};
const pyrt::Signature kFromIsoSig{"fromisoformat", kIsoNames, 1, 1};

PyObject* time_from_pytime_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref t = pyrt::parse_one(kFromPytimeSig, args, nargs, kw);
  if (!t || !pyrt::check_arg_type(t.get(), DATETIME->TimeType, "t", false)) return nullptr;
  return time_from_pytime(t.get());
}

PyObject* time_from_ts_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref arg = pyrt::parse_one(kFromTsSig, args, nargs, kw);
  double ts;
  if (!arg || !pyrt::to_double(arg.get(), &ts)) return nullptr;
  if (!(ts >= 0.0 && ts < SECONDS_PER_DAY)) {
    Ref f = Ref::steal(PyFloat_FromDouble(ts));
    if (f) PyErr_Format(PyExc_ValueError, "Timestamp out of range for a single day: %R", f.get());
    return nullptr;
  }
  return time_from_seconds(ts, ts);
}

// fmod(local, 86400) to the bit, sign of a zero included, without fmod's reduction loop (over ten
// times slower, and run for every stamp). Below 2^52 in magnitude the product and the subtraction
// are exact, and the rounded quotient truncates like the true one: a value short of k days lies
// at least one of its own ulps, which is over 2^16 ulps of k, below k * 86400, so its quotient
// stays over half an ulp of k below k.
double day_remainder(double local) {
  if (!(std::fabs(local) < 0x1p52)) return std::fmod(local, SECONDS_PER_DAY);
  const auto days = static_cast<int64_t>(local / SECONDS_PER_DAY);  // truncated toward zero
  const double r = local - static_cast<double>(days) * SECONDS_PER_DAY;
  return r == 0 ? std::copysign(0.0, local) : r;
}

PyObject* time_from_timestamp_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref arg = pyrt::parse_one(kFromTimestampSig, args, nargs, kw);
  double unix_ts;
  if (!arg) return nullptr;
  if (PyFloat_CheckExact(arg.get())) {
    unix_ts = PyFloat_AS_DOUBLE(arg.get());  // the usual argument, read without a call
  } else if (!pyrt::to_double(arg.get(), &unix_ts)) {
    return nullptr;
  }
  double local = unix_ts + (EX_PROFILE ? EX_PROFILE->tz_offset_seconds : 0.0);
  if (!std::isfinite(local)) return raise_invalid_timestamp(unix_ts);  // also when unix_ts is not
  double t = day_remainder(local);
  if (t < 0) t += SECONDS_PER_DAY;
  // A remainder a hair below zero rounds up to a whole day: it is the last instant of the day.
  if (t >= SECONDS_PER_DAY) t = std::nextafter(SECONDS_PER_DAY, 0.0);
  return time_from_seconds(t, unix_ts);
}

PyObject* time_fromisoformat(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref s = pyrt::parse_one(kFromIsoSig, args, nargs, kw);
  if (!s || !pyrt::check_arg_type(s.get(), &PyUnicode_Type, "time_str", true, true)) return nullptr;
  Ref t =
      Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(DATETIME->TimeType), "fromisoformat", "O", s.get()));
  if (!t) return nullptr;
  return PyObject_CallMethod(cls, "from_pytime", "O", t.get());
}

// ---- SessionTime: methods, properties, operators --------------------------------------------------

PyObject* time_to_pytime(PyObject* self, PyObject*) {
  session_time_t* rec = time_record(self);
  return rec ? pytime_of(rec) : nullptr;
}

PyObject* time_isoformat(PyObject* self, PyObject* args, PyObject* kwargs) {
  Ref t = Ref::steal(time_to_pytime(self, nullptr));
  if (!t) return nullptr;
  Ref method = Ref::steal(PyObject_GetAttrString(t.get(), "isoformat"));
  return method ? PyObject_Call(method.get(), args, kwargs) : nullptr;
}

PyObject* time_repr(PyObject* self) {
  session_time_t* rec = time_record(self);
  if (!rec) return nullptr;
  Ref s = Ref::steal(str_of_pytime(rec));
  return s ? PyUnicode_FromFormat("<%s>(%U)", class_name_of(self), s.get()) : nullptr;
}

template <class Get>
PyObject* time_field(PyObject* self, Get get) {
  session_time_t* rec = time_record(self);
  return rec ? get(*rec) : nullptr;
}

PyObject* get_hour(PyObject* s, void*) {
  return time_field(s, [](const session_time_t& r) { return PyLong_FromLong(r.hour); });
}
PyObject* get_minute(PyObject* s, void*) {
  return time_field(s, [](const session_time_t& r) { return PyLong_FromLong(r.minute); });
}
PyObject* get_second(PyObject* s, void*) {
  return time_field(s, [](const session_time_t& r) { return PyLong_FromLong(r.second); });
}
PyObject* get_nanosecond(PyObject* s, void*) {
  return time_field(s, [](const session_time_t& r) { return PyLong_FromUnsignedLong(r.nanosecond); });
}
PyObject* get_microsecond(PyObject* s, void*) {
  return time_field(s, [](const session_time_t& r) { return PyLong_FromUnsignedLong(r.nanosecond / 1000); });
}
PyObject* get_elapsed(PyObject* s, void*) {
  return time_field(s, [](const session_time_t& r) { return PyFloat_FromDouble(r.elapsed_seconds); });
}
PyObject* get_ts(PyObject* s, void*) {
  return time_field(s, [](const session_time_t& r) {
    return PyFloat_FromDouble(r.hour * SECONDS_PER_HOUR + r.minute * SECONDS_PER_MINUTE + r.second +
                              r.nanosecond / NANOS_PER_SECOND);
  });
}
PyObject* get_phase(PyObject* s, void*) {
  return time_field(s, [](const session_time_t& r) { return SESSION_PHASE.member(r.session_phase); });
}

// Order of (hour, minute, second, nanosecond); the same record is equal and a missing record
// sorts before every record.
int compare_times(const session_time_t* a, const session_time_t* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  auto key = [](const session_time_t* t) { return std::tuple(t->hour, t->minute, t->second, t->nanosecond); };
  return key(a) < key(b) ? -1 : (key(b) < key(a) ? 1 : 0);
}

PyObject* time_richcompare(PyObject* self, PyObject* other, int op) {
  session_time_t tmp{};
  const session_time_t* b;
  if (is_session_time(other)) {
    b = as_time(other)->header;
  } else if (is_time(other)) {
    fill_time(&tmp, static_cast<uint8_t>(PyDateTime_TIME_GET_HOUR(other)),
              static_cast<uint8_t>(PyDateTime_TIME_GET_MINUTE(other)),
              static_cast<uint8_t>(PyDateTime_TIME_GET_SECOND(other)),
              static_cast<uint32_t>(PyDateTime_TIME_GET_MICROSECOND(other)) * 1000u);
    b = &tmp;
  } else {
    PyErr_Format(PyExc_TypeError, "Can not compare %s with %s", class_name_of(self), class_name_of(other));
    return nullptr;
  }
  int c = compare_times(as_time(self)->header, b);
  Py_RETURN_RICHCOMPARE(c, 0, op);
}

// ---- SessionTimeRange -----------------------------------------------------------------------------

SessionTimeRangeObject* range_alloc(PyTypeObject* type) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* r = as_range(obj);
  r->vtab = &SESSION_TIME_RANGE_METHODS;
  r->start_time = Py_NewRef(Py_None);
  r->end_time = Py_NewRef(Py_None);
  return r;
}

// Gives a range that has its record the two views of the embedded times. The views keep the range
// itself alive (the range keeps whatever owns a borrowed record), so they stay valid when Python
// code drops the range.
int range_attach_views(SessionTimeRangeObject* r) {
  auto* self = reinterpret_cast<PyObject*>(r);
  Ref start = Ref::steal(time_view(&r->header->start_time, self));
  if (!start) return -1;
  Ref end = Ref::steal(time_view(&r->header->end_time, self));
  if (!end) return -1;
  pyrt::set_field(r->start_time, start.get());
  pyrt::set_field(r->end_time, end.get());
  return 0;
}

// Ownership of `header` passes to the new range also on failure (see internal.h).
PyObject* range_from_header(session_time_range_t* header, int owner) {
  SessionTimeRangeObject* r = range_alloc(&SessionTimeRangeType);
  if (!r) {
    if (owner) std::free(header);
    return nullptr;
  }
  r->header = header;
  r->owner = owner;
  Ref obj = Ref::steal(reinterpret_cast<PyObject*>(r));
  if (header && range_attach_views(r) < 0) return nullptr;
  return obj.release();
}

// An end of a range: a SessionTime that has a record (one made with no_alloc has nothing to copy).
bool check_range_end(PyObject* t, const char* name) {
  if (!pyrt::check_arg_type(t, &SessionTimeType, name, false)) return false;
  if (!as_time(t)->header) {
    raise_no_record(t);
    return false;
  }
  return true;
}

PyObject* make_range(PyTypeObject* type, PyObject* start, PyObject* end, bool no_alloc) {
  if (!check_range_end(start, "start_time") || !check_range_end(end, "end_time")) return nullptr;
  session_time_range_t* rec = nullptr;
  if (!no_alloc) {
    rec = static_cast<session_time_range_t*>(std::calloc(1, sizeof(session_time_range_t)));
    if (!rec) return raise_alloc_failed(type);
    rec->start_time = *as_time(start)->header;
    rec->end_time = *as_time(end)->header;
    rec->elapsed_seconds = rec->end_time.elapsed_seconds - rec->start_time.elapsed_seconds;
  }
  SessionTimeRangeObject* r = range_alloc(type);
  if (!r) {
    std::free(rec);
    return nullptr;
  }
  r->header = rec;
  r->owner = rec ? 1 : 0;
  Ref obj = Ref::steal(reinterpret_cast<PyObject*>(r));
  if (rec && range_attach_views(r) < 0) return nullptr;
  return obj.release();
}

const char* const kRangeNames[] = {"start_time", "end_time", "no_alloc", nullptr};
const pyrt::Signature kRangeSig{"SessionTimeRange", kRangeNames, 2, 2};

PyObject* range_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  pyrt::Params<3> a;
  if (pyrt::parse_args(kRangeSig, args, kwargs, a) < 0) return nullptr;
  int no_alloc = a[2] ? PyObject_IsTrue(a[2]) : 0;
  if (no_alloc < 0) return nullptr;
  return make_range(type, a[0], a[1], no_alloc);
}

int range_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* r = as_range(self);
  Py_VISIT(r->start_time);
  Py_VISIT(r->end_time);
  Py_VISIT(r->keepalive);
  return 0;
}

int range_clear(PyObject* self) {
  auto* r = as_range(self);
  pyrt::set_field(r->start_time, Py_None);
  pyrt::set_field(r->end_time, Py_None);
  Py_CLEAR(r->keepalive);
  return 0;
}

void range_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* r = as_range(self);
  // The views go first: they never read the record on their way out.
  Py_CLEAR(r->start_time);
  Py_CLEAR(r->end_time);
  if (r->owner) std::free(r->header);
  r->header = nullptr;
  Py_CLEAR(r->keepalive);
  Py_TYPE(self)->tp_free(self);
}

PyObject* range_repr(PyObject* self) {
  session_time_range_t* rec = range_record(self);
  if (!rec) return nullptr;
  Ref elapsed = Ref::steal(PyFloat_FromDouble(rec->elapsed_seconds));
  Ref spec = Ref::steal(PyUnicode_FromString(",.3f"));
  if (!elapsed || !spec) return nullptr;
  Ref text = Ref::steal(PyObject_Format(elapsed.get(), spec.get()));
  if (!text) return nullptr;
  Ref start = Ref::steal(str_of_pytime(&rec->start_time));
  if (!start) return nullptr;
  Ref end = Ref::steal(str_of_pytime(&rec->end_time));
  if (!end) return nullptr;
  return PyUnicode_FromFormat("<%s>(elapsed_seconds=%U, start=%U, end=%U)", class_name_of(self), text.get(),
                              start.get(), end.get());
}

PyObject* range_get_elapsed(PyObject* self, void*) {
  session_time_range_t* rec = range_record(self);
  return rec ? PyFloat_FromDouble(rec->elapsed_seconds) : nullptr;
}
PyObject* range_get_start(PyObject* self, void*) { return Py_NewRef(as_range(self)->start_time); }
PyObject* range_get_end(PyObject* self, void*) { return Py_NewRef(as_range(self)->end_time); }

// a - b: the range from b to a.
PyObject* time_subtract(PyObject* a, PyObject* b) {
  if (!is_session_time(a)) Py_RETURN_NOTIMPLEMENTED;
  Ref start;
  if (is_session_time(b)) {
    start = Ref::borrow(b);
  } else if (is_time(b)) {
    start = Ref::steal(time_from_pytime(b));
    if (!start) return nullptr;
  } else {
    PyErr_Format(PyExc_TypeError, "Can not subtract %s with %s", class_name_of(a), class_name_of(b));
    return nullptr;
  }
  return make_range(&SessionTimeRangeType, start.get(), a, false);
}

// ---- Tables ---------------------------------------------------------------------------------------

PyMethodDef time_methods[] = {
    {"from_pytime", pyrt::fastcall(time_from_pytime_method), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "SessionTime.from_pytime(cls, time t)"},
    {"from_ts", pyrt::fastcall(time_from_ts_method), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "SessionTime.from_ts(cls, double ts)"},
    {"from_timestamp", pyrt::fastcall(time_from_timestamp_method), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "SessionTime.from_timestamp(cls, double unix_ts)"},
    {"fromisoformat", pyrt::fastcall(time_fromisoformat), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "SessionTime.fromisoformat(cls, str time_str)"},
    {"to_pytime", time_to_pytime, METH_NOARGS, "SessionTime.to_pytime(self)"},
    {"isoformat", pyrt::varargs(time_isoformat), METH_VARARGS | METH_KEYWORDS,
     "SessionTime.isoformat(self, *args, **kwargs)"},
    {"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef time_getset[] = {{"hour", get_hour, nullptr, nullptr, nullptr},
                             {"minute", get_minute, nullptr, nullptr, nullptr},
                             {"second", get_second, nullptr, nullptr, nullptr},
                             {"nanosecond", get_nanosecond, nullptr, nullptr, nullptr},
                             {"microsecond", get_microsecond, nullptr, nullptr, nullptr},
                             {"elapsed_seconds", get_elapsed, nullptr, nullptr, nullptr},
                             {"ts", get_ts, nullptr, nullptr, nullptr},
                             {"session_phase", get_phase, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyNumberMethods time_as_number = [] {
  PyNumberMethods n{};
  n.nb_subtract = time_subtract;
  return n;
}();

PyMethodDef range_methods[] = {{"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
                               {nullptr, nullptr, 0, nullptr}};

PyGetSetDef range_getset[] = {{"elapsed_seconds", range_get_elapsed, nullptr, nullptr, nullptr},
                              {"start_time", range_get_start, nullptr, nullptr, nullptr},
                              {"end_time", range_get_end, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

constexpr unsigned long kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

}  // namespace

const SessionTimeMethods SESSION_TIME_METHODS = {time_from_header};
const SessionTimeRangeMethods SESSION_TIME_RANGE_METHODS = {range_from_header};

PyTypeObject SessionTimeType = [] {
  PyTypeObject t =
      pyrt::static_type("varnel.exchange_profile.c_sessiongrid.SessionTime", sizeof(SessionTimeObject), kFlags);
  t.tp_doc =
      "SessionTime(uint8_t hour=0, uint8_t minute=0, uint8_t second=0, uint32_t nanosecond=0, *, no_alloc=False)";
  t.tp_new = time_new;
  t.tp_dealloc = time_dealloc;
  t.tp_traverse = record_object_traverse<SessionTimeObject>;
  t.tp_repr = time_repr;
  t.tp_hash = PyObject_HashNotImplemented;
  t.tp_richcompare = time_richcompare;
  t.tp_as_number = &time_as_number;
  t.tp_methods = time_methods;
  t.tp_getset = time_getset;
  return t;
}();

PyTypeObject SessionTimeRangeType = [] {
  PyTypeObject t = pyrt::static_type("varnel.exchange_profile.c_sessiongrid.SessionTimeRange",
                                     sizeof(SessionTimeRangeObject), kFlags);
  t.tp_doc = "SessionTimeRange(SessionTime start_time, SessionTime end_time, *, no_alloc=False)";
  t.tp_new = range_new;
  t.tp_dealloc = range_dealloc;
  t.tp_traverse = range_traverse;
  t.tp_clear = range_clear;
  t.tp_repr = range_repr;
  t.tp_methods = range_methods;
  t.tp_getset = range_getset;
  return t;
}();

int ready_session_time(PyObject* m) {
  return add_class(m, &SessionTimeType, "SessionTime", &SESSION_TIME_METHODS) < 0 ||
                 add_class(m, &SessionTimeRangeType, "SessionTimeRange", &SESSION_TIME_RANGE_METHODS) < 0
             ? -1
             : 0;
}

}  // namespace sessiongrid
