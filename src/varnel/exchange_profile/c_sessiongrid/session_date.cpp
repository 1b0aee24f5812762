// SessionDate: a datetime.date that also holds a native session-date record (year, month, day and
// the session type of the active profile). The inherited value is fixed at creation; the record can
// be rewritten (override) or borrowed from another owner (views).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "date_common.h"

namespace sessiongrid {
namespace {

using pyrt::Ref;
namespace d = dates;

SessionDateObject* as_sd(PyObject* o) { return reinterpret_cast<SessionDateObject*>(o); }

// c_sync: the inherited value written into the record, which is made first when there is none.
session_date_t* date_sync(SessionDateObject* self) {
  auto* obj = reinterpret_cast<PyObject*>(self);
  d::Ymd v = d::ymd_of(obj);
  if (session_date_t* rec = self->header) {
    rec->year = v.year;
    rec->month = v.month;
    rec->day = v.day;
    return rec;
  }
  session_date_t* rec = c_ex_profile_session_date_new(v.year, v.month, v.day);
  if (!rec) return raise_alloc_failed(Py_TYPE(obj));
  self->header = rec;
  self->owner = 1;
  return rec;
}

// The record an operation reads: an object made by __new__ alone gets one from its value first.
bool synced(PyObject* self, session_date_t** out) {
  *out = session_date_record(self);
  return *out != nullptr;
}

PyObject* date_from_header(session_date_t* header, int owner) {
  if (!header) {
    PyErr_SetString(PyExc_ValueError, "SessionDate.c_from_header needs a record");
    return nullptr;
  }
  PyObject* obj = untrack_plain_value(
      DATETIME->Date_FromDate(header->year, header->month, header->day, &SessionDateType), &SessionDateType);
  if (!obj) {
    if (owner) std::free(header);
    return nullptr;
  }
  auto* o = as_sd(obj);
  o->vtab = &SESSION_DATE_METHODS;
  o->header = header;
  o->owner = owner;
  return obj;
}

PyObject* py_fork(PyObject* self, PyObject*);
pyrt::Overridable m_fork{"fork", &SessionDateType, py_fork};

PyObject* date_fork(SessionDateObject* self, int skip_dispatch) {
  auto* obj = reinterpret_cast<PyObject*>(self);
  if (!skip_dispatch) {
    Ref result;
    if (int found = m_fork.call(obj, {}, d::fork_result(&SessionDateType), &result))
      return found > 0 ? result.release() : nullptr;
  }
  session_date_t* rec;
  if (!synced(obj, &rec)) return nullptr;
  PyObject* view = date_from_header(rec, 0);
  if (view) set_keepalive<SessionDateObject>(view, record_root<SessionDateObject>(obj));
  return view;
}

PyObject* py_fork(PyObject* self, PyObject*) { return date_fork(as_sd(self), 1); }

// ---- Construction and life ------------------------------------------------------------------------

// datetime.date's own constructor makes the inherited value; the record comes with initialisation.
PyObject* date_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* obj = untrack_plain_value(DATETIME->DateType->tp_new(type, args, kwargs), &SessionDateType);
  if (obj) as_sd(obj)->vtab = &SESSION_DATE_METHODS;
  return obj;
}

// Run again on a live object, an owned record is rewritten in place (views made by fork still
// borrow it); a borrowed record is left to its owner and replaced by a record of our own.
int date_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  d::Ymd v;
  if (!d::parse_ymd("SessionDate", false, args, kwargs, &v, nullptr)) return -1;
  auto* o = as_sd(self);
  if (o->header && o->owner) return d::session_date_init(o->header, v.year, v.month, v.day);
  session_date_t* rec = c_ex_profile_session_date_new(v.year, v.month, v.day);
  if (!rec) {
    raise_alloc_failed(Py_TYPE(self));
    return -1;
  }
  o->header = rec;
  o->owner = 1;
  Py_CLEAR(o->keepalive);
  return 0;
}

// ---- Class methods --------------------------------------------------------------------------------

