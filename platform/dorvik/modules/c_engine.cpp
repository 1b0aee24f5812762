// dorvik.capi.c_engine: the event engine.
//
// A Dorvik holds a ring queue of payloads (recursive mutex + condition variable), two topic maps
// (exact topics and topics with placeholders, keyed by topic text, valued by EventHook objects with
// one reference each) and a hook context. Events are dispatched with the interpreter lock held,
// either synchronously (run_once, drain) or by a consumer thread (start, stop) that waits for
// events without the interpreter lock and takes it to dispatch.
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dorvik_events.h"
#include "dorvik_objects.h"
#include "dorvik_pymap.h"
#include "dorvik_topic_index.h"
#include "pyrt/pyrt.h"
#include "topic_pattern_re.h"

struct DorvikRunner {
  std::thread thread;
  bool stop = false;  // guarded by the engine's lock
  // stop() may be called from several threads at once: the first joins, the others wait for it.
  // `joining` and `users` are guarded by the interpreter lock, `joined` by `done_lock`; the last
  // caller to leave frees the record.
  bool joining = false;
  int users = 0;
  std::mutex done_lock;
  std::condition_variable done;
  bool joined = false;
  // An interrupt a handler raised on the consumer thread: the thread stopped on it, and the
  // stop() that joins the thread raises it. Written by the thread before it ends.
  PyObject* error_type = nullptr;
  PyObject* error_value = nullptr;
  PyObject* error_traceback = nullptr;
};

// The engine's index of its generic topics. Every change of the generic-topic map (also by code
// that binds into the engine and writes the map itself) marks it stale through a watcher of the
// map; dispatch rebuilds it before it looks anything up.
struct DorvikGenericIndex {
  dorvik::TopicIndex index;
  bool stale = true;
};

