// ExchangeProfile: the object over one profile record of c_tidewell, its binding to a record, the
// activation switch with its listener, and the module's three profile objects.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include "c_tidewell.h"
#include "exchange_profile/core/activation.h"
#include "session_core/session_math.h"
#include "profile.h"

namespace sessiongrid {

namespace {

using pyrt::Ref;
using Profile = ExchangeProfileObject;

constexpr const char kAdapterName[] = "varnel.exchange_profile.c_sessiongrid.ExchangeProfile.c_listener_adapter";
constexpr uint64_t kNoListenerNode = ~uint64_t{0};

// The object fields of an instance, in their order; a fresh instance holds None in each.
PyObject** object_fields(Profile* self) { return &self->profile_id; }
constexpr int kObjectFields = 7;

Profile* profile_alloc(PyTypeObject* type) {
  auto* self = reinterpret_cast<Profile*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->vtab = &EXCHANGE_PROFILE_METHODS;
  for (int i = 0; i < kObjectFields; ++i) object_fields(self)[i] = Py_NewRef(Py_None);
  return self;
}

PyObject* decode_id(const exchange_profile_t* r) {
  return PyUnicode_DecodeUTF8(r->profile_id, static_cast<Py_ssize_t>(strnlen(r->profile_id, EX_PROFILE_ID_SIZE)),
                              nullptr);
}

// The record's zone: None when its offset is the machine's, else a fixed-offset datetime.timezone.
PyObject* time_zone_of(const exchange_profile_t* r, PyObject* profile_id) {
  double offset = r->tz_offset_seconds;
  if (offset == c_ex_profile_local_utc_offset_seconds()) return Py_NewRef(Py_None);
  // A zone offset is whole seconds well inside a day; a value that is not even a finite number of
  // days must not reach the integer conversion.
  if (!std::isfinite(offset) || std::fabs(offset) >= 1e12) {
    Ref f = Ref::steal(PyFloat_FromDouble(offset));
    if (f) PyErr_Format(PyExc_ValueError, "Invalid tz_offset_seconds of profile %S: %R", profile_id, f.get());
    return nullptr;
  }
  auto seconds = static_cast<long long>(offset);  // truncated toward zero
  Ref delta = Ref::steal(DATETIME->Delta_FromDelta(static_cast<int>(seconds / 86400), static_cast<int>(seconds % 86400),
                                                   0, 1, DATETIME->DeltaType));
  if (!delta) return nullptr;
  Ref name = Ref::steal(
      r->tz_name ? PyUnicode_DecodeUTF8(r->tz_name, static_cast<Py_ssize_t>(std::strlen(r->tz_name)), nullptr)
                 : PyUnicode_FromFormat("%U Specific TimeZone", profile_id));
  if (!name) return nullptr;
  return DATETIME->TimeZone_FromTimeZone(delta.get(), name.get());
}

// Binds the instance to the record, field by field; the first failing step leaves its exception
// set and the fields written so far in place.
void profile_bind(Profile* self, exchange_profile_t* r) {
  if (!r) {
    PyErr_SetString(PyExc_ValueError, "ExchangeProfile cannot be bound to a null profile record");
    return;
  }
  self->header = r;
  Ref id = Ref::steal(decode_id(r));
  if (!id) return;
  pyrt::set_field(self->profile_id, id.get());
  Ref start = Ref::steal(SESSION_TIME_METHODS.c_from_header(&r->session_start, 0));
  if (!start) return;
  pyrt::set_field(self->session_start, start.get());
  Ref end = Ref::steal(SESSION_TIME_METHODS.c_from_header(&r->session_end, 0));
  if (!end) return;
  pyrt::set_field(self->session_end, end.get());
  for (auto [auction, field] : {std::pair{r->open_call_auction, &self->open_call_auction},
                                {r->close_call_auction, &self->close_call_auction}}) {
    Ref view = auction ? Ref::steal(CALL_AUCTION_METHODS.c_from_header(auction)) : pyrt::none();
    if (!view) return;
    pyrt::set_field(*field, view.get());
  }
  Py_ssize_t n = 0;
  for (session_break_t* b = r->session_breaks; b; b = b->next_break) ++n;
  Ref breaks = Ref::steal(PyTuple_New(n));
  if (!breaks) return;
  Py_ssize_t i = 0;
  for (session_break_t* b = r->session_breaks; b; b = b->next_break) {
    PyObject* view = SESSION_BREAK_METHODS.c_from_header(b);
    if (!view) return;
    PyTuple_SET_ITEM(breaks.get(), i++, view);
  }
  pyrt::set_field(self->session_breaks, breaks.get());
  Ref zone = Ref::steal(time_zone_of(r, id.get()));
  if (!zone) return;
  pyrt::set_field(self->time_zone, zone.get());
}

PyObject* profile_c_from_header(exchange_profile_t* r) {
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(profile_alloc(&ExchangeProfileType)));
  if (!self) return nullptr;
  profile_bind(reinterpret_cast<Profile*>(self.get()), r);
  if (PyErr_Occurred()) return nullptr;
  return self.release();
}

void profile_listener_adapter(exchange_profile_t* old_profile, exchange_profile_t* new_profile, void* user_data);

PyObject* profile_c_new_bound_instance() {
  Ref self = Ref::steal(profile_c_from_header(EX_PROFILE));
  if (!self) return nullptr;
  profile_listener_t* node = c_ex_profile_listener_add(profile_listener_adapter, self.get());
  if (!node) {
    // An instance that silently stops following the active profile would be wrong everywhere it
    // is used; refuse it instead.
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate the activation listener of ExchangeProfile");
    return nullptr;
  }
  reinterpret_cast<Profile*>(self.get())->listener_id = node->id;
  return self.release();
}

// ---- what a switch has to say ------------------------------------------------------------------
//
// Nothing may let another thread run between the first change a switch makes and the moment its new
// record is active: a conversion made there would mix the old record's offset with PROFILE's new
// zone and phases. The listener therefore re-binds PROFILE natively and only notes what it has to
// say, the log line or the error of a binding that failed; the call that switched writes the notes
// once its switch is complete (write_switch_notes). Notes belong to the thread whose switch made
// them, in switch order. A note made in another process (the parent, before a fork) is the other
// process's to write.

struct SwitchNote {
  SwitchNote* next;
  pid_t pid;       // the process that switched
  PyObject* line;  // the log line, or null when `error` holds a binding error
  pyrt::TakenError error;
};

constinit thread_local SwitchNote* tl_notes = nullptr;
constinit thread_local SwitchNote* tl_last_note = nullptr;
constinit thread_local unsigned tl_lost_notes = 0;  // notes that found no memory
constinit thread_local bool tl_writing = false;

// This process's id, kept where a fork refreshes it (note_fork_child), so that a switch asks the
// system for nothing.
pid_t g_pid = 0;

void note_fork_child() { g_pid = getpid(); }

// Queues `line` (stolen), or the pending error when `line` is null. Only plain values are released
// here: a note that cannot be stored is counted and reported as a MemoryError when written.
void note_switch(PyObject* line) {
  auto* note = new (std::nothrow) SwitchNote{nullptr, g_pid, line, {}};
  if (!note) {
    ++tl_lost_notes;
    // Both are made by native code and hold nothing a finaliser could be attached to: a str, or an
    // error of the binding (a handled exception it may refer to stays held by its handler).
    Py_XDECREF(line);
    if (!line) PyErr_Clear();
    return;
  }
  if (!line) note->error = pyrt::take_error();
  if (tl_last_note) {
    tl_last_note->next = note;
  } else {
    tl_notes = note;
  }
  tl_last_note = note;
}

SwitchNote* next_note() {
  SwitchNote* note = tl_notes;
  if (note && !(tl_notes = note->next)) tl_last_note = nullptr;
  return note;
}

// Writes this thread's notes in order: each line through the package LOGGER, each error (and each
// note that found no memory) through sys.unraisablehook. Once an interrupt is held no more lines
// are written (activate() raises it), and an interrupt met here is held. A handler that switches
// again queues its own notes behind the one being written, and this loop writes them in turn.
void write_switch_notes() {
  if (tl_writing || (!tl_notes && !tl_lost_notes)) return;
  tl_writing = true;
  Ref where = Ref::steal(PyUnicode_FromString(kAdapterName));
  if (!where) pyrt::report_or_hold(nullptr);
  for (; tl_lost_notes; --tl_lost_notes) {
    PyErr_NoMemory();
    pyrt::report_or_hold(where.get());
  }
  while (SwitchNote* note = next_note()) {
    Ref line = Ref::steal(note->line);
    pyrt::TakenError error = note->error;
    const bool ours = note->pid == g_pid;
    delete note;
    if (!ours) {
      pyrt::drop_error(error);
    } else if (!line) {
      pyrt::restore_error(error);
      pyrt::report_or_hold(where.get());
    } else if (!pyrt::interrupt_held() && pyrt::log(MODULE, "info", std::move(line)) < 0) {
      pyrt::report_or_hold(where.get());
    }
  }
  tl_writing = false;
}

// Re-binds the bound instance to the new record and notes "Active ExchangeProfile switched: <old
// id> -> <new id>", or the binding's error. Runs inside the switch: it allocates, but runs no Python
// code and releases only the values it replaces, which have no finalisers (strings, tuples, zones
// and the views of this module, none of which takes weak references).
void profile_listener_adapter(exchange_profile_t* old_profile, exchange_profile_t* new_profile, void* user_data) {
  pyrt::ErrorGuard caller_error;
  Ref self = Ref::borrow(static_cast<PyObject*>(user_data));
  profile_bind(reinterpret_cast<Profile*>(self.get()), new_profile);
  Ref old_id, new_id, line;
  if (!PyErr_Occurred() && (old_id = old_profile ? Ref::steal(decode_id(old_profile)) : pyrt::none()) &&
      (new_id = Ref::steal(decode_id(new_profile))))
    line = Ref::steal(PyUnicode_FromFormat("Active ExchangeProfile switched: %S -> %S", old_id.get(), new_id.get()));
  note_switch(line.release());
}

// ---- Python API ---------------------------------------------------------------------------------

PyObject* profile_new(PyTypeObject* type, PyObject*, PyObject*) {
  return reinterpret_cast<PyObject*>(profile_alloc(type));
}

int profile_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {nullptr};
  pyrt::Params<1> out;
  if (pyrt::parse_args({"__init__", names, 0, 0}, args, kwargs, out) < 0) return -1;
  PyErr_Format(PyExc_NotImplementedError, "%s should not be initialized from python interface.",
               class_name(Py_TYPE(self)));
  return -1;
}

