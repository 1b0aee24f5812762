// dorvik.capi.c_engine: the event engine.
//
// A Dorvik holds a ring queue of payloads (recursive mutex + condition variable), two topic maps
// (exact topics and topics with placeholders, keyed by topic text, valued by EventHook objects with
// one reference each) and a hook context. Events are dispatched with the interpreter lock held,
// either synchronously (run_once, drain) or by a consumer thread (start, stop) that waits for
// events without the interpreter lock and takes it to dispatch. The payloads put makes and
// dispatch itself are in engine_events.cpp.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dorvik_pymap.h"
#include "engine_events.h"
#include "pyrt/pyrt.h"
#include "topic_pattern_re.h"

struct DorvikRunner {
  std::thread thread;
  bool stop = false;  // guarded by the engine's lock
  // Set by the thread once it has let go of the interpreter lock for the last time: from then on
  // joining it takes no time, so whoever sees it first joins it with the interpreter lock held.
  // `ended_cv` wakes the stop() calls waiting for it.
  std::atomic<bool> ended{false};
  std::mutex ended_lock;
  std::condition_variable ended_cv;
  // Guarded by the interpreter lock: the thread has been joined and the engine has let go of the
  // record; `users` counts the stop() calls that wait on the record, and the last one to leave a
  // joined record frees it.
  bool joined = false;
  int users = 0;
  // An interrupt a handler raised on the consumer thread: the thread stopped on it, and the
  // stop() that joins the thread raises it. Written by the thread before it ends.
  pyrt::TakenError error;
};

namespace {

using namespace dorvik_engine;
using pyrt::Ref;

constexpr uint64_t kDefaultCapacity = 65536;

payload_new_fn* c_payload_new = nullptr;
PyObject* g_logger = nullptr;  // logging.getLogger("dorvik")
// The engines whose consumer thread runs, each kept alive by this dict while it does. Keyed by
// address, not by the engine itself: a subclass's __hash__ and __eq__ must not decide which engine
// leaves it (two engines that compare equal, or a hash that changed, would free a running engine
// or keep a stopped one forever).
PyObject* g_running = nullptr;
// The engines a drain() or run_once() dispatches at the moment (see Dispatching).
std::vector<DorvikObject*> g_dispatching;

extern PyTypeObject DorvikType;

int running_add(PyObject* engine) {
  Ref key = Ref::steal(PyLong_FromVoidPtr(engine));
  return key ? PyDict_SetItem(g_running, key.get(), engine) : -1;
}

// 0 also when the engine was not there.
int running_discard(PyObject* engine) {
  Ref key = Ref::steal(PyLong_FromVoidPtr(engine));
  if (!key) return -1;
  if (PyDict_DelItem(g_running, key.get()) == 0) return 0;
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
  PyErr_Clear();
  return 0;
}

DorvikObject* engine_of(PyObject* o) { return reinterpret_cast<DorvikObject*>(o); }

// Engine record ----------------------------------------------------------------------------------

evt_engine* engine_record_new(uint64_t capacity) {
  auto* e = static_cast<evt_engine*>(std::calloc(1, sizeof(evt_engine)));
  if (!e) return nullptr;
  e->capacity = capacity;
  e->slots = static_cast<evt_message_payload**>(std::calloc(capacity, sizeof(evt_message_payload*)));
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int bad = !e->slots || pthread_mutex_init(&e->lock, &attr) != 0;
  pthread_mutexattr_destroy(&attr);
  if (!bad && pthread_cond_init(&e->not_empty, nullptr) != 0) {
    pthread_mutex_destroy(&e->lock);
    bad = 1;
  }
  if (bad) {
    std::free(e->slots);
    std::free(e);
    return nullptr;
  }
  return e;
}

// Takes the oldest payload (null when empty). The lock must be held.
evt_message_payload* take_locked(evt_engine* e) {
  if (e->count == 0) return nullptr;
  evt_message_payload* p = e->slots[e->head];
  e->slots[e->head] = nullptr;
  e->head = (e->head + 1) % e->capacity;
  evt_engine_store(&e->count, e->count - 1);
  return p;
}

// Takes the oldest payload, or null: an empty queue is seen without taking the lock.
evt_message_payload* take(evt_engine* e) {
  if (evt_engine_load(&e->count) == 0) return nullptr;
  pthread_mutex_lock(&e->lock);
  evt_message_payload* p = take_locked(e);
  pthread_mutex_unlock(&e->lock);
  return p;
}

// Topic maps -------------------------------------------------------------------------------------

using dorvik::pymap_value;

PyObject* map_get(bytemap* map, const evt_topic* t) { return dorvik::pymap_get(map, t->text, t->length); }

int map_put(bytemap* map, const evt_topic* t, PyObject* hook) {
  if (dorvik::pymap_put(map, t->text, t->length, hook) == 0) return 0;
  PyErr_NoMemory();
  return -1;
}

PyObject* map_as_dict(const bytemap* map) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  std::vector<std::pair<std::string, Ref>> items;
  for (bytemap_entry* e = map ? map->first : nullptr; e; e = e->next)
    items.emplace_back(std::string(e->key, e->key_len), Ref::borrow(pymap_value(e->value)));
  for (auto& [key, value] : items) {
    Ref k = Ref::steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace"));
    if (!k || PyDict_SetItem(d.get(), k.get(), value.get()) < 0) return nullptr;
  }
  return d.release();
}