namespace {

using pyrt::Ref;

constexpr uint64_t kDefaultCapacity = 65536;

PyTypeObject* TopicType = nullptr;
PyTypeObject* EventHookType = nullptr;
PyTypeObject* EventHookExType = nullptr;
allocator_protocol** TOPIC_ALLOCATOR = nullptr;
payload_new_fn* c_payload_new = nullptr;
PyObject* g_topic_name = nullptr;  // "topic", interned
PyObject* g_empty_args = nullptr;  // ()
PyObject* g_logger = nullptr;      // logging.getLogger("dorvik")
PyObject* g_running = nullptr;     // set of engines whose consumer thread runs

extern PyTypeObject DorvikType;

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

void release_payload(evt_message_payload* p) {
  if (p && p->payload_free) p->payload_free(p);
}

// Events queued by put -----------------------------------------------------------------------------

// An event put with its topic named by keyword (the usual call) also keeps the call's values as
// they came, after the payload fields: Python handlers are called with them and their names
// directly. The keyword dict that native watchers read (object_part.kwargs) is made by put while
// the engine has any hook (so that no allocation, and no collection, comes between taking the
// event and its first watcher), else only if the event meets a native watcher after all
// (event_kwargs): an engine with nothing registered makes no dict.

struct PutPayload {
  evt_message_payload base;  // object_part.kwargs: null until made
  PyObject* names;           // the values' keyword names: the call's, "topic" moved last (one reference)
  Py_ssize_t count;          // values, the topic last
  Py_ssize_t capacity;       // room for values in the block
  PyObject* slot;            // free, for the callee of a call (a bound method puts its self here)
  PyObject* values[];        // `count` of them (one reference each): the block is as long as needed
};
// The free slot sits right before the values: a call may write values[-1].
static_assert(offsetof(PutPayload, values) == offsetof(PutPayload, slot) + sizeof(PyObject*));

constexpr Py_ssize_t kPutKeptValues = 6;  // blocks with room for this many values are kept for reuse

// Released blocks of that size, kept for the next put: an event then costs no allocator round
// trip. Making and releasing a payload both handle Python references: the interpreter lock guards
// the list.
constexpr int kSparePuts = 64;
PutPayload* g_spare_puts[kSparePuts];
int g_spare_put_count = 0;

// The names of the last call shape put saw, and their order for handlers ("topic" last).
PyObject* g_call_names = nullptr;
PyObject* g_handler_names = nullptr;

void put_payload_free(evt_message_payload* payload);

PutPayload* put_payload_of(evt_message_payload* p) {
  return p && p->payload_free == put_payload_free ? reinterpret_cast<PutPayload*>(p) : nullptr;
}

// Nothing but the releasing dispatch (or queue) knows the payload once it is out of the queue: its
// references are dropped first, and the block is kept for reuse (or freed) after that.
void put_payload_free(evt_message_payload* payload) {
  PutPayload* pp = reinterpret_cast<PutPayload*>(payload);
  if (!pp) return;
  dorvik::payload_drop_parts(dorvik::payload_take_parts(payload));
  for (Py_ssize_t i = 0; i < pp->count; ++i) Py_DECREF(pp->values[i]);
  pp->count = 0;
  Py_CLEAR(pp->names);
  if (g_spare_put_count < kSparePuts && pp->capacity == kPutKeptValues)
    g_spare_puts[g_spare_put_count++] = pp;
  else
    c_ap_free(payload);
}

// The call's names with "topic" (at `at`) moved last; the last shape is remembered, since a
// replay loop puts with one call site.
PyObject* handler_names(PyObject* kwnames, Py_ssize_t at) {
  if (kwnames == g_call_names) return Py_NewRef(g_handler_names);
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  PyObject* names = PyTuple_New(n);
  if (!names) return nullptr;
  for (Py_ssize_t i = 0, k = 0; i < n; ++i)
    if (i != at) PyTuple_SET_ITEM(names, k++, Py_NewRef(PyTuple_GET_ITEM(kwnames, i)));
  PyTuple_SET_ITEM(names, n - 1, Py_NewRef(PyTuple_GET_ITEM(kwnames, at)));
  PyObject* old_call = g_call_names;
  PyObject* old_names = g_handler_names;
  g_call_names = Py_NewRef(kwnames);
  g_handler_names = Py_NewRef(names);
  Py_XDECREF(old_call);
  Py_XDECREF(old_names);
  return names;
}

bool make_event_kwargs(PutPayload* pp);

// A payload for put(topic=..., **values) called with keywords only: `at` is the topic's place
// among them, `topic` the Topic. Null with the error set.
evt_message_payload* put_payload_new(DorvikObject* d, PyObject* topic, PyObject* const* args, PyObject* kwnames,
                                     Py_ssize_t at) {
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  Ref names = Ref::steal(handler_names(kwnames, at));
  if (!names) return nullptr;
  PutPayload* pp = nullptr;
  if (n <= kPutKeptValues && g_spare_put_count > 0) {
    pp = g_spare_puts[--g_spare_put_count];
  } else {
    const Py_ssize_t capacity = n <= kPutKeptValues ? kPutKeptValues : n;
    pp = static_cast<PutPayload*>(c_ap_calloc(
        offsetof(PutPayload, values) + static_cast<size_t>(capacity) * sizeof(PyObject*), *TOPIC_ALLOCATOR));
    if (!pp) {
      PyErr_NoMemory();
      return nullptr;
    }
    pp->capacity = capacity;
  }
  dorvik::payload_fill(&pp->base, topic, reinterpret_cast<TopicObject*>(topic)->topic, g_empty_args, nullptr, nullptr,
                       put_payload_free);
  for (Py_ssize_t i = 0, k = 0; i < n; ++i)
    if (i != at) pp->values[k++] = Py_NewRef(args[i]);
  pp->values[n - 1] = Py_NewRef(topic);
  pp->names = names.release();
  pp->count = n;
  pp->slot = nullptr;
  if ((d->exact_topic_map->size || d->generic_topic_map->size) && !make_event_kwargs(pp)) {
    put_payload_free(&pp->base);
    return nullptr;
  }
  return &pp->base;
}

// The keyword dict of an event, made for a put payload that has none yet (native watchers read
// it): its values without the topic. False with the error set.
bool event_kwargs(evt_message_payload* payload) {
  PutPayload* pp = put_payload_of(payload);
  return !pp || make_event_kwargs(pp);
}

// The names are plain str (put checked them), so filling the dict runs no Python code.
bool make_event_kwargs(PutPayload* pp) {
  if (pp->base.object_part.kwargs) return true;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return false;
  for (Py_ssize_t i = 0; i + 1 < pp->count; ++i)
    if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(pp->names, i), pp->values[i]) < 0) return false;
  pp->base.object_part.kwargs = kwargs.release();
  return true;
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
  if (!message) {
    pyrt::report_or_hold(nullptr);
    return;
  }
  Ref r = Ref::steal(PyObject_CallMethod(g_logger, "warning", "O", message));
  if (!r) pyrt::report_or_hold(g_logger);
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

