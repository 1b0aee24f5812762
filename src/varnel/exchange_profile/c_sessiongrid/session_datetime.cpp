// SessionDateTime: one instant as a session date and a time of day.
//
// Its `time` and `date` views read the record in place and are made on first use: from_unix runs
// once per stamped instant and most callers never look at the views, and a view made late still
// picks up a keepalive that a caller of c_from_header set after construction. When an owning
// date-time goes away while a view is still held elsewhere, the record moves into a record_holder
// capsule that the views keep alive (hand_over_record).
#include <cstdio>
#include <cstdlib>

#include "c_tidewell.h"
#include "exchange_profile/core/active_profile.h"
#include "internal.h"
#include "session_core/calendar.h"

namespace sessiongrid {

namespace {

using pyrt::Ref;
using DateTime = SessionDateTimeObject;

// Adapters in the form that hand_over_record takes, each setting the keepalive of one view type.
// The getters also use them when this date-time borrows its record.
void keep_time(PyObject* view, PyObject* holder) { set_keepalive<SessionTimeObject>(view, holder); }
void keep_date_ex(PyObject* view, PyObject* holder) { set_keepalive<SessionDateExObject>(view, holder); }

// Sets vtab so that native code calling through the object finds SESSION_DATETIME_METHODS. On
// failure it returns null with the allocator's exception set.
DateTime* datetime_alloc(PyTypeObject* type) {
  auto* self = reinterpret_cast<DateTime*>(type->tp_alloc(type, 0));
  if (self) self->vtab = &SESSION_DATETIME_METHODS;
  return self;
}

// Ownership of an owned record (owner 1) passes with the call, even when allocation fails, because
// the record is then freed here. A borrowed record (owner 0) stays with the caller and is never
// freed by this object.
PyObject* datetime_c_from_header(session_datetime_t* record, int owner) {
  DateTime* self = datetime_alloc(&SessionDateTimeType);
  if (!self) {
    if (owner) std::free(record);
    return nullptr;
  }
  self->header = record;
  self->owner = owner;
  return reinterpret_cast<PyObject*>(self);
}

// Unix time to the record in place. Within the same local day only the time part is redone;
// otherwise the date, its session type and the ordinal too. -1 (record unchanged) when the time is
// not finite or its local day lies outside years 1..9999.
int datetime_update(session_datetime_t* r, double unix_ts) {
  const exchange_profile_t* p = EX_PROFILE;
  uint32_t ordinal;
  double seconds;
  if (c_ex_profile_split_local(unix_ts + (p ? p->tz_offset_seconds : 0.0), &ordinal, &seconds) != 0) return -1;
  session_time_t time;
  // The time of day is converted before anything is written, so a failure at this step or the next
  // leaves the record untouched, as the -1 contract requires.
  if (c_ex_profile_session_time_from_ts(seconds, &time) != 0) return -1;
  if (ordinal != r->ordinal) {
    // The conversion works on a copy, so a failed conversion leaves r->date and r->ordinal as they
    // were. Fields that c_ex_profile_date_from_ordinal does not write keep their old values.
    session_date_t date = r->date;
    if (c_ex_profile_date_from_ordinal(ordinal, &date) != 0) return -1;
    date.session_type =
        static_cast<int16_t>(p ? p->resolve_session_type(date.year, date.month, date.day) : SESSION_TYPE_NORMINAL);
    r->date = date;
    r->ordinal = ordinal;
  }
  // timestamp keeps the Unix value as given, while ts keeps the local seconds produced by the
  // split.
  r->time = time;
  r->timestamp = unix_ts;
  r->ts = seconds;
  return 0;
}

// An object made from Python has no record. Its time and date getters then return None, and the
// other getters raise through require_record.
PyObject* datetime_new(PyTypeObject* type, PyObject*, PyObject*) {
  return reinterpret_cast<PyObject*>(datetime_alloc(type));
}

// The record, its ownership and the current keepalive go to hand_over_record, together with each
// cached view and the setter for its type. This lets a view that outlives the object keep reading
// valid memory.
void datetime_keep(DateTime* self) {
  hand_over_record(self->header, self->owner, self->keepalive, {{self->time, keep_time}, {self->date, keep_date_ex}});
}

// These three references are the only objects the date-time holds, so visiting them lets the
// collector find cycles that run through views and keepalives.
int datetime_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<DateTime*>(o);
  Py_VISIT(self->time);
  Py_VISIT(self->date);
  Py_VISIT(self->keepalive);
  return 0;
}

int datetime_clear(PyObject* o) {
  auto* self = reinterpret_cast<DateTime*>(o);
  // The order matters: the record is handed over before the references to the views are dropped,
  // while the views can still be reached to get their new keepalive.
  datetime_keep(self);
  Py_CLEAR(self->time);
  Py_CLEAR(self->date);
  return 0;
}

void datetime_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<DateTime*>(o);
  // Untracking comes first so the collector never visits an object that is partly torn down.
  PyObject_GC_UnTrack(o);
  datetime_clear(o);
  // A borrowed record belongs to its owner and is never freed here.
  if (self->owner && self->header) std::free(self->header);
  self->header = nullptr;
  // The keepalive is released last because, for a borrowed record, it is what keeps the record's
  // owner alive up to this point.
  Py_CLEAR(self->keepalive);
  Py_TYPE(o)->tp_free(o);
}