// Reporting refusals -------------------------------------------------------------------------------

// A logging failure is reported, or held when it is an interrupt (a Ctrl-C that lands in a logging
// handler): the caller raises it.
void log_warning(PyObject* message) {
  const bool made = message != nullptr;
  if (pyrt::log_to(g_logger, "warning", Ref::steal(message)) < 0) pyrt::report_or_hold(made ? g_logger : nullptr);
}

// Warns once about refusals nobody has reported yet (pushes from native code), given the queue's
// count of refusals; true when it warned.
bool report_refusals(DorvikObject* self, uint64_t refused) {
  if (refused <= self->refused_seen) return false;
  uint64_t fresh = refused - self->refused_seen;
  self->refused_seen = refused;
  log_warning(PyUnicode_FromFormat("dorvik: %llu event(s) were dropped: the event queue (capacity %llu) was full",
                                   static_cast<unsigned long long>(fresh),
                                   static_cast<unsigned long long>(self->engine->capacity)));
  return true;
}

bool report_refusals(DorvikObject* self) { return report_refusals(self, evt_engine_load(&self->engine->refused)); }

// The consumer thread -----------------------------------------------------------------------------

// An interrupt raised by a handler on this thread has no caller here to reach: the thread stops
// dispatching on it (the events behind it stay queued) and the stop() that joins it raises it.
// The thread keeps one Python thread state from its start to its end, so what handlers keep per
// thread (threading.local values, the decimal context) lasts from one event to the next, as on
// any Python thread. It marks its end once it has let go of the interpreter lock for good.
void consume(DorvikObject* self, DorvikRunner* runner) {
  evt_engine* e = self->engine;
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyThreadState* state = PyEval_SaveThread();
  for (;;) {
    pthread_mutex_lock(&e->lock);
    while (e->count == 0 && !runner->stop) pthread_cond_wait(&e->not_empty, &e->lock);
    evt_message_payload* p = runner->stop ? nullptr : take_locked(e);
    pthread_mutex_unlock(&e->lock);
    if (!p) break;
    PyEval_RestoreThread(state);
    dispatch(self, p);
    if (!pyrt::interrupt_held()) report_refusals(self);
    const bool halt = pyrt::raise_held();
    if (halt) runner->error = pyrt::take_error();
    state = PyEval_SaveThread();
    if (halt) break;
  }
  PyEval_RestoreThread(state);
  PyGILState_Release(gil);
  {
    std::lock_guard<std::mutex> lock(runner->ended_lock);
    runner->ended.store(true, std::memory_order_release);
  }
  // The record outlives this call: it is freed only once the thread is joined.
  runner->ended_cv.notify_all();
}

bool has_ended(const DorvikRunner* r) { return r->ended.load(std::memory_order_acquire); }

// Joins a consumer thread that has marked its end (at once: it takes the interpreter lock no more)
// and detaches it from the engine, which then has no runner and leaves g_running. The record keeps
// the error the thread stopped on, for the caller to hand on.
int join_ended(DorvikObject* d, DorvikRunner* r) {
  r->thread.join();
  r->joined = true;
  d->runner = nullptr;
  return running_discard(reinterpret_cast<PyObject*>(d));
}

// Frees a record nobody needs any more: its thread is joined and no stop() waits on it. An
// unjoined record is never freed, since destroying a joinable std::thread ends the process.
void release_runner(DorvikRunner* r) {
  if (r->joined && r->users == 0) delete r;
}

// Where the engine must not have a consumer thread (start, drain, run_once): true when it has none,
// or had one that has since ended with no error to raise (a stop() was interrupted while waiting
// for it), which is joined here. Otherwise false with RuntimeError set, worded by `busy` while the
// thread runs.
bool settle_runner(DorvikObject* d, const char* busy) {
  DorvikRunner* r = d->runner;
  if (!r) return true;
  if (PyTypeObject* stopped_on = r->error.error_class()) {
    PyErr_Format(PyExc_RuntimeError, "the engine's consumer thread stopped on %.200s; stop() raises it",
                 stopped_on->tp_name);
    return false;
  }
  if (!has_ended(r)) {
    PyErr_SetString(PyExc_RuntimeError, busy);
    return false;
  }
  const int rc = join_ended(d, r);
  release_runner(r);
  return rc == 0;
}