// Dispatch ---------------------------------------------------------------------------------------

// A few objects held with a reference each, kept inline (an event rarely has more hooks).
class HeldObjects {
 public:
  HeldObjects() = default;
  HeldObjects(const HeldObjects&) = delete;
  HeldObjects& operator=(const HeldObjects&) = delete;
  ~HeldObjects() {
    for (size_t i = 0; i < size_; ++i) Py_DECREF((*this)[i]);
  }
  // Holds one more; false with MemoryError set when there is no room.
  bool push(PyObject* o) {
    if (size_ >= kInline) try {
        spill_.push_back(o);
      } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
      }
    else
      inline_[size_] = o;
    Py_INCREF(o);
    ++size_;
    return true;
  }
  size_t size() const { return size_; }
  PyObject* operator[](size_t i) const { return i < kInline ? inline_[i] : spill_[i - kInline]; }

 private:
  static constexpr size_t kInline = 8;
  PyObject* inline_[kInline];
  std::vector<PyObject*> spill_;
  size_t size_ = 0;
};

// An event's keywords as its Python handlers are called with them: made when the first one is
// called (from the keywords with "topic" added, unless given), then shared by the others of the
// event. A handler is called with the values and their names, never with a dict of the event's:
// each gets a keyword dict of its own (built by the call), so none sees another's changes, nor
// can it change what native watchers read.
class EventCall {
 public:
  // A put payload has its values and their names ready: they are used where they are.
  explicit EventCall(evt_message_payload* payload) : payload_(payload) {
    if (PutPayload* pp = put_payload_of(payload)) {
      made_ = borrowed_ = true;
      stack_ = &pp->slot;
      count_ = pp->count;
      names_ = Ref::borrow(pp->names);
    }
  }
  EventCall(const EventCall&) = delete;
  EventCall& operator=(const EventCall&) = delete;
  ~EventCall() {
    if (!borrowed_) discard();
  }

  // The handler's result, or null with its error set.
  PyObject* call(PyObject* handler) {
    if (!made_ && !make()) return nullptr;
    if (by_dict_) return call_with_dict(handler);
    // Slot 0 is free: a bound method may put its self there instead of copying the arguments.
    return PyObject_Vectorcall(handler, stack_ + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names_.get());
  }

 private:
  static bool is_topic_name(PyObject* key) {
    return key == g_topic_name ||
           (PyUnicode_GET_LENGTH(key) == 5 && PyUnicode_CompareWithASCIIString(key, "topic") == 0);
  }

  // The keywords as given: the payload's own topic-bearing dict when it has one (a payload made
  // elsewhere), else its keywords, to which the topic is added.
  PyObject* source(bool* add_topic) const {
    const evt_payload_args& a = payload_->object_part;
    *add_topic = false;
    if (a.kwargs_with_topic && PyDict_Check(a.kwargs_with_topic)) return a.kwargs_with_topic;
    *add_topic = a.topic != nullptr;
    return a.kwargs && PyDict_Check(a.kwargs) ? a.kwargs : nullptr;
  }

  // Drops the values held (the stack goes back to the inline one).
  void discard() {
    for (Py_ssize_t i = 1; i <= count_; ++i) Py_DECREF(stack_[i]);
    count_ = 0;
    if (stack_ != inline_) std::free(stack_);
    stack_ = inline_;
  }

