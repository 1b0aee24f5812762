// SessionDateRange: a trading calendar seen as a sequence of SessionDate views.
//
// The views read the range's record in place. A view of an owning range does not hold the range
// (that would be a reference cycle through objects the collector cannot see); instead, when the
// range goes away while one of its views is still held elsewhere, the record moves into a
// record_holder capsule that those views keep alive (hand_over_record). Views of a borrowing range
// hold the object that keeps the record alive in their keepalive field.
#include <cstdio>
#include <cstdlib>

#include "exchange_profile/core/active_profile.h"
#include "internal.h"
#include "session_core/calendar.h"

namespace sessiongrid {

namespace {

using pyrt::Ref;
using Range = SessionDateRangeObject;

// Getters hand out a new reference each time; a field never filled (a no_alloc instance) or
// already cleared reads as None.
PyObject* field_or_none(PyObject* field) { return Py_NewRef(field ? field : Py_None); }

void keep_date(PyObject* view, PyObject* holder) { set_keepalive<SessionDateObject>(view, holder); }

// Builds a view with owner flag 0, so it reads the record inside the calendar in place and never
// frees it. When `keep` is given it becomes the view's keepalive, holding the borrowed record's
// source for as long as the view lives.
PyObject* date_view(session_date_t* record, PyObject* keep) {
  PyObject* v = SESSION_DATE_METHODS.c_from_header(record, 0);
  if (v && keep) keep_date(v, keep);
  return v;
}

// Stores the calendar and builds the start, end and entry views over it.
int attach_calendar(Range* self, session_date_range_t* c, int owner) {
  // Header and owner are stored before anything can fail, so the instance's dealloc can still free
  // an owned record if a later step returns -1.
  self->header = c;
  self->owner = owner;
  // Only a borrowing range passes its keepalive down to the views; views of an owning range hold
  // nothing and rely on range_keep when the range goes away.
  PyObject* keep = owner ? nullptr : self->keepalive;
  // A calendar without entries (an empty cache) has no first or last date to show.
  Ref start = c->n_days ? Ref::steal(date_view(&c->start_date, keep)) : pyrt::none();
  if (!start) return -1;
  Ref end = c->n_days ? Ref::steal(date_view(&c->end_date, keep)) : pyrt::none();
  if (!end) return -1;
  // A tuple length is a Py_ssize_t, so a count beyond it could never be built and is reported as
  // MemoryError.
  if (c->n_days > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    return -1;
  }
  auto n = static_cast<Py_ssize_t>(c->n_days);
  Ref dates = Ref::steal(PyTuple_New(n));
  if (!dates) return -1;
  // If a view fails midway, dropping `dates` frees the tuple together with the views already
  // placed in it.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = date_view(&c->dates[i], keep);
    if (!v) return -1;
    PyTuple_SET_ITEM(dates.get(), i, v);
  }
  // Nothing is stored in the view fields until every view exists, so a failure leaves them as they
  // were.
  pyrt::set_field(self->start_date, start.get());
  pyrt::set_field(self->end_date, end.get());
  pyrt::set_field(self->dates, dates.get());
  return 0;
}

// vtab is set on every instance, subclasses included, so native callers reach c_from_header and
// to_list through the object.
Range* range_alloc(PyTypeObject* type) {
  auto* self = reinterpret_cast<Range*>(type->tp_alloc(type, 0));
  if (self) self->vtab = &SESSION_DATE_RANGE_METHODS;
  return self;
}

// Wraps an existing calendar in an exact SessionDateRange; owner 1 hands the calendar to the
// object. With no instance to free it, an owned calendar is freed here on allocation failure; a
// borrowed one is left alone.
PyObject* range_c_from_header(session_date_range_t* c, int owner) {
  Range* self = range_alloc(&SessionDateRangeType);
  if (!self) {
    if (owner) std::free(c);
    return nullptr;
  }
  // From here on, dropping the guard on failure runs dealloc, which frees an owned calendar
  // because attach_calendar stored it first.
  Ref guard = Ref::steal(reinterpret_cast<PyObject*>(self));
  if (attach_calendar(self, c, owner) < 0) return nullptr;  // the instance frees an owned record
  return guard.release();
}

PyObject* range_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"start_date", "end_date", "no_alloc", nullptr};
  pyrt::Params<3> out;
  if (pyrt::parse_args({"SessionDateRange", names, 2, 2}, args, kwargs, out) < 0) return nullptr;
  // An absent no_alloc counts as false; -1 from PyObject_IsTrue means the truth test itself
  // raised.
  int no_alloc = out[2] ? PyObject_IsTrue(out[2]) : 0;
  if (no_alloc < 0) return nullptr;
  if (!pyrt::check_arg_type(out[0], &SessionDateType, "start_date", no_alloc) ||
      !pyrt::check_arg_type(out[1], &SessionDateType, "end_date", no_alloc))
    return nullptr;
  Range* self = range_alloc(type);
  if (!self) return nullptr;
  Ref guard = Ref::steal(reinterpret_cast<PyObject*>(self));
  // With no_alloc the instance is returned bare: no calendar and no views. The getters show None,
  // and length, iteration, repr, index and membership fail through require_record.
  if (no_alloc) return guard.release();
  // A null record ends construction; the guard drops the half-made instance.
  session_date_t* a = session_date_record(out[0]);
  if (!a) return nullptr;
  session_date_t* b = session_date_record(out[1]);
  if (!b) return nullptr;
  // The calendar from a to b is a new record that this range owns (owner 1). A null result is
  // reported as MemoryError naming the type.
  session_date_range_t* c = c_ex_profile_trade_calendar_between(a, b);
  if (!c) return raise_alloc_failed(type);
  if (attach_calendar(self, c, 1) < 0) return nullptr;
  return guard.release();
}