PyObject* engine_start(PyObject* self, PyObject*) {
  DorvikObject* d = engine_of(self);
  if (!settle_runner(d, "the engine is already started")) return nullptr;
  // A consumer thread next to a dispatching drain() would take events out of order.
  if (d->dispatching) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the engine is dispatching in drain() or run_once(); start() it after that returns");
    return nullptr;
  }
  if (running_add(self) < 0) return nullptr;
  auto* runner = new (std::nothrow) DorvikRunner();
  if (!runner) {
    running_discard(self);
    return PyErr_NoMemory();
  }
  try {
    runner->thread = std::thread(consume, d, runner);
  } catch (const std::exception& ex) {
    delete runner;
    running_discard(self);
    return PyErr_Format(PyExc_RuntimeError, "cannot start the consumer thread: %s", ex.what());
  }
  d->runner = runner;
  Py_RETURN_NONE;
}

// stop_runner()'s result when a signal handler raised before the thread ended.
constexpr int kWaitInterrupted = -2;
// How long a stop() waits for the thread's end mark between two looks at signals.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

// Waits a slice at most for the thread's end mark, without the interpreter lock.
void wait_a_slice(DorvikRunner* r) {
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lock(r->ended_lock);
    r->ended_cv.wait_for(lock, kWaitSlice, [r] { return has_ended(r); });
  }
  PyEval_RestoreThread(state);
}

// Stops the consumer thread and waits for it to end; events still queued stay queued. Every caller
// waits for the thread's end mark in short slices and handles signals between them, so a handler
// that blocks does not make the program deaf to Ctrl-C; whoever sees the mark first joins the
// thread and raises the error it stopped on. 0 when the engine has stopped (or had no thread), -1
// on an error, kWaitInterrupted (the signal handler's error set) when the thread has not ended
// yet: the engine then stays stopping, its thread taking no further event, and keeps what a later
// stop() needs to wait for it again.
int stop_runner(DorvikObject* d) {
  DorvikRunner* r = d->runner;
  if (!r) return 0;
  if (r->thread.get_id() == std::this_thread::get_id()) {
    PyErr_SetString(PyExc_RuntimeError, "stop() cannot be called from the engine's own thread");
    return -1;
  }
  pthread_mutex_lock(&d->engine->lock);
  r->stop = true;
  pthread_cond_broadcast(&d->engine->not_empty);
  pthread_mutex_unlock(&d->engine->lock);
  ++r->users;
  int rc = 0;
  // A signal handler (or a finaliser) run between the slices may itself stop, start or drain the
  // engine, and a child made by fork() forgets the thread: the record is looked at after each.
  while (!r->joined && d->runner == r) {
    if (has_ended(r)) {
      rc = join_ended(d, r);
      if (!r->error.empty()) {
        pyrt::restore_error(r->error);
        r->error = pyrt::TakenError{};
        rc = -1;
      }
      break;
    }
    wait_a_slice(r);
    // A thread that has ended is joined first; a signal it beat stays pending for the next check.
    if (!has_ended(r) && PyErr_CheckSignals() < 0) {
      rc = kWaitInterrupted;
      break;
    }
  }
  --r->users;
  release_runner(r);
  return rc;
}

PyObject* engine_stop(PyObject* self, PyObject*) {
  Ref hold = Ref::borrow(self);
  if (stop_runner(engine_of(self)) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Stops every started engine. An interrupt a consumer thread stopped on is dropped here, since the
// process is already ending (raised from an exit function it would only be printed). A signal
// handler's error that ends a wait ends the call (kWaitInterrupted); the engines not reached yet are
// left as they are.
int stop_every_engine() {
  Ref engines = Ref::steal(PyDict_Values(g_running));
  if (!engines) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(engines.get()); ++i) {
    const int rc = stop_runner(engine_of(PyList_GET_ITEM(engines.get(), i)));
    if (rc == 0) continue;
    if (rc == kWaitInterrupted || !pyrt::interrupt_pending()) return rc;
    PyErr_Clear();
  }
  return 0;
}

PyObject* stop_all(PyObject*, PyObject*) {
  if (stop_every_engine() < 0) return nullptr;
  Py_RETURN_NONE;
}

// The status an uncaught SystemExit gives the process, worked out as the interpreter does: its
// code when that is an int, 0 for None, else 1 with the code written to standard error.
int system_exit_status(PyObject* exc) {
  Ref code = Ref::steal(PyObject_GetAttrString(exc, "code"));
  int status = 1;
  if (!code) {
    PyErr_Clear();
  } else if (code.get() == Py_None) {
    status = 0;
  } else if (PyLong_Check(code.get())) {
    status = static_cast<int>(PyLong_AsLong(code.get()));
  } else if (Ref err = Ref::borrow(PySys_GetObject("stderr")); err && err.get() != Py_None) {
    if (PyFile_WriteObject(code.get(), err.get(), Py_PRINT_RAW) == 0) PyFile_WriteString("\n", err.get());
  }
  PyErr_Clear();
  return status;
}

// Ends the process when a signal handler's error ended the wait of the exit function for a consumer
// thread still in a handler. Finalising the interpreter is not an option: that thread would take
// the interpreter lock again while the interpreter finalises (when its handler's blocking call
// returns, so no check of ours can come first), and before Python 3.14 a thread doing so is ended
// by unwinding its stack through the C++ frames of the dispatch, which ends the process in
// std::terminate at any frame that may not throw. So the error
// is reported as an uncaught one is (a KeyboardInterrupt ends with status 130), the Python streams
// are flushed, and the C library's exit ends the process with the interpreter lock still held:
// the thread never runs again, and the exit handlers of the C library (which remove shared-memory
// names) still run; the exit functions still due in the interpreter do not.
[[noreturn]] void exit_leaving_threads() {
  pyrt::TakenError taken = pyrt::take_error();
  int status = 1;
  if (PyType_IsSubtype(taken.error_class(), reinterpret_cast<PyTypeObject*>(PyExc_SystemExit))) {
    Ref exc = Ref::steal(pyrt::exception_of(taken));
    pyrt::drop_error(taken);
    status = system_exit_status(exc.get());
  } else {
    if (PyType_IsSubtype(taken.error_class(), reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt))) status = 130;
    pyrt::restore_error(taken);
    PyErr_Print();
  }
  for (const char* name : {"stdout", "stderr"}) {
    Ref stream = Ref::borrow(PySys_GetObject(name));
    if (stream && stream.get() != Py_None && !Ref::steal(PyObject_CallMethod(stream.get(), "flush", nullptr)))
      PyErr_Clear();
  }
  std::exit(status);
}