PyObject* from_unix(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  double u;
  if (!d::parse_unix_ts("from_unix", args, nargs, kw, &u)) return nullptr;
  session_date_t* rec = d::record_from_unix(cls, u);
  return rec ? date_from_header(rec, 1) : nullptr;
}

PyObject* from_ordinal(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  uint32_t ordinal;
  if (!d::parse_ordinal(args, nargs, kw, &ordinal)) return nullptr;
  session_date_t* rec = d::record_from_ordinal(cls, ordinal);
  return rec ? date_from_header(rec, 1) : nullptr;
}

PyObject* from_pydate(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref dt = d::parse_dt("from_pydate", args, nargs, kw);
  if (!dt) return nullptr;
  d::Ymd v = d::ymd_of(dt.get());
  session_date_t* rec = c_ex_profile_session_date_new(v.year, v.month, v.day);
  if (!rec) return raise_alloc_failed(reinterpret_cast<PyTypeObject*>(cls));
  return date_from_header(rec, 1);
}

// ---- Instance methods -----------------------------------------------------------------------------

PyObject* override(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref dt = d::parse_dt("override", args, nargs, kw);
  session_date_t* rec;
  if (!dt || !synced(self, &rec)) return nullptr;
  d::Ymd v = d::ymd_of(dt.get());
  int rc = d::session_date_init(rec, v.year, v.month, v.day);
  if (rc != 0) return d::raise_routine_failed("c_ex_profile_session_date_init", rc);
  return Py_NewRef(self);
}

PyObject* copy_method(PyObject* self, PyObject*) { return date_fork(as_sd(self), 0); }

// ---- Properties and operators ---------------------------------------------------------------------

PyObject* get_year(PyObject* self, void*) {
  session_date_t* r = as_sd(self)->header;
  return PyLong_FromLong(r ? r->year : PyDateTime_GET_YEAR(self));
}
PyObject* get_month(PyObject* self, void*) {
  session_date_t* r = as_sd(self)->header;
  return PyLong_FromLong(r ? r->month : PyDateTime_GET_MONTH(self));
}
PyObject* get_day(PyObject* self, void*) {
  session_date_t* r = as_sd(self)->header;
  return PyLong_FromLong(r ? r->day : PyDateTime_GET_DAY(self));
}
PyObject* get_addr(PyObject* self, void*) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(as_sd(self)->header));
  return PyUnicode_FromString(buf);
}

PyObject* date_repr(PyObject* self) {
  if (session_date_t* rec = as_sd(self)->header) return d::record_repr(self, rec);
  Ref iso = Ref::steal(PyObject_CallMethod(self, "isoformat", nullptr));
  return iso ? PyUnicode_FromFormat("<%s Unbound>(%S)", class_name_of(self), iso.get()) : nullptr;
}

// datetime.date's own hash of the inherited value, never of the record: it equals the hash of the
// equal plain date, so dicts and sets mixing the two find each other, and it stays the same for the
// whole life of the object (an override, a rewrite of a viewed record or c_sync giving the object a
// record changes nothing), so a set or dict holding it still finds it. datetime.date caches it in
// the object, which the inherited value makes safe.
Py_hash_t date_hash(PyObject* self) { return DATETIME->DateType->tp_hash(self); }

// ---- Tables ---------------------------------------------------------------------------------------

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
using pyrt::fastcall;

