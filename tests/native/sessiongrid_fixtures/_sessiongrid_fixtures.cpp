// Fixture exchange profiles for the Python tests of c_sessiongrid.
//
//   make_profile(profile_id, session_start, session_end, breaks=(), tz_offset_seconds=0.0,
//                tz_name=None, open_auction=None, close_auction=None, calendar=None)
//       -> ExchangeProfile over a new c_tidewell run-time profile (times in seconds since local
//          midnight; breaks a sequence of (start, end); an auction a 9-tuple of auction_start,
//          active start/end, no-cancel start/end, frozen start/end, uncross, auction_end;
//          calendar a sequence of datetime.date, or None for "every day trades, no cache").
//          Profiles live for the process (views of them may be held anywhere); one per id.
//   fill_cache(profile) -> bool      fills the calendar cache when profile is active
//   clear_cache()                    frees the calendar cache (as a switch does)
//   listener_ids() -> list[int]      ids of the activation-listener list, in order
//   new_bound_instance()             ExchangeProfile table slot 0, as module set-up calls it
//   listener_node_size() -> int      bytes of one activation-listener node
//   set_record_offset(p, offset)     writes the zone offset of p's record, past the checks of make_profile
//   hold_next_switch()               the next switch stops in a listener of this module (appended to the
//                                    list the first time), without the interpreter lock, until
//                                    release_switch() or for at most 10 s: a listener of the outside
//                                    library that lets other threads run in the middle of a switch
//   switch_held() -> bool            a switch is stopped there now
//   release_switch()                 lets it go on
//   slot_timestamp_to_date(p, u), slot_timestamp_to_datetime(p, u), slot_trade_calendar(p, a, b),
//   slot_is_trading_day(p, d),
//   slot_time_to_seconds(p, t, adjusted), slot_timestamp_to_seconds(p, u, adjusted)
//                                    native slots called by position on p, as other modules do
//   range_to_list(r)                 SessionDateRange slot 1 with dispatch (as a native caller)
//   datetime_with_codes(phase, session_type)
//                                    an owning SessionDateTime whose record carries these codes
//   datetime_view(owner)             a SessionDateTime view of owner's record made the way a record
//                                    module does: c_from_header(record, 0) and then set_keepalive
#include <Python.h>
#include <datetime.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "c_tidewell.h"
#include "exchange_profile/sessiongrid.h"
#include "pyrt/pyrt.h"