  // False with the error set (the next call tries again).
  bool make() {
    made_ = true;
    bool add_topic = false;
    PyObject* from = source(&add_topic);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (from && PyDict_Next(from, &pos, &key, &value)) {
      // Keyword names must be exact str: other keys go the slow way, whose call reports them.
      if (!PyUnicode_CheckExact(key)) {
        by_dict_ = true;
        return true;
      }
      if (add_topic && is_topic_name(key)) add_topic = false;
    }
    const Py_ssize_t n = (from ? PyDict_GET_SIZE(from) : 0) + (add_topic ? 1 : 0);
    // Slot 0 free, then the values, then their names; nothing from here to the last reference
    // taken runs Python code, so the dict cannot change under the walk.
    const size_t room = 2 * static_cast<size_t>(n) + 1;
    if (room > kInline) {
      auto* slots = static_cast<PyObject**>(static_cast<size_t>(n) < SIZE_MAX / (4 * sizeof(PyObject*))
                                                ? std::malloc(room * sizeof(PyObject*))
                                                : nullptr);
      if (!slots) {
        made_ = false;
        PyErr_NoMemory();
        return false;
      }
      stack_ = slots;
    }
    stack_[0] = nullptr;
    PyObject** names = stack_ + 1 + n;
    pos = 0;
    while (from && PyDict_Next(from, &pos, &key, &value)) {
      names[count_] = Py_NewRef(key);
      stack_[1 + count_++] = Py_NewRef(value);
    }
    if (add_topic) {
      names[count_] = Py_NewRef(g_topic_name);
      stack_[1 + count_++] = Py_NewRef(payload_->object_part.topic);
    }
    if (count_ == 0) return true;
    // The name tuple takes the name references over.
    names_ = Ref::steal(PyTuple_New(count_));
    if (!names_) {
      for (Py_ssize_t k = 0; k < count_; ++k) Py_DECREF(names[k]);
      discard();
      made_ = false;
      return false;
    }
    for (Py_ssize_t k = 0; k < count_; ++k) PyTuple_SET_ITEM(names_.get(), k, names[k]);
    return true;
  }

  // A fresh dict per call, as the interpreter makes for a **kwargs call.
  PyObject* call_with_dict(PyObject* handler) const {
    bool add_topic = false;
    PyObject* from = source(&add_topic);
    Ref kwargs = Ref::steal(from ? PyDict_Copy(from) : PyDict_New());
    if (kwargs && add_topic && !PyDict_SetDefault(kwargs.get(), g_topic_name, payload_->object_part.topic))
      return nullptr;
    Ref args = Ref::steal(PyTuple_New(0));
    return kwargs && args ? PyObject_Call(handler, args.get(), kwargs.get()) : nullptr;
  }

  static constexpr size_t kInline = 9;  // up to three keywords and the topic without an allocation
  evt_message_payload* payload_;
  bool made_ = false;
  bool borrowed_ = false;  // the stack is the payload's
  bool by_dict_ = false;
  PyObject* inline_[kInline];
  PyObject** stack_ = inline_;
  Py_ssize_t count_ = 0;  // values held in stack_[1..count_]
  Ref names_;
};

// The watchers of one hook as dispatch walks them: a copy of its array holding a reference to each
// Python handler, so that a watcher may change the hook it runs for.
class WatcherCopy {
 public:
  explicit WatcherCopy(const evt_hook& hook) : count_(hook.watcher_count) {
    if (count_ > kInline) {
      watchers_ = count_ < SIZE_MAX / sizeof(evt_hook_watcher)
                      ? static_cast<evt_hook_watcher*>(std::malloc(count_ * sizeof(evt_hook_watcher)))
                      : nullptr;
      if (!watchers_) {
        count_ = 0;
        PyErr_NoMemory();
        return;
      }
    }
    dorvik::hook_watchers_copy(hook, watchers_);
  }
  WatcherCopy(const WatcherCopy&) = delete;
  WatcherCopy& operator=(const WatcherCopy&) = delete;
  ~WatcherCopy() {
    dorvik::hook_watchers_release(watchers_, count_);
    if (watchers_ != inline_) std::free(watchers_);
  }
  uint64_t size() const { return count_; }
  const evt_hook_watcher& operator[](uint64_t i) const { return watchers_[i]; }

 private:
  static constexpr uint64_t kInline = 4;
  evt_hook_watcher inline_[kInline];
  evt_hook_watcher* watchers_ = inline_;
  uint64_t count_;
};

EventHookObject* hook_of(PyObject* o) { return reinterpret_cast<EventHookObject*>(o); }

bool generic_hook_matches(PyObject* hook, const evt_topic* topic) {
  const evt_topic* hook_topic = hook_of(hook)->hook.topic;
  return hook_topic && c_topic_matches(hook_topic, topic) == 1;
}

// A watcher of the generic-topic map: any change makes the index stale.
void generic_map_changed(int, const char*, uint64_t, void*, uint64_t, uint64_t, void* index) {
  static_cast<DorvikGenericIndex*>(index)->stale = true;
}

