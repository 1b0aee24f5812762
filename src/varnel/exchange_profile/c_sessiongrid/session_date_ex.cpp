// SessionDateEx: the session-date API on a plain object. The record is the only date it has; it is
// not validated, may be shifted in place by +=, and its text forms come from datetime.date through
// to_pydate. An object made with no_alloc has no record: every operation that reads the date fails
// cleanly, the others (hash, ordinal, validity, comparisons) answer as for "no date".
#include <cstdlib>
#include <cstring>

#include "date_common.h"

namespace sessiongrid {
namespace {

using pyrt::Ref;
namespace d = dates;

SessionDateExObject* as_ex(PyObject* o) { return reinterpret_cast<SessionDateExObject*>(o); }
bool is_ex(PyObject* o) { return PyObject_TypeCheck(o, &SessionDateExType); }

// The record as it is (possibly none), for the operations defined on "no date".
bool record_or_none(PyObject* self, session_date_t** out) {
  *out = as_ex(self)->header;
  return true;
}

// The record of an operation that reads the date.
bool required(PyObject* self, session_date_t** out) {
  *out = as_ex(self)->header;
  if (!*out) raise_no_record(self);
  return *out != nullptr;
}

// ---- Objects made while a class method's creation runs ----------------------------------------

// from_unix and from_ordinal give their record to the object that cls's creation returns only when
// that object was made during the call: one made before may sit in a set or dict, where its hash
// (0 without a record) must not change, and one that Python code made without a record keeps none.
// So every record-less object made on a thread while such a creation runs there is noted in the
// thread's list; a call looks for its result among the objects noted since it began (nested calls'
// included) and the list empties when the outermost call ends. A noted address whose object has
// died may come back for a later object, which was then made during the call all the same.
struct Creations {
  static constexpr size_t kSlots = 16;
  int depth;         // class-method creations running on this thread
  size_t count;      // objects noted since the outermost one began
  size_t innermost;  // count when the innermost one began
  size_t capacity;   // of spill (0 while the slots suffice)
  PyObject** spill;  // the list once it outgrows the slots
  PyObject* slots[kSlots];
  PyObject** list() { return spill ? spill : slots; }
};
constinit thread_local Creations creations{};
// This thread's list. Reaching a thread-local from a shared library is a call, which the compiler
// would repeat at every use; one call per scope (or noted object) keeps the class methods as fast.
[[gnu::noinline]] Creations& this_thread() { return creations; }
// Class-method creations running on all threads (interpreter lock held): while there are none,
// making an object never looks at the thread's list.
int creations_running = 0;

// Notes a record-less object made on this thread; false (nothing noted) when the list cannot grow.
bool note_creation(PyObject* obj) {
  Creations& c = this_thread();
  if (c.depth == 0) return true;
  if (c.count > c.innermost && c.list()[c.count - 1] == obj) return true;  // made and dropped in a loop
  if (c.count == (c.spill ? c.capacity : Creations::kSlots)) {
    size_t n = 2 * c.count;
    auto* grown = static_cast<PyObject**>(std::realloc(c.spill, n * sizeof(PyObject*)));
    if (!grown) return false;
    if (!c.spill) std::memcpy(grown, c.slots, sizeof c.slots);
    c.spill = grown;
    c.capacity = n;
  }
  c.list()[c.count++] = obj;
  return true;
}

// One class method's creation call on this thread, for the lifetime of the scope.
class CreationScope {
 public:
  CreationScope() : c_(this_thread()), first_(c_.count), outer_(c_.innermost) {
    c_.innermost = first_;
    ++c_.depth;
    ++creations_running;
  }
  ~CreationScope() {
    --creations_running;
    c_.innermost = outer_;
    if (--c_.depth > 0) return;
    if (c_.spill) {
      std::free(c_.spill);
      c_.spill = nullptr;
      c_.capacity = 0;
    }
    c_.count = 0;
  }
  CreationScope(const CreationScope&) = delete;
  CreationScope& operator=(const CreationScope&) = delete;

  // Whether obj was noted since the scope began.
  bool made_during(PyObject* obj) const {
    PyObject** list = c_.list();
    for (size_t i = c_.count; i > first_; --i)
      if (list[i - 1] == obj) return true;
    return false;
  }