int profile_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<Profile*>(o);
  for (int i = 1; i < kObjectFields; ++i) Py_VISIT(object_fields(self)[i]);
  return 0;
}

int profile_clear(PyObject* o) {
  auto* self = reinterpret_cast<Profile*>(o);
  for (int i = 1; i < kObjectFields; ++i) pyrt::set_field(object_fields(self)[i], Py_None);
  return 0;
}

void profile_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<Profile*>(o);
  PyObject_GC_UnTrack(o);
  if (self->listener_id != 0 && self->listener_id != kNoListenerNode) {
    pyrt::ErrorGuard pending;  // the removal works with no error pending
    c_ex_profile_listener_remove(static_cast<uintptr_t>(self->listener_id));
  }
  for (int i = 0; i < kObjectFields; ++i) Py_CLEAR(object_fields(self)[i]);
  Py_TYPE(o)->tp_free(o);
}

bool no_arguments(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {nullptr};
  pyrt::Params<1> out;
  return pyrt::parse_fastcall({func, names, 0, 0}, args, nargs, kwnames, out) == 0;
}

// ---- switches and threads -----------------------------------------------------------------------
//
// A switch runs no Python code and lets no other thread in: its listener only notes what it has to
// say, and the cyclic collector is off for the switch (before 3.12 it runs at an allocation, and
// runs finalisers). Holding the interpreter lock from start to end, a switch is never seen half
// done, and the conversions need no lock of their own.
//
// What stays is a safety net for a listener of the outside library's list that lets other threads
// run in the middle of a switch: a request from another thread then waits, without the interpreter
// lock, until that switch has ended, and then switches, so that when activate() returns its
// profile is the active one (unless a later call changed it). The switching thread holds the gate
// for the whole switch; a waiting thread blocks on the gate and drops it again at once, in slices,
// so that a signal (Ctrl-C) reaches a waiting main thread even when it arrives just before the
// thread blocks.