// hand_over_record receives the calendar, its owner flag and, for each view field, how to set a
// view's keepalive. Views still held elsewhere can then keep the calendar alive after the range is
// gone.
void range_keep(Range* self) {
  hand_over_record(self->header, self->owner, self->keepalive,
                   {{self->start_date, keep_date}, {self->end_date, keep_date}, {self->dates, keep_date}});
}

int range_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<Range*>(o);
  Py_VISIT(self->start_date);
  Py_VISIT(self->end_date);
  Py_VISIT(self->dates);
  Py_VISIT(self->keepalive);
  return 0;
}

// range_keep must run before the fields are cleared, while it can still reach the views. keepalive
// is not cleared here; dealloc releases it after the calendar.
int range_clear(PyObject* o) {
  auto* self = reinterpret_cast<Range*>(o);
  range_keep(self);
  Py_CLEAR(self->start_date);
  Py_CLEAR(self->end_date);
  Py_CLEAR(self->dates);
  return 0;
}

// Untracking first keeps the collector from visiting the object while it is being torn down.
void range_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<Range*>(o);
  PyObject_GC_UnTrack(o);
  range_clear(o);
  // The null test covers no_alloc instances, which never got a calendar.
  if (self->owner && self->header) std::free(self->header);
  self->header = nullptr;
  Py_CLEAR(self->keepalive);
  Py_TYPE(o)->tp_free(o);
}

// Year, month and day of a datetime.date argument, read through its attributes (a SessionDate
// gives its record's values). `what` starts the TypeError text for other types.
bool date_of(PyObject* x, session_date_t* out, const char* what) {
  if (!is_date(x)) {
    PyErr_Format(PyExc_TypeError, "%s%s", what, class_name(Py_TYPE(x)));
    return false;
  }
  *out = session_date_t{};
  long fields[3];
  const char* names[] = {"year", "month", "day"};
  for (int i = 0; i < 3; ++i) {
    Ref v = Ref::steal(PyObject_GetAttrString(x, names[i]));
    if (!v) return false;
    fields[i] = PyLong_AsLong(v.get());
    if (fields[i] == -1 && PyErr_Occurred()) return false;
  }
  // Ranges are checked before narrowing, so a year of 70000 raises ValueError instead of wrapping
  // to 4464.
  if (fields[0] < 0 || fields[0] > 0xFFFF || fields[1] < 0 || fields[1] > 0xFF || fields[2] < 0 || fields[2] > 0xFF) {
    PyErr_SetString(PyExc_ValueError, "date fields out of range");
    return false;
  }
  out->year = static_cast<uint16_t>(fields[0]);
  out->month = static_cast<uint8_t>(fields[1]);
  out->day = static_cast<uint8_t>(fields[2]);
  return true;
}

bool same_day(const session_date_t& a, const session_date_t& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

// Index of the date in the calendar, or -1 when it is not one of its entries.
int64_t find_date(const session_date_range_t* c, const session_date_t& d) {
  // The bisect result is only a candidate index. A date falling between two entries yields a
  // neighbour that fails same_day, and so gives -1.
  int64_t k = c_ex_profile_calendar_bisect(&d, c);
  if (k < 0 || static_cast<uint64_t>(k) >= c->n_days) return -1;
  return same_day(c->dates[k], d) ? k : -1;
}

Py_ssize_t range_length(PyObject* o) {
  auto* self = reinterpret_cast<Range*>(o);
  if (!require_record(o, self->header)) return -1;
  if (self->header->n_days > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "n_days does not fit in Py_ssize_t");
    return -1;
  }
  return static_cast<Py_ssize_t>(self->header->n_days);
}