 private:
  Creations& c_;  // this thread's (the scope never leaves it)
  size_t first_;
  size_t outer_;
};

PyObject* ex_alloc(PyTypeObject* type, session_date_t* header, int owner) {
  PyObject* obj = untrack_plain_value(type->tp_alloc(type, 0), &SessionDateExType);
  if (!obj) return nullptr;
  auto* o = as_ex(obj);
  o->vtab = &SESSION_DATE_EX_METHODS;
  o->header = header;
  o->owner = owner;
  if (!header && creations_running && !note_creation(obj)) {
    Py_DECREF(obj);
    return raise_alloc_failed(type);
  }
  return obj;
}

PyObject* ex_from_header(session_date_t* header, int owner) {
  PyObject* obj = ex_alloc(&SessionDateExType, header, owner);
  if (!obj && owner) std::free(header);
  return obj;
}

PyObject* py_fork(PyObject* self, PyObject*);
pyrt::Overridable m_fork{"fork", &SessionDateExType, py_fork};

PyObject* ex_fork(SessionDateExObject* self, int skip_dispatch) {
  auto* obj = reinterpret_cast<PyObject*>(self);
  if (!skip_dispatch) {
    Ref result;
    if (int found = m_fork.call(obj, {}, d::fork_result(&SessionDateExType), &result))
      return found > 0 ? result.release() : nullptr;
  }
  PyObject* view = ex_from_header(self->header, 0);
  if (view && self->header) set_keepalive<SessionDateExObject>(view, record_root<SessionDateExObject>(obj));
  return view;
}

PyObject* py_fork(PyObject* self, PyObject*) { return ex_fork(as_ex(self), 1); }

PyObject* ex_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  d::Ymd v;
  int no_alloc = 0;
  if (!d::parse_ymd("SessionDateEx", true, args, kwargs, &v, &no_alloc)) return nullptr;
  session_date_t* rec = nullptr;
  if (!no_alloc) {
    rec = c_ex_profile_session_date_new(v.year, v.month, v.day);
    if (!rec) return raise_alloc_failed(type);
  }
  PyObject* obj = ex_alloc(type, rec, rec ? 1 : 0);
  if (!obj) std::free(rec);
  return obj;
}

// ---- Class methods --------------------------------------------------------------------------------

// An object of cls's own creation (0, 0, 0, no_alloc=True) that takes over `rec`; the record is
// freed when that creation fails or gives something unfit to hold it: anything but a SessionDateEx,
// an object with a record, or one that was not made during this call (see Creations).
PyObject* adopt(PyObject* cls, session_date_t* rec) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Ref args = Ref::steal(Py_BuildValue("(iii)", 0, 0, 0));
  Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "no_alloc", Py_True));
  if (!args || !kwargs) {
    std::free(rec);
    return nullptr;
  }
  Ref obj;
  bool made_now = true;  // without a __new__ of cls's own, the base creation's object is new
  if (type->tp_new == ex_new) {
    obj = Ref::steal(ex_new(type, args.get(), kwargs.get()));
  } else {
    CreationScope scope;
    obj = Ref::steal(type->tp_new(type, args.get(), kwargs.get()));
    made_now = obj && scope.made_during(obj.get());
  }
  if (obj && !is_ex(obj.get())) {
    pyrt::raise_expected("SessionDateEx", obj.get());
    obj.reset();
  } else if (obj && as_ex(obj.get())->header) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(0, 0, 0, no_alloc=True) made an object that already has a record",
                 class_name(type));
    obj.reset();
  } else if (obj && !made_now) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(0, 0, 0, no_alloc=True) made an object that is held elsewhere",
                 class_name(type));
    obj.reset();
  }
  if (!obj) {
    std::free(rec);
    return nullptr;
  }
  as_ex(obj.get())->header = rec;
  as_ex(obj.get())->owner = 1;
  return obj.release();
}

PyObject* from_unix(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  double u;
  if (!d::parse_unix_ts("from_unix", args, nargs, kw, &u)) return nullptr;
  session_date_t* rec = d::record_from_unix(cls, u);
  return rec ? adopt(cls, rec) : nullptr;
}

PyObject* from_ordinal(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  uint32_t ordinal;
  if (!d::parse_ordinal(args, nargs, kw, &ordinal)) return nullptr;
  session_date_t* rec = d::record_from_ordinal(cls, ordinal);
  return rec ? adopt(cls, rec) : nullptr;
}

PyObject* from_pydate(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref dt = d::parse_dt("from_pydate", args, nargs, kw);
  if (!dt) return nullptr;
  d::Ymd v = d::ymd_of(dt.get());
  Ref ymd = Ref::steal(Py_BuildValue("(iii)", v.year, v.month, v.day));
  if (!ymd) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  return type->tp_new(type, ymd.get(), nullptr);
}

// ---- Instance methods -----------------------------------------------------------------------------

PyObject* copy_method(PyObject* self, PyObject*) { return ex_fork(as_ex(self), 0); }