// from_unix untracks fresh objects, and the getters track the object again once it caches a view.
// Tracking an object that is already tracked is an error in CPython, hence the check.
void track(PyObject* o) {
  if (!PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
}

// The view is made on first use and cached in self->time, pointing into header->time with owner 0.
// It reads the record in place, so a later update shows through it.
PyObject* datetime_get_time(PyObject* o, void*) {
  auto* self = reinterpret_cast<DateTime*>(o);
  if (!self->header) return Py_NewRef(Py_None);
  if (!self->time || self->time == Py_None) {
    PyObject* v = SESSION_TIME_METHODS.c_from_header(&self->header->time, 0);
    if (!v) return nullptr;
    // A date-time that borrows its record passes its keepalive on, so the view keeps the record's
    // real owner alive by itself. An owning date-time instead relies on datetime_keep when it
    // dies.
    if (!self->owner && self->keepalive) keep_time(v, self->keepalive);
    Ref view = Ref::steal(v);
    pyrt::set_field(self->time, view.get());
    track(o);
  }
  return Py_NewRef(self->time);
}

// This follows the same scheme as the time getter, for the date part of the record.
PyObject* datetime_get_date(PyObject* o, void*) {
  auto* self = reinterpret_cast<DateTime*>(o);
  if (!self->header) return Py_NewRef(Py_None);
  if (!self->date || self->date == Py_None) {
    PyObject* v = SESSION_DATE_EX_METHODS.c_from_header(&self->header->date, 0);
    if (!v) return nullptr;
    if (!self->owner && self->keepalive) keep_date_ex(v, self->keepalive);
    Ref view = Ref::steal(v);
    pyrt::set_field(self->date, view.get());
    track(o);
  }
  return Py_NewRef(self->date);
}

// Unlike time and date, this getter and the next two raise when there is no record instead of
// returning None.
PyObject* datetime_get_timestamp(PyObject* o, void*) {
  auto* self = reinterpret_cast<DateTime*>(o);
  if (!require_record(o, self->header)) return nullptr;
  return PyFloat_FromDouble(self->header->timestamp);
}

PyObject* datetime_get_ts(PyObject* o, void*) {
  auto* self = reinterpret_cast<DateTime*>(o);
  if (!require_record(o, self->header)) return nullptr;
  return PyFloat_FromDouble(self->header->ts);
}

PyObject* datetime_get_ordinal(PyObject* o, void*) {
  auto* self = reinterpret_cast<DateTime*>(o);
  if (!require_record(o, self->header)) return nullptr;
  return PyLong_FromUnsignedLong(self->header->ordinal);
}

// Only the nanoseconds decide whether a fraction is shown. For example, 1500000 ns appends
// ".001500", while 999 ns appends ".000000".
PyObject* datetime_repr(PyObject* o) {
  auto* self = reinterpret_cast<DateTime*>(o);
  if (!require_record(o, self->header)) return nullptr;
  const session_datetime_t* r = self->header;
  char text[64];
  int n =
      std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{r->date.year}, unsigned{r->date.month},
                    unsigned{r->date.day}, unsigned{r->time.hour}, unsigned{r->time.minute}, unsigned{r->time.second});
  // The fraction is written only when the first write fit inside the buffer, so the second write
  // starts within the buffer.
  if (r->time.nanosecond != 0 && n > 0 && static_cast<size_t>(n) < sizeof text)
    std::snprintf(text + n, sizeof text - n, ".%06u", unsigned{r->time.nanosecond / 1000});
  return PyUnicode_FromFormat("<%s>(%s)", class_name(Py_TYPE(o)), text);
}

