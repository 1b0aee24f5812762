// The event side of the engine: put's payloads and dispatch.
#include "engine_events.h"

#include <cstring>
#include <new>
#include <vector>

#include "dorvik_pymap.h"
#include "dorvik_route_memo.h"
#include "dorvik_topic_index.h"
#include "pyrt/pyrt.h"
#include "topic_match.h"

// Where the engine's events go: the index of its generic topics and the memo of the routes of the
// topics events came on. Watchers of both topic maps see every change of them (also by code that
// binds into the engine and writes a map itself): a change of the generic-topic map marks the
// index stale, and any change moves the generation on, which empties the memo at its next use.
// Dispatch rebuilds a stale index before it looks anything up.
struct DorvikRoutes {
  dorvik::TopicIndex index;
  bool index_stale = true;
  dorvik::RouteMemo memo;
  uint64_t generation = 0;
  std::vector<dorvik::RouteMemo::Candidate> found;  // a route being made (kept for its capacity)
};

namespace dorvik_engine {

PyTypeObject* TopicType = nullptr;
PyTypeObject* EventHookType = nullptr;
PyTypeObject* EventHookExType = nullptr;
allocator_protocol** TOPIC_ALLOCATOR = nullptr;
PyObject* g_topic_name = nullptr;
PyObject* g_empty_args = nullptr;

namespace {

using dorvik::pymap_value;
using pyrt::Ref;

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

// Dispatch ---------------------------------------------------------------------------------------

// A few objects held with a reference each, kept inline (an event rarely has more hooks).
class HeldObjects {
 public:
  HeldObjects() = default;
  HeldObjects(const HeldObjects&) = delete;
  HeldObjects& operator=(const HeldObjects&) = delete;
  ~HeldObjects() {
    pyrt::stay_if_abandoned();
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
    pyrt::stay_if_abandoned();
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
    pyrt::stay_if_abandoned();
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

// 1 the hook's topic matches the event's, 0 not, -1 a pattern search met an interrupt (held).
int generic_hook_matches(PyObject* hook, const evt_topic* topic) {
  const evt_topic* hook_topic = hook_of(hook)->hook.topic;
  return hook_topic ? c_topic_matches(hook_topic, topic) : 0;
}

// The watchers of the topic maps.
void generic_map_changed(int, const char*, uint64_t, void*, uint64_t, uint64_t, void* routes) {
  auto* r = static_cast<DorvikRoutes*>(routes);
  r->index_stale = true;
  ++r->generation;
}

void exact_map_changed(int, const char*, uint64_t, void*, uint64_t, uint64_t, void* routes) {
  ++static_cast<DorvikRoutes*>(routes)->generation;
}

// Rebuilds a stale index from the map, in the map's (registration) order; false when it could not
// be built (no memory), and the caller goes through the whole map instead. Runs no Python code.
bool refresh_index(DorvikObject* d) {
  DorvikRoutes* r = d->routes;
  if (!r) return false;
  if (!r->index_stale) return true;
  r->index.clear();
  for (bytemap_entry* e = d->generic_topic_map->first; e; e = e->next) {
    PyObject* hook = pymap_value(e->value);
    if (!PyObject_TypeCheck(hook, EventHookType) || !hook_of(hook)->hook.topic) continue;
    if (!r->index.add(hook_of(hook)->hook.topic, hook)) {
      r->index.clear();
      return false;
    }
  }
  if (!r->index.seal()) {
    r->index.clear();
    return false;
  }
  r->index_stale = false;
  return true;
}

// The route of an event's topic (text set): the memo's, or one found through the exact-topic map
// and the index and kept in the memo. False when there was no memory for that; the caller then
// goes through the maps itself. Runs no Python code, and the route's hooks are borrowed from the
// maps: hold them before anything else runs.
bool route_of(DorvikObject* d, const evt_topic* topic, dorvik::RouteMemo::Route* route) {
  DorvikRoutes* r = d->routes;
  if (!r) return false;
  if (r->memo.find(topic, r->generation, route)) return true;
  if (!refresh_index(d)) return false;
  PyObject* exact = dorvik::pymap_get(d->exact_topic_map, topic->text, topic->length);
  r->found.clear();
  try {
    r->index.candidates(topic, [r](void* hook, bool matched) { r->found.push_back({hook, matched}); });
  } catch (const std::bad_alloc&) {
    return false;
  }
  return r->memo.add(topic, r->generation, exact, r->found.data(), r->found.size(), route);
}

// Appends the generic hooks among the candidates `source` gives (through hold(hook, matched)) whose
// topics match the event's, in that order. The candidates are all held before those not matched
// yet are matched, since matching a pattern part runs Python code (which may change the map and
// drop hooks). An interrupt met while matching stops it, held: dispatch then runs none of the
// event's hooks and the queue stops there, as after a handler's interrupt.
template <class Source>
void add_matching_hooks(DorvikObject* d, const evt_topic* topic, Source&& source, HeldObjects& hooks) {
  HeldObjects candidates;
  uint64_t matched = 0;  // bit i: candidate i is known to match (the first 64; later ones are matched here)
  bool complete = true;
  source([&](void* hook, bool known) {
    const size_t i = candidates.size();
    if (!candidates.push(static_cast<PyObject*>(hook)))
      complete = false;
    else if (known && i < 64)
      matched |= uint64_t{1} << i;
  });
  if (!complete) pyrt::report_or_hold(reinterpret_cast<PyObject*>(d));
  for (size_t i = 0; i < candidates.size(); ++i) {
    const int matches = i < 64 && ((matched >> i) & 1) ? 1 : generic_hook_matches(candidates[i], topic);
    if (matches < 0) return;
    if (matches && !hooks.push(candidates[i])) pyrt::report_or_hold(reinterpret_cast<PyObject*>(d));
  }
}

// Appends the hooks of an event's topic (text set): the exact one, then the generic ones whose
// topics match, in registration order.
void add_hooks(DorvikObject* d, const evt_topic* topic, HeldObjects& hooks) {
  if (!d->exact_topic_map || !d->generic_topic_map || (!d->exact_topic_map->size && !d->generic_topic_map->size))
    return;
  auto push = [&](PyObject* hook) {
    if (!hooks.push(hook)) pyrt::report_or_hold(reinterpret_cast<PyObject*>(d));
  };
  dorvik::RouteMemo::Route route;
  if (route_of(d, topic, &route)) {
    if (route.exact) push(static_cast<PyObject*>(route.exact));
    bool all_matched = true;
    for (uint32_t i = 0; i < route.count; ++i) all_matched = all_matched && route.candidates[i].matched;
    if (all_matched) {  // the usual case: nothing to match, so no Python code runs before they are held
      for (uint32_t i = 0; i < route.count; ++i) push(static_cast<PyObject*>(route.candidates[i].hook));
      return;
    }
    add_matching_hooks(
        d, topic,
        [&](auto&& hold) {
          for (uint32_t i = 0; i < route.count; ++i) hold(route.candidates[i].hook, route.candidates[i].matched);
        },
        hooks);
    return;
  }
  if (PyObject* exact = dorvik::pymap_get(d->exact_topic_map, topic->text, topic->length)) push(exact);
  if (!d->generic_topic_map->size) return;
  add_matching_hooks(
      d, topic,
      [&](auto&& hold) {
        if (refresh_index(d)) {
          d->routes->index.candidates(topic, hold);
          return;
        }
        for (bytemap_entry* e = d->generic_topic_map->first; e; e = e->next)
          if (PyObject_TypeCheck(pymap_value(e->value), EventHookType)) hold(pymap_value(e->value), false);
      },
      hooks);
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

}  // namespace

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

int put_payload_traverse(evt_message_payload* payload, visitproc visit, void* arg) {
  PutPayload* pp = put_payload_of(payload);
  if (!pp) return 0;
  Py_VISIT(pp->names);
  for (Py_ssize_t i = 0; i < pp->count; ++i) Py_VISIT(pp->values[i]);
  return 0;
}

DorvikRoutes* routes_new(bytemap* exact_map, bytemap* generic_map) {
  auto* routes = new (std::nothrow) DorvikRoutes();
  if (!routes) return nullptr;
  bytemap_watcher* exact = c_bytemap_add_watcher(exact_map, exact_map_changed, routes);
  if (!exact || !c_bytemap_add_watcher(generic_map, generic_map_changed, routes)) {
    if (exact) c_bytemap_remove_watcher(exact_map, exact);
    delete routes;
    return nullptr;
  }
  return routes;
}

void routes_free(DorvikRoutes* routes) { delete routes; }

// Delivers one payload to every hook of its topic (the exact one, then the generic ones in the
// order they were registered), then releases it. Interpreter lock held. A watcher's ordinary
// exception is reported and delivery goes on; an interrupt (KeyboardInterrupt, SystemExit) ends
// it: the remaining watchers and hooks are skipped, the payload is released all the same, and the
// interrupt stays held for whoever runs the queue to raise. An interrupt met while the event's
// topic is matched against the generic ones ends it the same way, before any hook has run.
void dispatch(DorvikObject* self, evt_message_payload* payload) {
  {
    HeldObjects hooks;
    const evt_topic* topic = payload->payload_topic;
    if (topic && topic->text) add_hooks(self, topic, hooks);
    EventCall call(payload);
    for (size_t i = 0; i < hooks.size() && !pyrt::interrupt_held(); ++i) run_hook(hooks[i], payload, call);
  }
  release_payload(payload);
}

}  // namespace dorvik_engine