// Rebuilds a stale index from the map, in the map's (registration) order; false when it could not
// be built (no memory), and the caller goes through the whole map instead. Runs no Python code.
bool refresh_index(DorvikObject* d) {
  DorvikGenericIndex* g = d->generic_index;
  if (!g) return false;
  if (!g->stale) return true;
  g->index.clear();
  for (bytemap_entry* e = d->generic_topic_map->first; e; e = e->next) {
    PyObject* hook = pymap_value(e->value);
    if (!PyObject_TypeCheck(hook, EventHookType) || !hook_of(hook)->hook.topic) continue;
    if (!g->index.add(hook_of(hook)->hook.topic, hook)) {
      g->index.clear();
      return false;
    }
  }
  if (!g->index.seal()) {
    g->index.clear();
    return false;
  }
  g->stale = false;
  return true;
}

// Appends the generic hooks whose topics match the event's, in registration order. The index
// gives the candidates (most already matched); they are all held before the others are matched,
// since matching a pattern part runs Python code (which may change the map and drop hooks).
void add_generic_hooks(DorvikObject* d, const evt_topic* topic, HeldObjects& hooks) {
  HeldObjects candidates;
  uint64_t matched = 0;  // bit i: candidate i is known to match (the first 64; later ones are matched here)
  bool complete = true;
  auto hold = [&](void* hook, bool known) {
    const size_t i = candidates.size();
    if (!candidates.push(static_cast<PyObject*>(hook)))
      complete = false;
    else if (known && i < 64)
      matched |= uint64_t{1} << i;
  };
  if (refresh_index(d)) {
    d->generic_index->index.candidates(topic, hold);
  } else {
    for (bytemap_entry* e = d->generic_topic_map->first; e; e = e->next)
      if (PyObject_TypeCheck(pymap_value(e->value), EventHookType)) hold(pymap_value(e->value), false);
  }
  if (!complete) pyrt::report_or_hold(reinterpret_cast<PyObject*>(d));
  for (size_t i = 0; i < candidates.size(); ++i) {
    const bool known = i < 64 && ((matched >> i) & 1);
    if ((known || generic_hook_matches(candidates[i], topic)) && !hooks.push(candidates[i]))
      pyrt::report_or_hold(reinterpret_cast<PyObject*>(d));
  }
}

// Calls the watchers of one hook for an event.
void run_hook(PyObject* hook, evt_message_payload* payload, EventCall& call) {
  if (!PyObject_TypeCheck(hook, EventHookType)) return;
  evt_hook* live = &hook_of(hook)->hook;
  if (live->watcher_count == 0) return;
  WatcherCopy copy(*live);
  if (copy.size() == 0) {
    pyrt::report_or_hold(hook);
    return;
  }
  for (uint64_t i = 0; i < copy.size() && !pyrt::interrupt_held(); ++i) {
    const evt_hook_watcher& w = copy[i];
    // Skip what an earlier watcher removed: its user data may be gone.
    if (evt_hook_find_watcher(live, &w) < 0) continue;
    if (w.kind == EVT_HOOK_WATCHER_PAYLOAD && w.callback) {
      if (event_kwargs(payload)) w.callback(payload, w.user_data);
      pyrt::report_or_hold(hook);
    } else if (w.kind == EVT_HOOK_WATCHER_PYTHON) {
      PyObject* handler = static_cast<PyObject*>(w.user_data);
      Ref result = Ref::steal(call.call(handler));
      if (!result) pyrt::report_or_hold(handler);
    }
  }
  if (PyObject_TypeCheck(hook, EventHookExType)) reinterpret_cast<EventHookExObject*>(hook)->dispatched += 1;
}

// Delivers one payload to every hook of its topic (the exact one, then the generic ones in the
// order they were registered), then releases it. Interpreter lock held. A watcher's ordinary
// exception is reported and delivery goes on; an interrupt (KeyboardInterrupt, SystemExit) ends
// it: the remaining watchers and hooks are skipped, the payload is released all the same, and the
// interrupt stays held for whoever runs the queue to raise.
void dispatch(DorvikObject* self, evt_message_payload* payload) {
  {
    HeldObjects hooks;
    const evt_topic* topic = payload->payload_topic;
    if (topic && topic->text) {
      if (PyObject* exact = map_get(self->exact_topic_map, topic))
        if (!hooks.push(exact)) pyrt::report_or_hold(reinterpret_cast<PyObject*>(self));
      if (self->generic_topic_map && self->generic_topic_map->size) add_generic_hooks(self, topic, hooks);
    }
    EventCall call(payload);
    for (size_t i = 0; i < hooks.size() && !pyrt::interrupt_held(); ++i) run_hook(hooks[i], payload, call);
  }
  release_payload(payload);
}