PyObject* pydate_of_self(PyObject* self) { return PyObject_CallMethod(self, "to_pydate", nullptr); }

// The text forms: the datetime.date method of the same name on self.to_pydate().
template <const char* Name>
PyObject* via_pydate(PyObject* self, PyObject* args, PyObject* kwargs) {
  Ref date = Ref::steal(pydate_of_self(self));
  if (!date) return nullptr;
  Ref method = Ref::steal(PyObject_GetAttrString(date.get(), Name));
  return method ? PyObject_Call(method.get(), args, kwargs) : nullptr;
}

constexpr char kFormat[] = "__format__";
constexpr char kCtime[] = "ctime";
constexpr char kIsocalendar[] = "isocalendar";
constexpr char kWeekday[] = "weekday";
constexpr char kIsoformat[] = "isoformat";
constexpr char kStrftime[] = "strftime";

// ---- Properties and operators ---------------------------------------------------------------------

template <class Get>
PyObject* date_field(PyObject* self, Get get) {
  session_date_t* rec;
  return required(self, &rec) ? PyLong_FromLong(get(*rec)) : nullptr;
}
PyObject* get_year(PyObject* s, void*) {
  return date_field(s, [](const session_date_t& r) { return r.year; });
}
PyObject* get_month(PyObject* s, void*) {
  return date_field(s, [](const session_date_t& r) { return r.month; });
}
PyObject* get_day(PyObject* s, void*) {
  return date_field(s, [](const session_date_t& r) { return r.day; });
}

PyObject* ex_repr(PyObject* self) {
  session_date_t* rec;
  return required(self, &rec) ? d::record_repr(self, rec) : nullptr;
}

// The hash of the plain datetime.date of the record's day, so that a SessionDateEx and an equal
// SessionDate or plain date find each other in a dict or set; 0 without a valid record.
Py_hash_t ex_hash(PyObject* self) {
  const session_date_t* rec = as_ex(self)->header;
  if (!c_ex_profile_date_is_valid(rec)) return 0;
  Ref date = Ref::steal(d::pydate_of(rec));
  return date ? PyObject_Hash(date.get()) : -1;
}

// The days of the timedelta `b` added to `a`, or false with TypeError for anything else.
bool added_days(PyObject* a, PyObject* b, int* days) {
  if (!is_timedelta(b)) {
    PyErr_Format(PyExc_TypeError, "Can only add timedelta to %s, not %s", class_name_of(a), class_name_of(b));
    return false;
  }
  *days = PyDateTime_DELTA_GET_DAYS(b);
  return true;
}

// self + td: a new date (zero days: a view through fork).
PyObject* ex_add(PyObject* a, PyObject* b) {
  if (!is_ex(a)) Py_RETURN_NOTIMPLEMENTED;
  int days;
  if (!added_days(a, b, &days)) return nullptr;
  if (days == 0) return ex_fork(as_ex(a), 0);
  const char* routine;
  session_date_t* shifted = d::new_shifted(a, as_ex(a)->header, days, &routine);
  if (!shifted) return PyErr_Occurred() ? nullptr : d::raise_out_of_range(a, "+", b);
  return ex_from_header(shifted, 1);
}

// self += td: the record itself is shifted, and every view of it sees the new date.
PyObject* ex_inplace_add(PyObject* a, PyObject* b) {
  if (!is_ex(a)) Py_RETURN_NOTIMPLEMENTED;
  int days;
  if (!added_days(a, b, &days)) return nullptr;
  if (days == 0) return ex_fork(as_ex(a), 0);
  session_date_t* rec = as_ex(a)->header;
  if (!rec || d::shift_in_place(rec, days) != 0) return d::raise_out_of_range(a, "+", b);
  return Py_NewRef(a);
}

// ---- Tables ---------------------------------------------------------------------------------------

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
constexpr int kVar = METH_VARARGS | METH_KEYWORDS;
using pyrt::fastcall;
using pyrt::varargs;