namespace {

using pyrt::Ref;
using sessiongrid::ExchangeProfileMethods;
using sessiongrid::ExchangeProfileObject;

PyTypeObject* PROFILE_TYPE = nullptr;
const ExchangeProfileMethods* TABLE = nullptr;
PyTypeObject* RANGE_TYPE = nullptr;
const sessiongrid::SessionDateRangeMethods* RANGE_TABLE = nullptr;
PyTypeObject* DATETIME_TYPE = nullptr;
const sessiongrid::SessionDateTimeMethods* DATETIME_TABLE = nullptr;
PyObject* MADE = nullptr;  // profile_id -> ExchangeProfile

bool to_auction(PyObject* obj, tidewell_auction_desc_t* out) {
  Ref seq = Ref::steal(PySequence_Tuple(obj));
  if (!seq) return false;
  if (PyTuple_GET_SIZE(seq.get()) != 9) {
    PyErr_SetString(PyExc_ValueError, "an auction is 9 times");
    return false;
  }
  double v[9];
  for (int i = 0; i < 9; ++i)
    if (!pyrt::to_double(PyTuple_GET_ITEM(seq.get(), i), &v[i])) return false;
  *out = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
  return true;
}

PyObject* make_profile(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"profile_id", "session_start", "session_end",   "breaks",   "tz_offset_seconds",
                                      "tz_name",    "open_auction",  "close_auction", "calendar", nullptr};
  pyrt::Params<9> a;
  if (pyrt::parse_args({"make_profile", names, 9, 3}, args, kwargs, a) < 0) return nullptr;
  if (PyObject* made = PyDict_GetItemWithError(MADE, a[0])) return Py_NewRef(made);
  if (PyErr_Occurred()) return nullptr;
  tidewell_profile_desc_t spec{};
  const char* id = PyUnicode_AsUTF8(a[0]);
  if (!id) return nullptr;
  spec.profile_id = id;
  if (!pyrt::to_double(a[1], &spec.session_start) || !pyrt::to_double(a[2], &spec.session_end)) return nullptr;
  std::vector<tidewell_break_desc_t> breaks;
  if (a[3]) {
    Ref seq = Ref::steal(PySequence_Tuple(a[3]));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i) {
      tidewell_break_desc_t b;
      if (!PyArg_ParseTuple(PyTuple_GET_ITEM(seq.get(), i), "dd", &b.start, &b.end)) return nullptr;
      breaks.push_back(b);
    }
  }
  spec.breaks = breaks.data();
  spec.n_breaks = breaks.size();
  if (a[4] && !pyrt::to_double(a[4], &spec.tz_offset_seconds)) return nullptr;
  if (a[5] && a[5] != Py_None && !(spec.tz_name = PyUnicode_AsUTF8(a[5]))) return nullptr;
  tidewell_auction_desc_t open{}, close{};
  if (a[6] && a[6] != Py_None) {
    if (!to_auction(a[6], &open)) return nullptr;
    spec.open_auction = &open;
  }
  if (a[7] && a[7] != Py_None) {
    if (!to_auction(a[7], &close)) return nullptr;
    spec.close_auction = &close;
  }
  std::vector<session_date_t> calendar;
  if (a[8] && a[8] != Py_None) {
    Ref seq = Ref::steal(PySequence_Tuple(a[8]));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i) {
      PyObject* d = PyTuple_GET_ITEM(seq.get(), i);
      if (!PyDate_Check(d)) {
        PyErr_SetString(PyExc_TypeError, "calendar entries must be dates");
        return nullptr;
      }
      calendar.push_back({static_cast<uint16_t>(PyDateTime_GET_YEAR(d)), static_cast<uint8_t>(PyDateTime_GET_MONTH(d)),
                          static_cast<uint8_t>(PyDateTime_GET_DAY(d)), SESSION_TYPE_NORMINAL});
    }
    spec.has_calendar = 1;
    spec.calendar = calendar.data();
    spec.n_calendar = calendar.size();
  }
  exchange_profile_t* record = c_tidewell_profile_new(&spec);
  if (!record) {
    PyErr_SetString(PyExc_ValueError, "c_tidewell refused the profile spec");
    return nullptr;
  }
  Ref profile = Ref::steal(TABLE->c_from_header(record));
  if (!profile || PyDict_SetItem(MADE, a[0], profile.get()) < 0) return nullptr;
  return profile.release();
}

exchange_profile_t* record_of(PyObject* p) {
  if (!pyrt::check_arg_type(p, PROFILE_TYPE, "profile", false)) return nullptr;
  return reinterpret_cast<ExchangeProfileObject*>(p)->header;
}

PyObject* fill_cache(PyObject*, PyObject* p) {
  exchange_profile_t* r = record_of(p);
  if (!r) return nullptr;
  return PyBool_FromLong(c_tidewell_fill_cache(r) == 0);
}

PyObject* clear_cache(PyObject*, PyObject*) {
  std::free(EX_TRADE_CALENDAR_CACHE);
  EX_TRADE_CALENDAR_CACHE = nullptr;
  Py_RETURN_NONE;
}