// The consumer thread -----------------------------------------------------------------------------

// An interrupt raised by a handler on this thread has no caller here to reach: the thread stops
// dispatching on it (the events behind it stay queued) and the stop() that joins it raises it.
void consume(DorvikObject* self, DorvikRunner* runner) {
  evt_engine* e = self->engine;
  for (;;) {
    pthread_mutex_lock(&e->lock);
    while (e->count == 0 && !runner->stop) pthread_cond_wait(&e->not_empty, &e->lock);
    evt_message_payload* p = runner->stop ? nullptr : take_locked(e);
    pthread_mutex_unlock(&e->lock);
    if (!p) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    dispatch(self, p);
    if (!pyrt::interrupt_held()) report_refusals(self);
    const bool halt = pyrt::raise_held();
    if (halt) PyErr_Fetch(&runner->error_type, &runner->error_value, &runner->error_traceback);
    PyGILState_Release(gil);
    if (halt) return;
  }
}

PyObject* engine_start(PyObject* self, PyObject*) {
  DorvikObject* d = engine_of(self);
  if (d->runner) {
    PyErr_SetString(PyExc_RuntimeError, "the engine is already started");
    return nullptr;
  }
  // A consumer thread next to a dispatching drain() would take events out of order.
  if (d->dispatching) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the engine is dispatching in drain() or run_once(); start() it after that returns");
    return nullptr;
  }
  if (PySet_Add(g_running, self) < 0) return nullptr;
  auto* runner = new (std::nothrow) DorvikRunner();
  if (!runner) {
    PySet_Discard(g_running, self);
    return PyErr_NoMemory();
  }
  try {
    runner->thread = std::thread(consume, d, runner);
  } catch (const std::exception& ex) {
    delete runner;
    PySet_Discard(g_running, self);
    return PyErr_Format(PyExc_RuntimeError, "cannot start the consumer thread: %s", ex.what());
  }
  d->runner = runner;
  Py_RETURN_NONE;
}

// Stops and joins the consumer thread; events still queued stay queued.
int stop_runner(DorvikObject* d) {
  DorvikRunner* runner = d->runner;
  if (!runner) return 0;
  if (runner->thread.get_id() == std::this_thread::get_id()) {
    PyErr_SetString(PyExc_RuntimeError, "stop() cannot be called from the engine's own thread");
    return -1;
  }
  pthread_mutex_lock(&d->engine->lock);
  runner->stop = true;
  pthread_cond_broadcast(&d->engine->not_empty);
  pthread_mutex_unlock(&d->engine->lock);
  ++runner->users;
  int rc = 0;
  if (!runner->joining) {
    runner->joining = true;
    Py_BEGIN_ALLOW_THREADS runner->thread.join();
    Py_END_ALLOW_THREADS if (d->runner == runner) {
      d->runner = nullptr;
      rc = PySet_Discard(g_running, reinterpret_cast<PyObject*>(d)) < 0 ? -1 : 0;
    }
    if (runner->error_type) {
      PyErr_Restore(runner->error_type, runner->error_value, runner->error_traceback);
      runner->error_type = runner->error_value = runner->error_traceback = nullptr;
      rc = -1;
    }
    {
      std::lock_guard<std::mutex> lock(runner->done_lock);
      runner->joined = true;
    }
    runner->done.notify_all();
  } else {
    // Another thread joins the consumer thread: wait until it has.
    Py_BEGIN_ALLOW_THREADS {
      std::unique_lock<std::mutex> lock(runner->done_lock);
      runner->done.wait(lock, [runner] { return runner->joined; });
    }
    Py_END_ALLOW_THREADS
  }
  if (--runner->users == 0) delete runner;
  return rc;
}