// The exit function: _stop_all, except that a Ctrl-C (or any signal handler's error) while it waits
// for a consumer thread ends the process (see exit_leaving_threads).
PyObject* stop_all_at_exit(PyObject*, PyObject*) {
  const int rc = stop_every_engine();
  if (rc == kWaitInterrupted) exit_leaving_threads();
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// In a child made by fork() the consumer threads do not exist, and one of them may have held its
// engine's lock at the fork: the child forgets them (their records are left behind, never joined)
// and gives each such engine a fresh lock and condition variable. Queued events stay queued.
PyObject* forget_threads_in_child(PyObject*, PyObject*) {
  // A drain() or run_once() under way on another thread at the fork will never end here.
  const unsigned long me = PyThread_get_thread_ident();
  std::erase_if(g_dispatching, [me](DorvikObject* d) {
    if (d->dispatcher == me) return false;
    d->dispatching = 0;
    return true;
  });
  Ref engines = Ref::steal(PyDict_Values(g_running));
  if (!engines) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(engines.get()); ++i) {
    DorvikObject* d = engine_of(PyList_GET_ITEM(engines.get(), i));
    d->runner = nullptr;  // leaked on purpose: its thread object refers to the parent's thread
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&d->engine->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    pthread_cond_init(&d->engine->not_empty, nullptr);
  }
  PyDict_Clear(g_running);
  Py_RETURN_NONE;
}

// Python API -------------------------------------------------------------------------------------

bool require_idle(DorvikObject* d) {
  return settle_runner(d, "the engine dispatches on its own thread; stop() it first");
}

// Counts the drain() and run_once() calls dispatching on an engine (they nest when a handler calls
// one) and notes their thread, so that start() and a drain() on another thread can refuse to be a
// second dispatcher. The engines being dispatched are listed, so that a child made by fork() can
// forget the dispatches of threads it does not have.
class Dispatching {
 public:
  explicit Dispatching(DorvikObject* d) : d_(d) {
    if (d_->dispatching++ == 0) {
      d_->dispatcher = PyThread_get_thread_ident();
      try {
        g_dispatching.push_back(d_);
      } catch (const std::bad_alloc&) {
        // Unlisted, it works as ever; only a child forked during this call keeps it refused.
      }
    }
  }
  ~Dispatching() {
    if (--d_->dispatching == 0) std::erase(g_dispatching, d_);
  }
  Dispatching(const Dispatching&) = delete;
  Dispatching& operator=(const Dispatching&) = delete;

 private:
  DorvikObject* d_;
};

// drain() and run_once() take events only where no other thread is taking them: two dispatchers
// would run handlers out of queue order. A handler may drain on its own thread (the calls nest).
bool may_dispatch(DorvikObject* d) {
  if (!require_idle(d)) return false;
  if (d->dispatching == 0 || d->dispatcher == PyThread_get_thread_ident()) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "the engine is dispatching in drain() or run_once() on another thread; call it after that returns");
  return false;
}

// The next event for drain() or run_once(), or null: the queue is empty (*empty is then set, and
// *refused is the queue's count of refused pushes), a handler's interrupt is held, or a signal
// handler raised (the error is then set). A pending signal (Ctrl-C) is handled before each event,
// so it stops a drain even when only native watchers run, and the events not yet taken stay
// queued; with none left, the interpreter handles it as soon as the call returns. `own` is the
// call's scope of held interrupts.
evt_message_payload* next_event(DorvikObject* d, const pyrt::HeldInterruptScope& own, uint64_t* refused, bool* empty) {
  evt_engine* e = d->engine;
  *empty = false;
  if (evt_engine_load(&e->count) != 0) {
    if (own.held() || PyErr_CheckSignals() < 0) return nullptr;
    if (evt_message_payload* p = take(e)) return p;
  }
  *refused = evt_engine_load(&e->refused);
  *empty = true;
  return nullptr;
}