struct SwitchOwner {
  unsigned long thread;  // 0: no switch is running
  pid_t pid;
  bool collecting;  // the collector was on when the switch began
};
SwitchOwner g_owner{0, 0, false};
PyThread_type_lock g_gate = nullptr;
pid_t g_gate_pid = 0;
constexpr long long kWaitSliceMicros = 20000;

// The gate of this process. A child forked while a thread of the parent held it (the switching
// thread, or a waiter in the instant it holds it) would find it held for good, as that thread does
// not exist there: the first use in a new process replaces it.
bool ensure_gate() {
  if (g_gate && g_gate_pid == g_pid) return true;
  PyThread_type_lock gate = PyThread_allocate_lock();
  if (!gate) {
    PyErr_NoMemory();
    return false;
  }
  if (g_gate) PyThread_free_lock(g_gate);
  g_gate = gate;
  g_gate_pid = g_pid;
  return true;
}

// Runs the core's switch to `profile` as this thread's switch; other threads wait for its end.
void run_switch(exchange_profile_t* profile) {
  if (!profile) return;
  if (g_owner.thread) {  // called from inside the switch: the core defers it
    c_ex_profile_activate(profile);
    return;
  }
  // Nobody else switches while this thread holds the interpreter lock; a waiter holds the gate
  // only for the instant between taking and dropping it, without the interpreter lock.
  PyThread_acquire_lock(g_gate, WAIT_LOCK);
  g_owner = {PyThread_get_thread_ident(), g_pid, PyGC_Disable() != 0};
  c_ex_profile_activate(profile);
  const bool collecting = g_owner.collecting;
  g_owner = {0, 0, false};
  if (collecting) PyGC_Enable();
  PyThread_release_lock(g_gate);
}