// The time zone is taken from the active profile when one is set and it has a time_zone; otherwise
// the result is naive. Microseconds are truncated from nanoseconds, so 1999 ns becomes 1.
PyObject* datetime_to_pydatetime(PyObject* o, PyObject*) {
  auto* self = reinterpret_cast<DateTime*>(o);
  if (!require_record(o, self->header)) return nullptr;
  const session_datetime_t* r = self->header;
  PyObject* tz = Py_None;
  if (PROFILE && PROFILE != Py_None) tz = reinterpret_cast<ExchangeProfileObject*>(PROFILE)->time_zone;
  if (!tz) tz = Py_None;
  return DATETIME->DateTime_FromDateAndTime(r->date.year, r->date.month, r->date.day, r->time.hour, r->time.minute,
                                            r->time.second, static_cast<int>(r->time.nanosecond / 1000), tz,
                                            DATETIME->DateTimeType);
}

// The new object shares the same record without owning it, so update on either one changes what
// both read. Its keepalive is the result of record_root for o.
PyObject* datetime_fork(PyObject* o, PyObject*) {
  auto* self = reinterpret_cast<DateTime*>(o);
  if (!require_record(o, self->header)) return nullptr;
  PyObject* view = datetime_c_from_header(self->header, 0);
  if (view) set_keepalive<DateTime>(view, record_root<DateTime>(o));
  return view;
}

// The argument is converted before the record is checked. On failure datetime_update leaves the
// record unchanged, and the method returns self so that calls can be chained.
PyObject* datetime_update_py(PyObject* o, PyObject* arg) {
  auto* self = reinterpret_cast<DateTime*>(o);
  double u;
  if (!pyrt::to_double(arg, &u)) return nullptr;
  if (!require_record(o, self->header)) return nullptr;
  if (datetime_update(self->header, u) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "c_ex_profile_session_datetime_update failed with err code: -1");
    return nullptr;
  }
  return Py_NewRef(o);
}

// calloc zeroes the record, so any field a later step does not write starts at 0.
session_datetime_t* new_datetime_record(PyObject* cls) {
  auto* r = static_cast<session_datetime_t*>(std::calloc(1, sizeof(session_datetime_t)));
  if (!r) PyErr_Format(PyExc_MemoryError, "Failed to allocate buffer for %S", cls);
  return r;
}

PyObject* datetime_from_unix(PyObject* cls, PyObject* arg) {
  double u;
  if (!pyrt::to_double(arg, &u)) return nullptr;
  session_datetime_t* r = new_datetime_record(cls);
  if (!r) return nullptr;
  // Here the whole record is filled by c_ex_profile_session_datetime_from_unix rather than by
  // datetime_update. It is freed on failure, and rc is carried in the error message.
  int rc = c_ex_profile_session_datetime_from_unix(u, r);
  if (rc != 0) {
    std::free(r);
    PyErr_Format(PyExc_RuntimeError, "c_ex_profile_session_datetime_from_unix failed with err code: %d", rc);
    return nullptr;
  }
  PyObject* x = datetime_c_from_header(r, 1);
  // A fresh owning date-time refers to no other object, so it cannot be part of a cycle: leave it
  // out of the collector's young generation (a stamping loop makes millions of them). It is
  // tracked again as soon as it holds a view.
  if (x) PyObject_GC_UnTrack(x);
  return x;
}

// The record of an object made by a class method of another class of this module.
template <class Object>
auto* record_from(PyTypeObject* type, const char* method, PyObject* arg, Ref& holder) {
  // holder keeps the returned object alive, and the header pointer taken from it stays valid only
  // while holder lives. An override of the class method could return anything, hence the type
  // check. Each failure returns null with an exception set.
  holder = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(type), method, "O", arg));
  decltype(Object::header) header = nullptr;
  if (!holder) return header;
  if (!PyObject_TypeCheck(holder.get(), type)) {
    PyErr_Format(PyExc_TypeError, "%s.%s returned %.200s", class_name(type), method, Py_TYPE(holder.get())->tp_name);
    return header;
  }
  header = reinterpret_cast<Object*>(holder.get())->header;
  require_record(holder.get(), header);
  return header;
}