PyMethodDef date_methods[] = {
    {"is_leap_year", fastcall(d::is_leap_year), kFast | METH_STATIC, "SessionDate.is_leap_year(uint16_t year)"},
    {"days_in_month", fastcall(d::days_in_month), kFast | METH_STATIC,
     "SessionDate.days_in_month(uint16_t year, uint8_t month)"},
    {"today", d::today, METH_NOARGS | METH_CLASS, "SessionDate.today(cls)"},
    {"unix_to_ordinal", fastcall(d::unix_to_ordinal), kFast | METH_CLASS,
     "SessionDate.unix_to_ordinal(cls, double unix_ts)"},
    {"from_unix", fastcall(from_unix), kFast | METH_CLASS, "SessionDate.from_unix(cls, double unix_ts)"},
    {"from_ordinal", fastcall(from_ordinal), kFast | METH_CLASS, "SessionDate.from_ordinal(cls, uint32_t ordinal)"},
    {"from_pydate", fastcall(from_pydate), kFast | METH_CLASS, "SessionDate.from_pydate(cls, date dt)"},
    {"fromisocalendar", fastcall(d::fromisocalendar), kFast | METH_CLASS,
     "SessionDate.fromisocalendar(cls, int year, int week, int weekday)"},
    {"fromisoformat", fastcall(d::fromisoformat), kFast | METH_CLASS, "SessionDate.fromisoformat(cls, str date_str)"},
    {"override", fastcall(override), kFast, "SessionDate.override(self, date dt)"},
    {"to_pydate", d::to_pydate<synced>, METH_NOARGS, "SessionDate.to_pydate(self)"},
    {"to_ordinal", d::to_ordinal<synced>, METH_NOARGS, "SessionDate.to_ordinal(self)"},
    {"add_days", fastcall(d::add_days<SessionDateObject, synced, date_fork, date_from_header, true>), kFast,
     "SessionDate.add_days(self, Py_ssize_t days)"},
    {"is_valid", d::is_valid<synced>, METH_NOARGS, "SessionDate.is_valid(self)"},
    {"is_weekend", d::is_weekend_method<synced>, METH_NOARGS, "SessionDate.is_weekend(self)"},
    {"fork", py_fork, METH_NOARGS, "SessionDate.fork(self) -> SessionDate"},
    {"timestamp", d::timestamp<synced>, METH_NOARGS, "SessionDate.timestamp(self)"},
    {"__copy__", copy_method, METH_NOARGS, "SessionDate.__copy__(self)"},
    {"__deepcopy__", d::deepcopy<synced, date_from_header>, METH_O, "SessionDate.__deepcopy__(self, memo)"},
    {"__reduce__", d::reduce, METH_NOARGS, "SessionDate.__reduce__(self)"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef date_getset[] = {
    {"year", get_year, nullptr, nullptr, nullptr}, {"month", get_month, nullptr, nullptr, nullptr},
    {"day", get_day, nullptr, nullptr, nullptr},   {"session_type", d::session_type<synced>, nullptr, nullptr, nullptr},
    {"addr", get_addr, nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyNumberMethods date_as_number = [] {
  PyNumberMethods n{};
  n.nb_subtract = d::subtract<SessionDateObject, &SessionDateType, synced, date_fork, date_from_header>;
  return n;
}();

}  // namespace

const SessionDateMethods SESSION_DATE_METHODS = {date_from_header, date_sync, date_fork};

PyTypeObject SessionDateType = [] {
  PyTypeObject t = pyrt::static_type("varnel.exchange_profile.c_sessiongrid.SessionDate", sizeof(SessionDateObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_doc = "SessionDate(uint16_t year, uint8_t month, uint8_t day)";
  t.tp_new = date_new;
  t.tp_init = date_init;
  t.tp_alloc = PyType_GenericAlloc;
  t.tp_free = PyObject_GC_Del;
  t.tp_dealloc = record_object_dealloc<SessionDateObject>;
  t.tp_traverse = record_object_traverse<SessionDateObject>;
  t.tp_repr = date_repr;
  t.tp_hash = date_hash;
  t.tp_richcompare = dates::richcompare<SessionDateObject, &SessionDateType, synced>;
  t.tp_as_number = &date_as_number;
  t.tp_methods = date_methods;
  t.tp_getset = date_getset;
  return t;
}();

int ready_session_date(PyObject* m) {
  SessionDateType.tp_base = DATETIME->DateType;
  return add_class(m, &SessionDateType, "SessionDate", &SESSION_DATE_METHODS);
}

}  // namespace sessiongrid
