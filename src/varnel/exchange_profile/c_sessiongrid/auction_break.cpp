// CallAuction and SessionBreak: read-only views of the auction and break records of a profile. The
// profile library owns those records for the life of the process; each property read makes a new
// view of the time or range it asks for.
#include "internal.h"

namespace sessiongrid {
namespace {

using pyrt::Ref;

// Reads the record pointer out of a view. A view with no record is handed to raise_no_record and
// null comes back, so each caller tests the result before touching a field.
template <class Obj, class Rec>
Rec* record_of(PyObject* self) {
  Rec* h = reinterpret_cast<Obj*>(self)->header;
  if (!h) raise_no_record(self);
  return h;
}

call_auction_t* auction_record(PyObject* self) { return record_of<CallAuctionObject, call_auction_t>(self); }
session_break_t* break_record(PyObject* self) { return record_of<SessionBreakObject, session_break_t>(self); }

// The second argument 0 makes a view that does not own the record, unlike calendar_between, which
// passes 1. The time lives inside the auction or break record, so the view points into it.
PyObject* time_view(session_time_t* rec) { return SESSION_TIME_METHODS.c_from_header(rec, 0); }
// An optional range left null in the record reads as None, not as an error.
PyObject* range_view(session_time_range_t* rec) {
  return rec ? SESSION_TIME_RANGE_METHODS.c_from_header(rec, 0) : Py_NewRef(Py_None);
}

// Fills a fresh instance by hand through tp_alloc, which never runs tp_init. This is how native
// code gets a view while refuse_init keeps Python callers out. The header is stored, not copied,
// so every view of one record sees the same data.
template <class Obj, class Rec>
PyObject* view_from_header(PyTypeObject* type, const void* table, Rec* header) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* o = reinterpret_cast<Obj*>(obj);
  o->vtab = static_cast<decltype(o->vtab)>(table);
  o->header = header;
  return obj;
}

PyObject* auction_from_header(call_auction_t* header) {
  return view_from_header<CallAuctionObject>(&CallAuctionType, &CALL_AUCTION_METHODS, header);
}
PyObject* break_from_header(session_break_t* header) {
  return view_from_header<SessionBreakObject>(&SessionBreakType, &SESSION_BREAK_METHODS, header);
}

// Python code never makes these views: the initialiser takes no arguments and refuses.
int refuse_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Argument errors are reported first: any positional argument goes to raise_argtuple_invalid,
  // otherwise the first keyword PyDict_Next yields goes to raise_unexpected_keyword. Only a bare
  // call reaches the NotImplementedError below.
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n) {
    pyrt::raise_argtuple_invalid("__init__", true, 0, 0, n);
    return -1;
  }
  if (kwargs && PyDict_GET_SIZE(kwargs)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    PyDict_Next(kwargs, &pos, &key, &value);
    pyrt::raise_unexpected_keyword("__init__", key);
    return -1;
  }
  PyErr_Format(PyExc_NotImplementedError, "%s should not be initialized from python interface.", class_name_of(self));
  return -1;
}

// Getters share the record check through these helpers. The lambda runs only with a record and
// gets it by reference, so time_view and range_view take the addresses of fields inside the record
// itself.
template <class Get>
PyObject* auction_field(PyObject* self, Get get) {
  call_auction_t* rec = auction_record(self);
  return rec ? get(*rec) : nullptr;
}
template <class Get>
PyObject* break_field(PyObject* self, Get get) {
  session_break_t* rec = break_record(self);
  return rec ? get(*rec) : nullptr;
}

PyObject* get_auction_start(PyObject* s, void*) {
  return auction_field(s, [](call_auction_t& r) { return time_view(&r.auction_start); });
}
PyObject* get_uncross(PyObject* s, void*) {
  return auction_field(s, [](call_auction_t& r) { return time_view(&r.uncross); });
}
PyObject* get_auction_end(PyObject* s, void*) {
  return auction_field(s, [](call_auction_t& r) { return time_view(&r.auction_end); });
}
PyObject* get_active(PyObject* s, void*) {
  return auction_field(s, [](call_auction_t& r) { return range_view(r.active); });
}
PyObject* get_no_cancel(PyObject* s, void*) {
  return auction_field(s, [](call_auction_t& r) { return range_view(r.no_cancel); });
}
PyObject* get_frozen(PyObject* s, void*) {
  return auction_field(s, [](call_auction_t& r) { return range_view(r.frozen); });
}