PyObject* datetime_from_pydatetime(PyObject* cls, PyObject* t) {
  // Building through SessionTime.from_pytime and SessionDateEx.from_pydate lets those classes
  // compute the trading seconds, the phase and the session type. t.time() and t.date() drop any
  // tzinfo. ordinal, timestamp and ts stay at the zero that calloc gave them.
  if (!pyrt::check_arg_type(t, DATETIME->DateTimeType, "t", false)) return nullptr;
  session_datetime_t* r = new_datetime_record(cls);
  if (!r) return nullptr;
  Ref owned = Ref::steal(datetime_c_from_header(r, 1));  // frees the record on every failure below
  if (!owned) return nullptr;
  Ref time = Ref::steal(PyObject_CallMethod(t, "time", nullptr));
  if (!time) return nullptr;
  Ref date = Ref::steal(PyObject_CallMethod(t, "date", nullptr));
  if (!date) return nullptr;
  Ref st, sd;
  session_time_t* time_record = record_from<SessionTimeObject>(&SessionTimeType, "from_pytime", time.get(), st);
  if (!time_record) return nullptr;
  session_date_t* date_record = record_from<SessionDateExObject>(&SessionDateExType, "from_pydate", date.get(), sd);
  if (!date_record) return nullptr;
  // The fields are copied while st and sd still hold the objects that own the source records.
  r->time = *time_record;
  r->date.year = date_record->year;
  r->date.month = date_record->month;
  r->date.day = date_record->day;
  r->date.session_type = date_record->session_type;
  return owned.release();
}

PyMethodDef datetime_methods_py[] = {
    {"from_pydatetime", datetime_from_pydatetime, METH_O | METH_CLASS,
     "SessionDateTime.from_pydatetime(cls, datetime t) -> SessionDateTime"},
    {"from_unix", datetime_from_unix, METH_O | METH_CLASS,
     "SessionDateTime.from_unix(cls, double unix_ts) -> SessionDateTime"},
    {"to_pydatetime", datetime_to_pydatetime, METH_NOARGS, "SessionDateTime.to_pydatetime(self) -> datetime"},
    {"fork", datetime_fork, METH_NOARGS, "SessionDateTime.fork(self) -> SessionDateTime"},
    {"update", datetime_update_py, METH_O, "SessionDateTime.update(self, double unix_ts) -> SessionDateTime"},
    {"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// None of these attributes has a setter, so all of them are read-only from Python.
PyGetSetDef datetime_getset[] = {
    {"timestamp", datetime_get_timestamp, nullptr, "float: the Unix time of the record", nullptr},
    {"ts", datetime_get_ts, nullptr, "float: seconds since local midnight", nullptr},
    {"ordinal", datetime_get_ordinal, nullptr, "int: day ordinal of the date", nullptr},
    {"time", datetime_get_time, nullptr, "SessionTime: view of the time of day", nullptr},
    {"date", datetime_get_date, nullptr, "SessionDateEx: view of the date", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Native code reaches c_from_header through this table, which add_class registers along with the
// type.
const SessionDateTimeMethods SESSION_DATETIME_METHODS{datetime_c_from_header};

// GC support is needed because the object holds views and a keepalive. datetime_new allocates from
// the type it is given, so subclasses get their own size.
PyTypeObject SessionDateTimeType = [] {
  PyTypeObject t = pyrt::static_type("varnel.exchange_profile.c_sessiongrid.SessionDateTime", sizeof(DateTime),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_doc = "SessionDateTime(): real instances come from from_unix, from_pydatetime and native code";
  t.tp_new = datetime_new;
  t.tp_dealloc = datetime_dealloc;
  t.tp_traverse = datetime_traverse;
  t.tp_clear = datetime_clear;
  t.tp_repr = datetime_repr;
  t.tp_methods = datetime_methods_py;
  t.tp_getset = datetime_getset;
  return t;
}();

int ready_session_datetime(PyObject* m) {
  return add_class(m, &SessionDateTimeType, "SessionDateTime", &SESSION_DATETIME_METHODS);
}

}  // namespace sessiongrid