PyObject* listener_ids(PyObject*, PyObject*) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (profile_listener_t* n = EX_PROFILE_ACTIVATION_LISTENERS; n; n = n->next) {
    Ref id = Ref::steal(PyLong_FromUnsignedLongLong(n->id));
    if (!id || PyList_Append(list.get(), id.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* set_record_offset(PyObject*, PyObject* args) {
  PyObject* p;
  double offset;
  if (!PyArg_ParseTuple(args, "Od", &p, &offset)) return nullptr;
  exchange_profile_t* r = record_of(p);
  if (!r) return nullptr;
  r->tz_offset_seconds = offset;
  Py_RETURN_NONE;
}

// The holding listener. Its state is read and written with the interpreter lock held.
profile_listener_t* g_hold_node = nullptr;
PyThread_type_lock g_resume = nullptr;  // held from hold_next_switch() until release_switch()
bool g_resume_locked = false;
bool g_hold_armed = false;
bool g_holding = false;
constexpr long long kMaxHoldMicros = 10'000'000;

void holding_listener(exchange_profile_t*, exchange_profile_t*, void*) {
  if (!g_hold_armed) return;
  g_hold_armed = false;
  g_holding = true;
  PyThread_type_lock resume = g_resume;
  Py_BEGIN_ALLOW_THREADS;
  if (PyThread_acquire_lock_timed(resume, kMaxHoldMicros, 0) == PY_LOCK_ACQUIRED) PyThread_release_lock(resume);
  Py_END_ALLOW_THREADS;
  g_holding = false;
}

PyObject* hold_next_switch(PyObject*, PyObject*) {
  if (!g_resume && !(g_resume = PyThread_allocate_lock())) return PyErr_NoMemory();
  if (!g_hold_node) {
    auto* node = static_cast<profile_listener_t*>(std::calloc(1, sizeof(profile_listener_t)));
    if (!node) return PyErr_NoMemory();
    node->id = reinterpret_cast<uintptr_t>(node);
    node->callback = holding_listener;
    profile_listener_t** link = &EX_PROFILE_ACTIVATION_LISTENERS;
    while (*link) link = &(*link)->next;
    *link = g_hold_node = node;
  }
  if (!g_resume_locked) {
    PyThread_acquire_lock(g_resume, WAIT_LOCK);  // free: only a listener that was let go takes it, and drops it
    g_resume_locked = true;
  }
  g_hold_armed = true;
  Py_RETURN_NONE;
}

PyObject* switch_held(PyObject*, PyObject*) { return PyBool_FromLong(g_holding); }

PyObject* release_switch(PyObject*, PyObject*) {
  g_hold_armed = false;
  if (g_resume_locked) {
    g_resume_locked = false;
    PyThread_release_lock(g_resume);
  }
  Py_RETURN_NONE;
}

PyObject* new_bound_instance(PyObject*, PyObject*) { return TABLE->c_new_bound_instance(); }

PyObject* listener_node_size(PyObject*, PyObject*) { return PyLong_FromSize_t(sizeof(profile_listener_t)); }

PyObject* listener_id(PyObject*, PyObject* p) {
  if (!record_of(p) && PyErr_Occurred()) return nullptr;
  return PyLong_FromUnsignedLongLong(reinterpret_cast<ExchangeProfileObject*>(p)->listener_id);
}

ExchangeProfileObject* profile_arg(PyObject* p) {
  return pyrt::check_arg_type(p, PROFILE_TYPE, "profile", false) ? reinterpret_cast<ExchangeProfileObject*>(p)
                                                                 : nullptr;
}

// A slot that takes Unix seconds and returns an object (c_timestamp_to_date, c_timestamp_to_datetime).
template <auto Slot>
PyObject* slot_of_unix(PyObject*, PyObject* args) {
  PyObject* p;
  double u;
  if (!PyArg_ParseTuple(args, "Od", &p, &u)) return nullptr;
  ExchangeProfileObject* self = profile_arg(p);
  return self ? (TABLE->*Slot)(self, u) : nullptr;
}

PyObject* slot_trade_calendar(PyObject*, PyObject* args) {
  PyObject *p, *a, *b;
  if (!PyArg_ParseTuple(args, "OOO", &p, &a, &b)) return nullptr;
  ExchangeProfileObject* self = profile_arg(p);
  return self ? TABLE->c_trade_calendar(self, a, b) : nullptr;
}

PyObject* slot_is_trading_day(PyObject*, PyObject* args) {
  PyObject *p, *d;
  if (!PyArg_ParseTuple(args, "OO", &p, &d)) return nullptr;
  ExchangeProfileObject* self = profile_arg(p);
  if (!self) return nullptr;
  if (!PyDate_Check(d)) {
    PyErr_SetString(PyExc_TypeError, "a date");
    return nullptr;
  }
  return PyBool_FromLong(TABLE->c_is_trading_day(self, d));
}

PyObject* slot_time_to_seconds(PyObject*, PyObject* args) {
  PyObject *p, *t;
  int adjusted;
  if (!PyArg_ParseTuple(args, "OO!p", &p, PyDateTimeAPI->TimeType, &t, &adjusted)) return nullptr;
  ExchangeProfileObject* self = profile_arg(p);
  return self ? PyFloat_FromDouble(TABLE->c_time_to_seconds(self, t, adjusted)) : nullptr;
}

PyObject* slot_timestamp_to_seconds(PyObject*, PyObject* args) {
  PyObject* p;
  double u;
  int adjusted;
  if (!PyArg_ParseTuple(args, "Odp", &p, &u, &adjusted)) return nullptr;
  ExchangeProfileObject* self = profile_arg(p);
  return self ? PyFloat_FromDouble(TABLE->c_timestamp_to_seconds(self, u, adjusted)) : nullptr;
}

PyObject* range_to_list(PyObject*, PyObject* r) {
  if (!pyrt::check_arg_type(r, RANGE_TYPE, "r", false)) return nullptr;
  return RANGE_TABLE->to_list(reinterpret_cast<sessiongrid::SessionDateRangeObject*>(r), 0);
}

PyObject* datetime_view(PyObject*, PyObject* owner) {
  if (!pyrt::check_arg_type(owner, DATETIME_TYPE, "owner", false)) return nullptr;
  session_datetime_t* record = reinterpret_cast<sessiongrid::SessionDateTimeObject*>(owner)->header;
  if (!record) {
    PyErr_SetString(PyExc_ValueError, "owner has no record");
    return nullptr;
  }
  PyObject* view = DATETIME_TABLE->c_from_header(record, 0);
  if (view) sessiongrid::set_keepalive<sessiongrid::SessionDateTimeObject>(view, owner);
  return view;
}

// An owned record of 2024-01-02 10:00 carrying the given phase and session-type codes, as a record
// module may hand one in (its bytes come from anywhere, a byte form included).
PyObject* datetime_with_codes(PyObject*, PyObject* args) {
  unsigned char phase;
  short session_type;
  if (!PyArg_ParseTuple(args, "bh", &phase, &session_type)) return nullptr;
  auto* r = static_cast<session_datetime_t*>(std::calloc(1, sizeof(session_datetime_t)));
  if (!r) return PyErr_NoMemory();
  r->date = {2024, 1, 2, session_type};
  r->time.hour = 10;
  r->time.session_phase = phase;
  return DATETIME_TABLE->c_from_header(r, 1);
}

PyMethodDef methods[] = {
    {"range_to_list", range_to_list, METH_O, nullptr},
    {"datetime_with_codes", datetime_with_codes, METH_VARARGS, nullptr},
    {"datetime_view", datetime_view, METH_O, nullptr},
    {"make_profile", pyrt::varargs(make_profile), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"fill_cache", fill_cache, METH_O, nullptr},
    {"clear_cache", clear_cache, METH_NOARGS, nullptr},
    {"listener_ids", listener_ids, METH_NOARGS, nullptr},
    {"listener_id", listener_id, METH_O, nullptr},
    {"new_bound_instance", new_bound_instance, METH_NOARGS, nullptr},
    {"listener_node_size", listener_node_size, METH_NOARGS, nullptr},
    {"set_record_offset", set_record_offset, METH_VARARGS, nullptr},
    {"hold_next_switch", hold_next_switch, METH_NOARGS, nullptr},
    {"switch_held", switch_held, METH_NOARGS, nullptr},
    {"release_switch", release_switch, METH_NOARGS, nullptr},
    {"slot_timestamp_to_date", slot_of_unix<&sessiongrid::ExchangeProfileMethods::c_timestamp_to_date>, METH_VARARGS,
     nullptr},
    {"slot_timestamp_to_datetime", slot_of_unix<&sessiongrid::ExchangeProfileMethods::c_timestamp_to_datetime>,
     METH_VARARGS, nullptr},
    {"slot_trade_calendar", slot_trade_calendar, METH_VARARGS, nullptr},
    {"slot_is_trading_day", slot_is_trading_day, METH_VARARGS, nullptr},
    {"slot_time_to_seconds", slot_time_to_seconds, METH_VARARGS, nullptr},
    {"slot_timestamp_to_seconds", slot_timestamp_to_seconds, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject*) {
  PyDateTime_IMPORT;
  constexpr const char* sessiongrid_module = "varnel.exchange_profile.c_sessiongrid";
  if (!PyDateTimeAPI || !(MADE = PyDict_New()) ||
      !(PROFILE_TYPE = pyrt::import_type(sessiongrid_module, "ExchangeProfile", sizeof(ExchangeProfileObject), &TABLE)
                           .release()) ||
      !(RANGE_TYPE = pyrt::import_type(sessiongrid_module, "SessionDateRange",
                                       sizeof(sessiongrid::SessionDateRangeObject), &RANGE_TABLE)
                         .release()) ||
      !(DATETIME_TYPE = pyrt::import_type(sessiongrid_module, "SessionDateTime",
                                          sizeof(sessiongrid::SessionDateTimeObject), &DATETIME_TABLE)
                            .release()))
    return -1;
  return 0;
}

}  // namespace

PYRT_DEFINE_MODULE(_sessiongrid_fixtures, nullptr, methods, exec_module);