bool has_dates(Range* self) {
  // The message mimics subscripting None, which is what the dates getter shows for an instance
  // without views.
  if (self->dates && self->dates != Py_None) return true;
  PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
  return false;
}

// i counts from the start; a negative one has already been counted from the end.
PyObject* date_at(Range* self, Py_ssize_t i) {
  // Bounds come from the tuple, which attach_calendar sized to n_days.
  if (i < 0 || i >= PyTuple_GET_SIZE(self->dates)) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  return Py_NewRef(PyTuple_GET_ITEM(self->dates, i));
}

PyObject* range_subscript(PyObject* o, PyObject* key) {
  auto* self = reinterpret_cast<Range*>(o);
  if (!has_dates(self)) return nullptr;
  if (!PyIndex_Check(key)) {
    PyErr_Format(PyExc_TypeError, "tuple indices must be integers, not %.200s", Py_TYPE(key)->tp_name);
    return nullptr;
  }
  // A key too large for Py_ssize_t raises IndexError. With 5 entries, key -1 becomes 4, while key
  // -6 becomes -1 and is refused by date_at.
  Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) return nullptr;
  if (i < 0) i += PyTuple_GET_SIZE(self->dates);
  return date_at(self, i);
}

// Native callers reach this through PySequence_GetItem, which has already added the length to a
// negative index: one still negative is out of range, not to be counted from the end again.
PyObject* range_item(PyObject* o, Py_ssize_t i) {
  auto* self = reinterpret_cast<Range*>(o);
  return has_dates(self) ? date_at(self, i) : nullptr;
}

int range_contains(PyObject* o, PyObject* x) {
  auto* self = reinterpret_cast<Range*>(o);
  session_date_t d;
  // The argument's type is checked before the calendar, so a non-date raises TypeError rather than
  // answering False, even on a no_alloc instance.
  if (!date_of(x, &d, "Unsupported type for membership test: ")) return -1;
  if (!require_record(o, self->header)) return -1;
  return find_date(self->header, d) >= 0;
}

PyObject* range_index(PyObject* o, PyObject* item) {
  auto* self = reinterpret_cast<Range*>(o);
  session_date_t d;
  if (!date_of(item, &d, "Unsupported type for index lookup: ")) return nullptr;
  if (!require_record(o, self->header)) return nullptr;
  int64_t k = find_date(self->header, d);
  if (k < 0) {
    // The message uses both reprs; for the range that is range_repr.
    PyErr_Format(PyExc_ValueError, "%S not found in %S", item, o);
    return nullptr;
  }
  return PyLong_FromLongLong(k);
}

PyObject* range_iter(PyObject* o) {
  auto* self = reinterpret_cast<Range*>(o);
  if (!require_record(o, self->header)) return nullptr;
  // Iteration walks the dates tuple, yielding the same view objects as indexing.
  return PyObject_GetIter(self->dates);
}

PyObject* range_to_list_py(PyObject* o, PyObject*);
// Lets a Python subclass override to_list; its result must be exactly a list or None.
pyrt::Overridable m_to_list{"to_list", &SessionDateRangeType, range_to_list_py};