// A child forked while another thread of the parent was switching has no such thread: turns the
// collector back on as that switch would have, runs the switch again from its start (the old
// profile is still active), then the request deferred behind it, so the child's profile objects
// are bound as the parent's will be. The gate is this process's own already (ensure_gate).
void restart_switch_of_parent() {
  const bool collecting = g_owner.collecting;
  g_owner = {0, 0, false};
  if (collecting) PyGC_Enable();
  exchange_profile_t* deferred = nullptr;
  exchange_profile_t* target = c_ex_profile_activation_forget(&deferred);
  run_switch(target);
  run_switch(deferred);
}

// Returns once no other thread runs a switch (a switch of this thread's own may be running); -1
// with the error of a signal handler or a pending call (Ctrl-C) that interrupted the wait. Each
// round looks afresh: a signal handler run by the last one may have forked, and the child has
// neither the parent's gate nor its switching thread.
int wait_for_other_switches() {
  const unsigned long me = PyThread_get_thread_ident();
  for (;;) {
    if (!ensure_gate()) return -1;
    if (!g_owner.thread || g_owner.thread == me) return 0;
    if (g_owner.pid != g_pid) {
      restart_switch_of_parent();
      continue;
    }
    PyThread_type_lock gate = g_gate;
    Py_BEGIN_ALLOW_THREADS;
    if (PyThread_acquire_lock_timed(gate, kWaitSliceMicros, 1) == PY_LOCK_ACQUIRED) PyThread_release_lock(gate);
    Py_END_ALLOW_THREADS;
    if (Py_MakePendingCalls() < 0) return -1;
  }
}