// The end of drain() or run_once(): false with the error set when a handler's interrupt is to be
// raised (or the warning about dropped events raised one). `refused` is the queue's count of
// refused pushes when the caller has just read it, else null.
bool finish_dispatch(DorvikObject* d, pyrt::HeldInterruptScope& own, const uint64_t* refused) {
  if (PyErr_Occurred() || own.raise_held()) return false;
  const bool warned = refused ? report_refusals(d, *refused) : report_refusals(d);
  return !(warned && own.raise_held());
}

PyObject* engine_run_once(PyObject* self, PyObject*) {
  Ref hold = Ref::borrow(self);
  DorvikObject* d = engine_of(self);
  if (!may_dispatch(d)) return nullptr;
  pyrt::HeldInterruptScope own_interrupt;  // see engine_drain
  uint64_t refused = 0;
  bool empty = false;
  evt_message_payload* p = nullptr;
  {
    // Marked before anything runs: taking the event runs Python signal handlers, which may
    // start() the engine or let another thread drain() it meanwhile.
    Dispatching mark(d);
    if ((p = next_event(d, own_interrupt, &refused, &empty))) dispatch(d, p);
  }
  // After a dispatch the count is read again: handlers may have pushed since.
  if (!finish_dispatch(d, own_interrupt, empty ? &refused : nullptr)) return nullptr;
  return PyBool_FromLong(p != nullptr);
}

PyObject* engine_drain(PyObject* self, PyObject*) {
  Ref hold = Ref::borrow(self);
  DorvikObject* d = engine_of(self);
  if (!may_dispatch(d)) return nullptr;
  // This call may run inside another dispatch's clean-up (a finaliser of what that one drops) while
  // that one holds an interrupt: it is that dispatch's to end on and raise, not this one's.
  pyrt::HeldInterruptScope own_interrupt;
  uint64_t n = 0;
  bool emptied = false;
  uint64_t refused = 0;
  {
    Dispatching mark(d);
    while (evt_message_payload* p = next_event(d, own_interrupt, &refused, &emptied)) {
      dispatch(d, p);
      ++n;
    }
  }
  if (!finish_dispatch(d, own_interrupt, emptied ? &refused : nullptr)) return nullptr;
  return PyLong_FromUnsignedLongLong(n);
}

// A Topic, or a text made into one.
Ref as_topic(PyObject* obj) {
  if (obj && Py_IS_TYPE(obj, TopicType)) return Ref::borrow(obj);
  if (obj && PyUnicode_Check(obj)) return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(TopicType), obj));
  if (!pyrt::check_arg_type(obj, TopicType, "topic", false)) return Ref();
  return Ref::borrow(obj);
}

// put(topic, **values): the topic and the event's keywords (a new dict, or null for none). The
// usual call names the topic by keyword, found by identity with the interned name, and the other
// keywords go straight into the one dict the event keeps; any other form goes through the common
// parser, which also words the errors.
// Where put's topic is among the call's keywords when the call names it by keyword only and every
// name is a plain str (so the names can be handed on to handlers as they are), else -1.
Py_ssize_t put_topic_keyword(Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 0 || !kwnames) return -1;
  Py_ssize_t at = -1;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    if (name == g_topic_name) at = i;
    if (!PyUnicode_CheckExact(name)) return -1;
  }
  return at;
}

// Any other form of put(topic, **values): the common parser, which also words the errors, and a
// payload holding the values in a dict.
evt_message_payload* dict_payload_new(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref& topic) {
  static const char* const names[] = {"topic", nullptr};
  static const pyrt::Signature sig{"put", names, 1, 1};
  pyrt::Params<1> parsed;
  Ref values;
  if (pyrt::parse_fastcall(sig, args, nargs, kwnames, parsed, &values) < 0) return nullptr;
  if (!(topic = as_topic(parsed[0]))) return nullptr;
  return c_payload_new(topic.get(), values.get(), *TOPIC_ALLOCATOR);
}