PyMethodDef ex_methods[] = {
    {"__format__", varargs(via_pydate<kFormat>), kVar, "SessionDateEx.__format__(self, str format_spec)"},
    {"__copy__", copy_method, METH_NOARGS, "SessionDateEx.__copy__(self)"},
    {"__deepcopy__", d::deepcopy<required, ex_from_header>, METH_O, "SessionDateEx.__deepcopy__(self, memo)"},
    {"__reduce__", d::reduce, METH_NOARGS, "SessionDateEx.__reduce__(self)"},
    {"is_leap_year", fastcall(d::is_leap_year), kFast | METH_STATIC, "SessionDateEx.is_leap_year(uint16_t year)"},
    {"days_in_month", fastcall(d::days_in_month), kFast | METH_STATIC,
     "SessionDateEx.days_in_month(uint16_t year, uint8_t month)"},
    {"today", d::today, METH_NOARGS | METH_CLASS, "SessionDateEx.today(cls)"},
    {"fromisocalendar", fastcall(d::fromisocalendar), kFast | METH_CLASS,
     "SessionDateEx.fromisocalendar(cls, int year, int week, int weekday)"},
    {"fromisoformat", fastcall(d::fromisoformat), kFast | METH_CLASS, "SessionDateEx.fromisoformat(cls, str date_str)"},
    {"unix_to_ordinal", fastcall(d::unix_to_ordinal), kFast | METH_CLASS,
     "SessionDateEx.unix_to_ordinal(cls, double unix_ts)"},
    {"from_unix", fastcall(from_unix), kFast | METH_CLASS, "SessionDateEx.from_unix(cls, double unix_ts)"},
    {"from_ordinal", fastcall(from_ordinal), kFast | METH_CLASS, "SessionDateEx.from_ordinal(cls, uint32_t ordinal)"},
    {"from_pydate", fastcall(from_pydate), kFast | METH_CLASS, "SessionDateEx.from_pydate(cls, date dt)"},
    {"to_pydate", d::to_pydate<required>, METH_NOARGS, "SessionDateEx.to_pydate(self)"},
    {"to_ordinal", d::to_ordinal<record_or_none>, METH_NOARGS, "SessionDateEx.to_ordinal(self)"},
    {"add_days", fastcall(d::add_days<SessionDateExObject, record_or_none, ex_fork, ex_from_header, false>), kFast,
     "SessionDateEx.add_days(self, Py_ssize_t days)"},
    {"is_valid", d::is_valid<record_or_none>, METH_NOARGS, "SessionDateEx.is_valid(self)"},
    {"is_weekend", d::is_weekend_method<record_or_none>, METH_NOARGS, "SessionDateEx.is_weekend(self)"},
    {"fork", py_fork, METH_NOARGS, "SessionDateEx.fork(self) -> SessionDateEx"},
    {"timestamp", d::timestamp<record_or_none>, METH_NOARGS, "SessionDateEx.timestamp(self)"},
    {"ctime", varargs(via_pydate<kCtime>), kVar, "SessionDateEx.ctime(self)"},
    {"isocalendar", varargs(via_pydate<kIsocalendar>), kVar, "SessionDateEx.isocalendar(self)"},
    {"weekday", varargs(via_pydate<kWeekday>), kVar, "SessionDateEx.weekday(self)"},
    {"isoformat", varargs(via_pydate<kIsoformat>), kVar, "SessionDateEx.isoformat(self, *args, **kwargs)"},
    {"strftime", varargs(via_pydate<kStrftime>), kVar, "SessionDateEx.strftime(self, format)"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef ex_getset[] = {{"year", get_year, nullptr, nullptr, nullptr},
                           {"month", get_month, nullptr, nullptr, nullptr},
                           {"day", get_day, nullptr, nullptr, nullptr},
                           {"session_type", d::session_type<required>, nullptr, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyNumberMethods ex_as_number = [] {
  PyNumberMethods n{};
  n.nb_add = ex_add;
  n.nb_subtract = d::subtract<SessionDateExObject, &SessionDateExType, record_or_none, ex_fork, ex_from_header>;
  n.nb_inplace_add = ex_inplace_add;
  return n;
}();

}  // namespace

const SessionDateExMethods SESSION_DATE_EX_METHODS = {ex_from_header, ex_fork};

PyTypeObject SessionDateExType = [] {
  PyTypeObject t = pyrt::static_type("varnel.exchange_profile.c_sessiongrid.SessionDateEx", sizeof(SessionDateExObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_doc = "SessionDateEx(uint16_t year, uint8_t month, uint8_t day, *, no_alloc=False)";
  t.tp_new = ex_new;
  t.tp_dealloc = record_object_dealloc<SessionDateExObject>;
  t.tp_traverse = record_object_traverse<SessionDateExObject>;
  t.tp_repr = ex_repr;
  t.tp_str = ex_repr;
  t.tp_hash = ex_hash;
  t.tp_richcompare = dates::richcompare<SessionDateExObject, &SessionDateExType, record_or_none>;
  t.tp_as_number = &ex_as_number;
  t.tp_methods = ex_methods;
  t.tp_getset = ex_getset;
  return t;
}();

int ready_session_date_ex(PyObject* m) {
  return add_class(m, &SessionDateExType, "SessionDateEx", &SESSION_DATE_EX_METHODS);
}

}  // namespace sessiongrid