PyObject* get_break_start(PyObject* s, void*) {
  return break_field(s, [](session_break_t& r) { return time_view(&r.break_start); });
}
PyObject* get_break_end(PyObject* s, void*) {
  return break_field(s, [](session_break_t& r) { return time_view(&r.break_end); });
}
PyObject* get_break_start_ts(PyObject* s, void*) {
  return break_field(s, [](session_break_t& r) { return PyFloat_FromDouble(r.break_start_ts); });
}
PyObject* get_break_end_ts(PyObject* s, void*) {
  return break_field(s, [](session_break_t& r) { return PyFloat_FromDouble(r.break_end_ts); });
}
PyObject* get_break_length(PyObject* s, void*) {
  return break_field(s, [](session_break_t& r) { return PyFloat_FromDouble(r.break_length_seconds); });
}
// Each read of next_break builds a new SessionBreak over the following record in the chain; the
// last break in the chain gives None.
PyObject* get_next_break(PyObject* s, void*) {
  return break_field(
      s, [](session_break_t& r) { return r.next_break ? break_from_header(r.next_break) : Py_NewRef(Py_None); });
}

// __reduce__ goes to refuse_pickle: a view carries nothing but a pointer to a record.
PyMethodDef no_pickle_methods[] = {{"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
                                   {nullptr, nullptr, 0, nullptr}};

PyGetSetDef auction_getset[] = {{"auction_start", get_auction_start, nullptr, nullptr, nullptr},
                                {"active", get_active, nullptr, nullptr, nullptr},
                                {"no_cancel", get_no_cancel, nullptr, nullptr, nullptr},
                                {"frozen", get_frozen, nullptr, nullptr, nullptr},
                                {"uncross", get_uncross, nullptr, nullptr, nullptr},
                                {"auction_end", get_auction_end, nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef break_getset[] = {{"break_start", get_break_start, nullptr, nullptr, nullptr},
                              {"break_end", get_break_end, nullptr, nullptr, nullptr},
                              {"break_start_ts", get_break_start_ts, nullptr, nullptr, nullptr},
                              {"break_end_ts", get_break_end_ts, nullptr, nullptr, nullptr},
                              {"break_length_seconds", get_break_length, nullptr, nullptr, nullptr},
                              {"next_break", get_next_break, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Both view types share this setup: subclassable, created through the generic tp_new, with tp_init
// always failing, so only view_from_header yields a usable view.
PyTypeObject view_type(const char* name, Py_ssize_t size, PyGetSetDef* getset) {
  PyTypeObject t = pyrt::static_type(name, size, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  t.tp_new = PyType_GenericNew;
  t.tp_init = refuse_init;
  t.tp_methods = no_pickle_methods;
  t.tp_getset = getset;
  return t;
}

}  // namespace

// Each table holds only the from-header constructor, which other modules call to wrap a record,
// just as time_view does with SESSION_TIME_METHODS.
const CallAuctionMethods CALL_AUCTION_METHODS = {auction_from_header};
const SessionBreakMethods SESSION_BREAK_METHODS = {break_from_header};

PyTypeObject CallAuctionType =
    view_type("varnel.exchange_profile.c_sessiongrid.CallAuction", sizeof(CallAuctionObject), auction_getset);
PyTypeObject SessionBreakType =
    view_type("varnel.exchange_profile.c_sessiongrid.SessionBreak", sizeof(SessionBreakObject), break_getset);

// The || short-circuits, so SessionBreak is not added once CallAuction fails; either failure gives
// -1.
int ready_auction_and_break(PyObject* m) {
  return add_class(m, &CallAuctionType, "CallAuction", &CALL_AUCTION_METHODS) < 0 ||
                 add_class(m, &SessionBreakType, "SessionBreak", &SESSION_BREAK_METHODS) < 0
             ? -1
             : 0;
}

}  // namespace sessiongrid