PyObject* engine_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref topic;
  evt_message_payload* payload = nullptr;
  const Py_ssize_t at = put_topic_keyword(nargs, kwnames);
  if (at < 0) {
    payload = dict_payload_new(args, nargs, kwnames, topic);
  } else if ((topic = as_topic(args[at]))) {
    payload = put_payload_new(engine_of(self), topic.get(), args, kwnames, at);
  }
  if (!payload) return nullptr;
  DorvikObject* d = engine_of(self);
  evt_engine* e = d->engine;
  pthread_mutex_lock(&e->lock);
  int rc = evt_engine_push_locked(e, payload);
  uint64_t run = e->refused_run, refused = e->refused, capacity = e->capacity;
  pthread_mutex_unlock(&e->lock);
  if (rc == EVT_PUSH_OK) Py_RETURN_TRUE;
  release_payload(payload);
  // Warn at the first refusal of a burst; the rest of the burst is only counted.
  bool first_of_burst = run == 1;
  d->refused_seen = refused;
  if (first_of_burst) {
    // An interrupt the warning met is this call's; one a dispatch holds (put from a finaliser
    // during its clean-up) stays that dispatch's.
    pyrt::HeldInterruptScope own_interrupt;
    log_warning(PyUnicode_FromFormat(
        "dorvik: the event queue (capacity %llu) is full: event on topic %S dropped; further drops are counted "
        "in Dorvik.refused",
        static_cast<unsigned long long>(capacity), topic.get()));
    if (own_interrupt.raise_held()) return nullptr;
  }
  Py_RETURN_FALSE;
}

struct TopicHandlerArgs {
  Ref topic;
  PyObject* handler = nullptr;
};

bool parse_topic_handler(const char* func, PyObject* args, PyObject* kwargs, TopicHandlerArgs& out) {
  static const char* const names[] = {"topic", "handler", nullptr};
  const pyrt::Signature sig{func, names, 2, 2};
  pyrt::Params<2> parsed;
  if (pyrt::parse_args(sig, args, kwargs, parsed) < 0) return false;
  if (!(out.topic = as_topic(parsed[0]))) return false;
  out.handler = parsed[1];
  return true;
}

bytemap* map_for(DorvikObject* d, PyObject* topic) {
  return reinterpret_cast<TopicObject*>(topic)->topic->is_exact ? d->exact_topic_map : d->generic_topic_map;
}

PyObject* engine_register_handler(PyObject* self, PyObject* args, PyObject* kwargs) {
  TopicHandlerArgs a;
  if (!parse_topic_handler("register_handler", args, kwargs, a)) return nullptr;
  Ref hold_self = Ref::borrow(self);
  Ref handler = Ref::borrow(a.handler);
  if (!PyCallable_Check(a.handler))
    return PyErr_Format(PyExc_TypeError, "handler must be callable, got %.200s", Py_TYPE(a.handler)->tp_name);
  DorvikObject* d = engine_of(self);
  const evt_topic* t = reinterpret_cast<TopicObject*>(a.topic.get())->topic;
  bytemap* map = map_for(d, a.topic.get());
  // Adding compares the handler with those registered, and their __eq__ may take the hook out of
  // the map (an unregister that empties it) or put another hook there: the handler must end up on
  // the hook the map holds, or no event reaches it although the call said it was registered.
  for (;;) {
    Ref hook = Ref::borrow(map_get(map, t));
    if (!hook || !PyObject_TypeCheck(hook.get(), EventHookType)) {
      hook = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(EventHookExType), a.topic.get(),
                                                     d->hook_context ? d->hook_context : Py_None, nullptr));
      if (!hook || map_put(map, t, hook.get()) < 0) return nullptr;
    }
    Ref added = Ref::steal(PyObject_CallMethod(hook.get(), "add_handler", "O", handler.get()));
    if (added.get() != Py_True) return added.release();
    PyObject* now = map_get(map, t);
    if (now == hook.get()) return added.release();
    if (!now) return map_put(map, t, hook.get()) < 0 ? nullptr : added.release();
    // Another hook took the topic meanwhile: the handler goes there (this one goes with its last
    // reference).
  }
}

PyObject* engine_unregister_handler(PyObject* self, PyObject* args, PyObject* kwargs) {
  TopicHandlerArgs a;
  if (!parse_topic_handler("unregister_handler", args, kwargs, a)) return nullptr;
  Ref hold_self = Ref::borrow(self);
  Ref handler = Ref::borrow(a.handler);
  DorvikObject* d = engine_of(self);
  const evt_topic* t = reinterpret_cast<TopicObject*>(a.topic.get())->topic;
  bytemap* map = map_for(d, a.topic.get());
  Ref hook = Ref::borrow(map_get(map, t));
  if (!hook || !PyObject_TypeCheck(hook.get(), EventHookType)) Py_RETURN_FALSE;
  Ref removed = Ref::steal(PyObject_CallMethod(hook.get(), "remove_handler", "O", handler.get()));
  if (!removed) return nullptr;
  // A hook left without watchers leaves the map (unless the map moved on to another hook).
  if (reinterpret_cast<EventHookObject*>(hook.get())->hook.watcher_count == 0 && map_get(map, t) == hook.get())
    dorvik::pymap_pop(map, t->text, t->length);
  return removed.release();
}

PyObject* engine_get_capacity(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(engine_of(self)->engine->capacity);
}

PyObject* engine_get_pending(PyObject* self, void*) {
  evt_engine* e = engine_of(self)->engine;
  pthread_mutex_lock(&e->lock);
  uint64_t n = e->count;
  pthread_mutex_unlock(&e->lock);
  return PyLong_FromUnsignedLongLong(n);
}