// With skip_dispatch 0 (native callers), an override found by m_to_list runs instead: a positive
// result returns its value, a negative one its error. range_to_list_py passes 1, so an override
// calling the base method does not recurse.
PyObject* range_to_list(Range* self, int skip_dispatch) {
  auto* o = reinterpret_cast<PyObject*>(self);
  if (!skip_dispatch) {
    Ref result;
    const pyrt::Expect a_list{.type = &PyList_Type, .none_too = true, .exact = true};
    if (int found = m_to_list.call(o, {}, a_list, &result)) return found > 0 ? result.release() : nullptr;
  }
  if (!require_record(o, self->header)) return nullptr;
  const session_date_range_t* c = self->header;
  if (c->n_days > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(c->n_days)));
  if (!list) return nullptr;
  for (uint64_t i = 0; i < c->n_days; ++i) {
    const session_date_t& d = c->dates[i];
    // The list holds new plain datetime.date objects, so it shares nothing with the calendar's
    // records.
    PyObject* v = DATETIME->Date_FromDate(d.year, d.month, d.day, DATETIME->DateType);
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

PyObject* range_to_list_py(PyObject* o, PyObject*) { return range_to_list(reinterpret_cast<Range*>(o), 1); }

// A date of the record as str(datetime.date) writes it.
void format_date(char* buf, size_t size, const session_date_t& d) {
  // At most 10 characters even for year 65535, so the 32-byte buffers in range_repr are ample.
  std::snprintf(buf, size, "%04u-%02u-%02u", unsigned{d.year}, unsigned{d.month}, unsigned{d.day});
}

PyObject* range_repr(PyObject* o) {
  auto* self = reinterpret_cast<Range*>(o);
  if (!require_record(o, self->header)) return nullptr;
  Ref n = Ref::steal(PyLong_FromUnsignedLongLong(self->header->n_days));
  if (!n) return nullptr;
  Ref spec = Ref::steal(PyUnicode_FromString(","));
  if (!spec) return nullptr;
  // The count is formatted with the "," spec, so 1234 days shows as "1,234".
  Ref count = Ref::steal(PyObject_Format(n.get(), spec.get()));
  if (!count) return nullptr;
  // An empty calendar keeps "None" for both ends, matching the None start and end views.
  char start[32] = "None", end[32] = "None";
  if (self->header->n_days) {
    format_date(start, sizeof start, self->header->start_date);
    format_date(end, sizeof end, self->header->end_date);
  }
  return PyUnicode_FromFormat("<%s>(n_days=%U, start=%s, end=%s)", class_name(Py_TYPE(o)), count.get(), start, end);
}

PyObject* range_get_n_days(PyObject* o, void*) {
  auto* self = reinterpret_cast<Range*>(o);
  if (!require_record(o, self->header)) return nullptr;
  return PyLong_FromUnsignedLongLong(self->header->n_days);
}
PyObject* range_get_start_date(PyObject* o, void*) { return field_or_none(reinterpret_cast<Range*>(o)->start_date); }
PyObject* range_get_end_date(PyObject* o, void*) { return field_or_none(reinterpret_cast<Range*>(o)->end_date); }
PyObject* range_get_dates(PyObject* o, void*) { return field_or_none(reinterpret_cast<Range*>(o)->dates); }

// Pickling is refused through refuse_pickle.
PyMethodDef range_methods[] = {{"to_list", range_to_list_py, METH_NOARGS, "SessionDateRange.to_list(self) -> list"},
                               {"index", range_index, METH_O, "SessionDateRange.index(self, item) -> int"},
                               {"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
                               {nullptr, nullptr, 0, nullptr}};

PyGetSetDef range_getset[] = {
    {"n_days", range_get_n_days, nullptr, "int: number of trading days", nullptr},
    {"start_date", range_get_start_date, nullptr, "SessionDate: first date of the range", nullptr},
    {"end_date", range_get_end_date, nullptr, "SessionDate: last date of the range", nullptr},
    {"dates", range_get_dates, nullptr, "tuple of SessionDate: the trading days", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Only length, item and membership slots are filled; the mapping slots below add len() and
// subscripting with negative keys.
PySequenceMethods range_as_sequence = {range_length, nullptr, nullptr,        range_item, nullptr,
                                       nullptr,      nullptr, range_contains, nullptr,    nullptr};
PyMappingMethods range_as_mapping = {range_length, range_subscript, nullptr};

}  // namespace

// The native entry points that vtab points to.
const SessionDateRangeMethods SESSION_DATE_RANGE_METHODS{range_c_from_header, range_to_list};

PyTypeObject SessionDateRangeType = [] {
  PyTypeObject t = pyrt::static_type("varnel.exchange_profile.c_sessiongrid.SessionDateRange", sizeof(Range),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_doc = "SessionDateRange(SessionDate start_date, SessionDate end_date, *, no_alloc=False)";
  t.tp_new = range_new;
  t.tp_dealloc = range_dealloc;
  t.tp_traverse = range_traverse;
  t.tp_clear = range_clear;
  t.tp_repr = range_repr;
  // str() gives the same text as repr().
  t.tp_str = range_repr;
  t.tp_iter = range_iter;
  t.tp_as_sequence = &range_as_sequence;
  t.tp_as_mapping = &range_as_mapping;
  t.tp_methods = range_methods;
  t.tp_getset = range_getset;
  return t;
}();

// Registers the type in module m under its short name, together with its native method table.
int ready_date_range(PyObject* m) {
  return add_class(m, &SessionDateRangeType, "SessionDateRange", &SESSION_DATE_RANGE_METHODS);
}

}  // namespace sessiongrid