// activate() and deactivate(): switches to the record that `target` picks for the instance's own
// (none: no switch), then writes what this thread's switches noted.
PyObject* request_switch(PyObject* o, const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         exchange_profile_t* (*target)(exchange_profile_t* own)) {
  auto* self = reinterpret_cast<Profile*>(o);
  if (!no_arguments(func, args, nargs, kwnames)) return nullptr;
  if (!require_record(o, self->header)) return nullptr;
  if (wait_for_other_switches() < 0) return nullptr;
  // Called by Python code that runs while an outer call on this thread writes its notes with an
  // interrupt held (the unraisable hook, or a finaliser), this call's switch is written by that
  // outer call, and the interrupt stays the outer call's to raise.
  pyrt::HeldInterruptScope own_interrupt;
  run_switch(target(self->header));
  write_switch_notes();
  if (own_interrupt.raise_held()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* profile_activate(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return request_switch(o, "activate", args, nargs, kwnames, [](exchange_profile_t* own) { return own; });
}

PyObject* profile_deactivate(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return request_switch(o, "deactivate", args, nargs, kwnames, [](exchange_profile_t* own) {
    return EX_PROFILE == own && own != &EX_PROFILE_DEFAULT ? &EX_PROFILE_DEFAULT : nullptr;
  });
}

PyObject* profile_repr(PyObject* o) {
  auto* self = reinterpret_cast<Profile*>(o);
  return PyUnicode_FromFormat("<%s>(%S)", class_name(Py_TYPE(o)), self->profile_id ? self->profile_id : Py_None);
}

// ---- properties ---------------------------------------------------------------------------------

template <PyObject* Profile::*Field>
PyObject* get_field(PyObject* o, void*) {
  PyObject* v = reinterpret_cast<Profile*>(o)->*Field;
  return Py_NewRef(v ? v : Py_None);
}

template <double exchange_profile_t::*Field>
PyObject* get_record_double(PyObject* o, void*) {
  auto* self = reinterpret_cast<Profile*>(o);
  if (!require_record(o, self->header)) return nullptr;
  return PyFloat_FromDouble(self->header->*Field);
}

PyObject* get_bound_instance(PyObject* o, void*) {
  return PyBool_FromLong(reinterpret_cast<Profile*>(o)->listener_id != 0);
}

// The cache belongs to the active profile and the next switch frees it, so callers get a copy.
PyObject* get_trade_calendar_cache(PyObject*, void*) {
  const session_date_range_t* cache = EX_TRADE_CALENDAR_CACHE;
  if (!cache) Py_RETURN_NONE;
  session_date_range_t* copy = c_ex_profile_calendar_alloc(cache->n_days);
  if (!copy) return PyErr_NoMemory();
  std::memcpy(copy, cache, sizeof(session_date_range_t) + cache->n_days * sizeof(session_date_t));
  return SESSION_DATE_RANGE_METHODS.c_from_header(copy, 1);
}

PyMethodDef profile_methods[] = {{"activate", pyrt::fastcall(profile_activate), METH_FASTCALL | METH_KEYWORDS,
                                  "ExchangeProfile.activate(self) -> None"},
                                 {"deactivate", pyrt::fastcall(profile_deactivate), METH_FASTCALL | METH_KEYWORDS,
                                  "ExchangeProfile.deactivate(self) -> None"},
                                 {"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
                                 {nullptr, nullptr, 0, nullptr}};

PyGetSetDef profile_getset[] = {
    {"bound_instance", get_bound_instance, nullptr, "bool: follows the active profile", nullptr},
    {"profile_id", get_field<&Profile::profile_id>, nullptr, "str", nullptr},
    {"session_start", get_field<&Profile::session_start>, nullptr, "SessionTime", nullptr},
    {"session_end", get_field<&Profile::session_end>, nullptr, "SessionTime", nullptr},
    {"session_start_ts", get_record_double<&exchange_profile_t::session_start_ts>, nullptr, "float", nullptr},
    {"session_end_ts", get_record_double<&exchange_profile_t::session_end_ts>, nullptr, "float", nullptr},
    {"session_length_seconds", get_record_double<&exchange_profile_t::session_length_seconds>, nullptr, "float",
     nullptr},
    {"tz_offset_seconds", get_record_double<&exchange_profile_t::tz_offset_seconds>, nullptr, "float", nullptr},
    {"open_call_auction", get_field<&Profile::open_call_auction>, nullptr, "CallAuction or None", nullptr},
    {"close_call_auction", get_field<&Profile::close_call_auction>, nullptr, "CallAuction or None", nullptr},
    {"session_breaks", get_field<&Profile::session_breaks>, nullptr, "tuple of SessionBreak", nullptr},
    {"time_zone", get_field<&Profile::time_zone>, nullptr, "datetime.timezone or None", nullptr},
    {"trade_calendar_cache", get_trade_calendar_cache, nullptr,
     "SessionDateRange: a copy of the active profile's calendar cache, or None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Adds the query methods and properties, defined in their own file, to the readied class.
int add_query_members(PyTypeObject* type) {
  for (PyMethodDef* def = profile_query_methods; def->ml_name; ++def) {
    Ref descr = Ref::steal(PyDescr_NewMethod(type, def));
    if (!descr || PyDict_SetItemString(type->tp_dict, def->ml_name, descr.get()) < 0) return -1;
  }
  for (PyGetSetDef* def = profile_query_getset; def->name; ++def) {
    Ref descr = Ref::steal(PyDescr_NewGetSet(type, def));
    if (!descr || PyDict_SetItemString(type->tp_dict, def->name, descr.get()) < 0) return -1;
  }
  PyType_Modified(type);
  return 0;
}

}  // namespace

const ExchangeProfileMethods EXCHANGE_PROFILE_METHODS{
    profile_c_new_bound_instance,
    profile_c_from_header,
    profile_listener_adapter,
    profile_bind,
    profile_time_in_market_session,
    profile_timestamp_in_market_session,
    profile_timestamp_in_auction_session,
    profile_c_trade_calendar,
    profile_is_trading_day,
    profile_timestamp_to_datetime,
    profile_timestamp_to_date,
    profile_time_to_seconds,
    profile_timestamp_to_seconds,
    profile_break_adjusted,
    profile_trading_time_between,
    profile_trading_days_before,
    profile_trading_days_after,
    profile_trading_days_between,
    profile_nearest_trading_date,
};

PyTypeObject ExchangeProfileType = [] {
  PyTypeObject t = pyrt::static_type("varnel.exchange_profile.c_sessiongrid.ExchangeProfile", sizeof(Profile),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_doc = "ExchangeProfile: one exchange's trading-session profile (made by the module, not from Python)";
  t.tp_new = profile_new;
  t.tp_init = profile_init;
  t.tp_dealloc = profile_dealloc;
  t.tp_traverse = profile_traverse;
  t.tp_clear = profile_clear;
  t.tp_repr = profile_repr;
  t.tp_methods = profile_methods;
  t.tp_getset = profile_getset;
  return t;
}();

int ready_exchange_profile(PyObject* m) {
  g_pid = getpid();
  if (int rc = pthread_atfork(nullptr, nullptr, note_fork_child); rc != 0) {
    errno = rc;
    PyErr_SetFromErrno(PyExc_OSError);
    return -1;
  }
  if (PyType_Ready(&ExchangeProfileType) < 0 || add_query_members(&ExchangeProfileType) < 0) return -1;
  if (pyrt::add_type(m, &ExchangeProfileType, "ExchangeProfile") < 0 ||
      pyrt::set_method_table(&ExchangeProfileType, &EXCHANGE_PROFILE_METHODS) < 0)
    return -1;
  return 0;
}

// PROFILE (bound: follows the active profile), PROFILE_DEFAULT and PROFILE_CN; each goes into its
// native global first (importers of the named variables read it there) and the module second.
int make_profiles(PyObject* m) {
  Ref bound = Ref::steal(EXCHANGE_PROFILE_METHODS.c_new_bound_instance());
  if (!bound) return -1;
  pyrt::set_field(PROFILE, bound.get());
  if (PyModule_AddObjectRef(m, "PROFILE", bound.get()) < 0) return -1;

  Ref fallback = Ref::steal(EXCHANGE_PROFILE_METHODS.c_from_header(&EX_PROFILE_DEFAULT));
  if (!fallback) return -1;
  pyrt::set_field(PROFILE_DEFAULT, fallback.get());
  if (PyModule_AddObjectRef(m, "PROFILE_DEFAULT", fallback.get()) < 0) return -1;

  Ref cn = Ref::steal(EXCHANGE_PROFILE_METHODS.c_from_header(&EX_PROFILE_CN));
  if (!cn) return -1;
  pyrt::set_field(PROFILE_CN, cn.get());
  c_ex_profile_cn_get_calendar();
  return PyModule_AddObjectRef(m, "PROFILE_CN", cn.get());
}

}  // namespace sessiongrid