PyObject* engine_get_refused(PyObject* self, void*) {
  evt_engine* e = engine_of(self)->engine;
  pthread_mutex_lock(&e->lock);
  uint64_t n = e->refused;
  pthread_mutex_unlock(&e->lock);
  return PyLong_FromUnsignedLongLong(n);
}

// The thread has started and not yet ended, whatever ends it; the record stays until a stop()
// joins it.
PyObject* engine_get_running(PyObject* self, void*) {
  const DorvikRunner* r = engine_of(self)->runner;
  return PyBool_FromLong(r && !has_ended(r));
}
PyObject* engine_get_context(PyObject* self, void*) {
  PyObject* c = engine_of(self)->hook_context;
  return Py_NewRef(c ? c : Py_None);
}
PyObject* engine_get_exact(PyObject* self, void*) { return map_as_dict(engine_of(self)->exact_topic_map); }
PyObject* engine_get_generic(PyObject* self, void*) { return map_as_dict(engine_of(self)->generic_topic_map); }

PyGetSetDef engine_getset[] = {
    {"capacity", engine_get_capacity, nullptr, "int: slots of the event queue", nullptr},
    {"pending", engine_get_pending, nullptr, "int: events queued and not yet dispatched", nullptr},
    {"refused", engine_get_refused, nullptr, "int: events refused because the queue was full", nullptr},
    {"running", engine_get_running, nullptr, "bool: the consumer thread has started and not yet ended", nullptr},
    {"hook_context", engine_get_context, nullptr, "the context given to the engine's hooks", nullptr},
    {"exact_topics", engine_get_exact, nullptr, "dict: a copy of the exact-topic map (text -> hook)", nullptr},
    {"generic_topics", engine_get_generic, nullptr, "dict: a copy of the generic-topic map (text -> hook)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef engine_methods[] = {
    {"put", pyrt::fastcall(engine_put), METH_FASTCALL | METH_KEYWORDS,
     "put(self, topic, **values) -> bool: queues an event; False when the full queue refused it"},
    {"register_handler", pyrt::varargs(engine_register_handler), METH_VARARGS | METH_KEYWORDS,
     "register_handler(self, topic, handler) -> bool"},
    {"unregister_handler", pyrt::varargs(engine_unregister_handler), METH_VARARGS | METH_KEYWORDS,
     "unregister_handler(self, topic, handler) -> bool"},
    {"run_once", engine_run_once, METH_NOARGS, "run_once(self) -> bool: dispatches the oldest event, if any"},
    {"drain", engine_drain, METH_NOARGS, "drain(self) -> int: dispatches until the queue is empty"},
    {"start", engine_start, METH_NOARGS, "start(self): dispatches on a consumer thread"},
    {"stop", engine_stop, METH_NOARGS, "stop(self): stops and joins the consumer thread; queued events stay"},
    {"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"capacity", nullptr};
  static const pyrt::Signature sig{type->tp_name, names, 1, 0};
  pyrt::Params<1> parsed;
  if (pyrt::parse_args(sig, args, kwargs, parsed) < 0) return nullptr;
  PyObject* cap_arg = parsed[0];
  uint64_t capacity = kDefaultCapacity;
  if (cap_arg && !pyrt::to_int(cap_arg, &capacity)) return nullptr;
  if (capacity == 0 || capacity > (uint64_t{1} << 32))
    return PyErr_Format(PyExc_ValueError, "capacity must be between 1 and 2**32, got %llu",
                        static_cast<unsigned long long>(capacity));
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  DorvikObject* d = engine_of(self.get());
  if (!(d->engine = engine_record_new(capacity)) || !(d->exact_topic_map = c_bytemap_new(*TOPIC_ALLOCATOR, 8, 0)) ||
      !(d->generic_topic_map = c_bytemap_new(*TOPIC_ALLOCATOR, 8, 0)) ||
      !(d->routes = routes_new(d->exact_topic_map, d->generic_topic_map)))
    return PyErr_NoMemory();
  if (!(d->hook_context = PyDict_New())) return nullptr;
  return self.release();
}

int engine_traverse(PyObject* self, visitproc visit, void* arg) {
  DorvikObject* d = engine_of(self);
  Py_VISIT(d->hook_context);
  for (bytemap* map : {d->exact_topic_map, d->generic_topic_map})
    for (bytemap_entry* e = map ? map->first : nullptr; e; e = e->next) Py_VISIT(pymap_value(e->value));
  if (evt_engine* e = d->engine) {
    pthread_mutex_lock(&e->lock);
    int rc = 0;
    for (uint64_t i = 0, at = e->head; i < e->count && rc == 0; ++i, at = (at + 1) % e->capacity) {
      evt_payload_args* a = e->slots[at] ? e->slots[at]->payload_args : nullptr;
      if (!a) continue;
      for (PyObject* o : {a->topic, a->kwargs, a->kwargs_with_topic})
        if (o && (rc = visit(o, arg)) != 0) break;
      if (rc == 0) rc = put_payload_traverse(e->slots[at], visit, arg);
    }
    pthread_mutex_unlock(&e->lock);
    if (rc) return rc;
  }
  return 0;
}

int engine_clear(PyObject* self) {
  DorvikObject* d = engine_of(self);
  if (d->engine && !d->runner)
    while (evt_message_payload* p = take(d->engine)) release_payload(p);
  dorvik::pymap_clear(d->exact_topic_map);
  dorvik::pymap_clear(d->generic_topic_map);
  Py_CLEAR(d->hook_context);
  return 0;
}

void engine_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  DorvikObject* d = engine_of(self);
  if (d->weakrefs) PyObject_ClearWeakRefs(self);
  engine_clear(self);
  c_bytemap_destroy(d->exact_topic_map);  // with their watchers: the routes are told nothing more
  c_bytemap_destroy(d->generic_topic_map);
  routes_free(d->routes);
  if (evt_engine* e = d->engine) {
    pthread_cond_destroy(&e->not_empty);
    pthread_mutex_destroy(&e->lock);
    std::free(e->slots);
    std::free(e);
  }
  type->tp_free(self);
}

PyTypeObject DorvikType = [] {
  PyTypeObject t = pyrt::static_type("dorvik.capi.c_engine.Dorvik", sizeof(DorvikObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_doc = "Dorvik(capacity=65536): an event engine with a ring queue and exact and generic topic maps";
  t.tp_new = engine_new;
  t.tp_dealloc = engine_dealloc;
  t.tp_traverse = engine_traverse;
  t.tp_clear = engine_clear;
  t.tp_methods = engine_methods;
  t.tp_getset = engine_getset;
  t.tp_weaklistoffset = offsetof(DorvikObject, weakrefs);
  return t;
}();

PyTypeObject DorvikExType = [] {
  PyTypeObject t = pyrt::static_type("dorvik.capi.c_engine.DorvikEx", sizeof(DorvikExObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  t.tp_doc = "DorvikEx(capacity=65536): the engine made without arguments by the modules that bind dorvik";
  t.tp_base = &DorvikType;
  return t;
}();

PyMethodDef module_methods[] = {
    {"_stop_all", stop_all, METH_NOARGS, "_stop_all(): stops every started engine"},
    {"_stop_all_at_exit", stop_all_at_exit, METH_NOARGS,
     "_stop_all_at_exit(): _stop_all() run at exit; a Ctrl-C while it waits ends the process"},
    {"_forget_threads_in_child", forget_threads_in_child, METH_NOARGS,
     "_forget_threads_in_child(): after fork(), the child has no consumer threads (run by os.register_at_fork)"},
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) {
  c_topic_match_set_pattern_search(c_topic_pattern_search_re);
  if (pyrt::add_type(module, &DorvikType, "Dorvik") < 0 || pyrt::add_type(module, &DorvikExType, "DorvikEx") < 0)
    return -1;
  if (!(TopicType = pyrt::import_type(kDorvikTopicModule, "Topic", sizeof(TopicObject)).release()) ||
      !(EventHookType = pyrt::import_type(kDorvikEventModule, "EventHook", sizeof(EventHookObject)).release()) ||
      !(EventHookExType = pyrt::import_type(kDorvikEventModule, "EventHookEx", sizeof(EventHookExObject)).release()))
    return -1;
  if (pyrt::bind_variable(kDorvikTopicModule, "TOPIC_ALLOCATOR", &TOPIC_ALLOCATOR, kTopicAllocatorSig) < 0 ||
      pyrt::bind_function(kDorvikEventModule, "c_payload_new", &c_payload_new, kPayloadNewSig) < 0)
    return -1;
  if (!g_topic_name && !(g_topic_name = PyUnicode_InternFromString("topic"))) return -1;
  if (!g_empty_args && !(g_empty_args = PyTuple_New(0))) return -1;
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging || !(g_logger = PyObject_CallMethod(logging.get(), "getLogger", "s", "dorvik"))) return -1;
  if (!(g_running = PyDict_New())) return -1;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref stopper = Ref::steal(PyObject_GetAttrString(module, "_stop_all_at_exit"));
  if (!atexit || !stopper) return -1;
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", stopper.get()));
  if (!r) return -1;
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref in_child = Ref::steal(PyObject_GetAttrString(module, "_forget_threads_in_child"));
  Ref reg = os ? Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : Ref();
  Ref kwargs = Ref::steal(PyDict_New());
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!in_child || !reg || !kwargs || !empty ||
      PyDict_SetItemString(kwargs.get(), "after_in_child", in_child.get()) < 0)
    return -1;
  r = Ref::steal(PyObject_Call(reg.get(), empty.get(), kwargs.get()));
  return r ? 0 : -1;
}

}  // namespace

PYRT_DEFINE_MODULE(c_engine, "The event engine: Dorvik and DorvikEx.", module_methods, exec_module);