PyObject* engine_stop(PyObject* self, PyObject*) {
  Ref hold = Ref::borrow(self);
  if (stop_runner(engine_of(self)) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Run at exit: every engine is stopped. An interrupt a consumer thread stopped on is dropped here,
// since the process is already ending (raised from an exit function it would only be printed).
PyObject* stop_all(PyObject*, PyObject*) {
  Ref engines = Ref::steal(PySequence_List(g_running));
  if (!engines) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(engines.get()); ++i) {
    if (stop_runner(engine_of(PyList_GET_ITEM(engines.get(), i))) == 0) continue;
    if (!pyrt::interrupt_pending()) return nullptr;
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

// In a child made by fork() the consumer threads do not exist, and one of them may have held its
// engine's lock at the fork: the child forgets them (their records are left behind, never joined)
// and gives each such engine a fresh lock and condition variable. Queued events stay queued.
PyObject* forget_threads_in_child(PyObject*, PyObject*) {
  Ref engines = Ref::steal(PySequence_List(g_running));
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
  if (PySet_Clear(g_running) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Python API -------------------------------------------------------------------------------------

bool require_idle(DorvikObject* d) {
  if (!d->runner) return true;
  if (PyObject* stopped_on = d->runner->error_type)
    PyErr_Format(PyExc_RuntimeError, "the engine's consumer thread stopped on %.200s; stop() raises it",
                 reinterpret_cast<PyTypeObject*>(stopped_on)->tp_name);
  else
    PyErr_SetString(PyExc_RuntimeError, "the engine dispatches on its own thread; stop() it first");
  return false;
}

// Counts the drain() and run_once() calls dispatching on an engine (they nest when a handler calls
// one), so that start() can refuse a second dispatcher.
class Dispatching {
 public:
  explicit Dispatching(DorvikObject* d) : d_(d) { ++d_->dispatching; }
  ~Dispatching() { --d_->dispatching; }
  Dispatching(const Dispatching&) = delete;
  Dispatching& operator=(const Dispatching&) = delete;

 private:
  DorvikObject* d_;
};

// The next event for drain() or run_once(), or null: the queue is empty (*empty is then set, and
// *refused is the queue's count of refused pushes), a handler's interrupt is held, or a signal
// handler raised (the error is then set). A pending signal (Ctrl-C) is handled before each event,
// so it stops a drain even when only native watchers run, and the events not yet taken stay
// queued; with none left, the interpreter handles it as soon as the call returns.
evt_message_payload* next_event(DorvikObject* d, uint64_t* refused, bool* empty) {
  evt_engine* e = d->engine;
  *empty = false;
  if (evt_engine_load(&e->count) != 0) {
    if (pyrt::interrupt_held() || PyErr_CheckSignals() < 0) return nullptr;
    if (evt_message_payload* p = take(e)) return p;
  }
  *refused = evt_engine_load(&e->refused);
  *empty = true;
  return nullptr;
}

// The end of drain() or run_once(): false with the error set when a handler's interrupt is to be
// raised (or the warning about dropped events raised one). `refused` is the queue's count of
// refused pushes when the caller has just read it, else null.
bool finish_dispatch(DorvikObject* d, const uint64_t* refused) {
  if (PyErr_Occurred() || pyrt::raise_held()) return false;
  const bool warned = refused ? report_refusals(d, *refused) : report_refusals(d);
  return !(warned && pyrt::raise_held());
}

PyObject* engine_run_once(PyObject* self, PyObject*) {
  Ref hold = Ref::borrow(self);
  DorvikObject* d = engine_of(self);
  if (!require_idle(d)) return nullptr;
  uint64_t refused = 0;
  bool empty = false;
  evt_message_payload* p = next_event(d, &refused, &empty);
  if (p) {
    Dispatching mark(d);
    dispatch(d, p);
  }
  // After a dispatch the count is read again: handlers may have pushed since.
  if (!finish_dispatch(d, empty ? &refused : nullptr)) return nullptr;
  return PyBool_FromLong(p != nullptr);
}

PyObject* engine_drain(PyObject* self, PyObject*) {
  Ref hold = Ref::borrow(self);
  DorvikObject* d = engine_of(self);
  if (!require_idle(d)) return nullptr;
  uint64_t n = 0;
  bool emptied = false;
  uint64_t refused = 0;
  {
    Dispatching mark(d);
    while (evt_message_payload* p = next_event(d, &refused, &emptied)) {
      dispatch(d, p);
      ++n;
    }
  }
  if (!finish_dispatch(d, emptied ? &refused : nullptr)) return nullptr;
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
  PyObject* topic_arg = nullptr;
  PyObject* extra = nullptr;
  if (pyrt::parse_fastcall(sig, args, nargs, kwnames, &topic_arg, &extra) < 0) return nullptr;
  Ref values = Ref::steal(extra);
  if (!(topic = as_topic(topic_arg))) return nullptr;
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
  if (first_of_burst)
    log_warning(PyUnicode_FromFormat(
        "dorvik: the event queue (capacity %llu) is full: event on topic %S dropped; further drops are counted "
        "in Dorvik.refused",
        static_cast<unsigned long long>(capacity), topic.get()));
  if (pyrt::raise_held()) return nullptr;
  Py_RETURN_FALSE;
}

struct TopicHandlerArgs {
  Ref topic;
  PyObject* handler = nullptr;
};

bool parse_topic_handler(const char* func, PyObject* args, PyObject* kwargs, TopicHandlerArgs& out) {
  static const char* const names[] = {"topic", "handler", nullptr};
  const pyrt::Signature sig{func, names, 2, 2};
  PyObject* parsed[2] = {nullptr, nullptr};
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
  Ref hook = Ref::borrow(map_get(map, t));
  if (!hook || !PyObject_TypeCheck(hook.get(), EventHookType)) {
    hook = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(EventHookExType), a.topic.get(),
                                                   d->hook_context ? d->hook_context : Py_None, nullptr));
    if (!hook || map_put(map, t, hook.get()) < 0) return nullptr;
  }
  return PyObject_CallMethod(hook.get(), "add_handler", "O", handler.get());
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

PyObject* engine_get_running(PyObject* self, void*) { return PyBool_FromLong(engine_of(self)->runner != nullptr); }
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
    {"running", engine_get_running, nullptr, "bool: a consumer thread dispatches", nullptr},
    {"hook_context", engine_get_context, nullptr, "the context given to the engine's hooks", nullptr},
    {"exact_topics", engine_get_exact, nullptr, "dict: a copy of the exact-topic map (text -> hook)", nullptr},
    {"generic_topics", engine_get_generic, nullptr, "dict: a copy of the generic-topic map (text -> hook)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef engine_methods[] = {
    {"put", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_put)), METH_FASTCALL | METH_KEYWORDS,
     "put(self, topic, **values) -> bool: queues an event; False when the full queue refused it"},
    {"register_handler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_register_handler)),
     METH_VARARGS | METH_KEYWORDS, "register_handler(self, topic, handler) -> bool"},
    {"unregister_handler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_unregister_handler)),
     METH_VARARGS | METH_KEYWORDS, "unregister_handler(self, topic, handler) -> bool"},
    {"run_once", engine_run_once, METH_NOARGS, "run_once(self) -> bool: dispatches the oldest event, if any"},
    {"drain", engine_drain, METH_NOARGS, "drain(self) -> int: dispatches until the queue is empty"},
    {"start", engine_start, METH_NOARGS, "start(self): dispatches on a consumer thread"},
    {"stop", engine_stop, METH_NOARGS, "stop(self): stops and joins the consumer thread; queued events stay"},
    {"__reduce__", dorvik::no_pickle, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"capacity", nullptr};
  static const pyrt::Signature sig{type->tp_name, names, 1, 0};
  PyObject* cap_arg = nullptr;
  if (pyrt::parse_args(sig, args, kwargs, &cap_arg) < 0) return nullptr;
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
      !(d->generic_index = new (std::nothrow) DorvikGenericIndex()) ||
      !c_bytemap_add_watcher(d->generic_topic_map, generic_map_changed, d->generic_index))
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
      if (PutPayload* pp = put_payload_of(e->slots[at])) {
        if (rc == 0) rc = visit(pp->names, arg);
        for (Py_ssize_t v = 0; v < pp->count && rc == 0; ++v) rc = visit(pp->values[v], arg);
      }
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
  c_bytemap_destroy(d->exact_topic_map);
  c_bytemap_destroy(d->generic_topic_map);  // with its watcher: the index is told nothing more
  delete d->generic_index;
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
    {"_stop_all", stop_all, METH_NOARGS, "_stop_all(): stops every started engine (run at exit)"},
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
  if (!(g_running = PySet_New(nullptr))) return -1;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref stopper = Ref::steal(PyObject_GetAttrString(module, "_stop_all"));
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
