// Binding a matching core to a native event engine: its launch, cancel and realtime topics get hooks
// in the engine's topic maps, each hook carries a watcher that hands the engine's events to the core,
// and the core publishes into the engine's queue (payload.cpp).
//
// Sharing: an engine's topic map holds one hook per topic text. When a hook already stands under a
// text (another matcher for the same ticker, or Python handlers), this binding appends its watcher
// to that hook instead of replacing it, and unbinding takes away only its own watcher; the map entry
// goes only when it still holds that hook and nobody else watches it.
//
// The hook watchers carry a binding id, not the core's address: a dispatch already under way works
// on a copy of a hook's watchers, and a copy made before an unbind must never reach a core that is
// gone. The id of an unbound core is no longer found, and its events are ignored. Beside the id, a
// watcher carries the kind of event its hook brings (launch, cancel, market data).
#include <cstdlib>
#include <new>
#include <vector>

#include "internal.h"

namespace fillforge {

using pyrt::Ref;

namespace {

// A watcher's user data: the binding id, and in its low bits the slot whose hook the watcher went
// on, which is the kind of event the engine hands it (launch, cancel or market data). The engine
// chose the hook by the event's topic, so the watcher needs no look at the topic itself.
constexpr unsigned kSlotBits = 2;
static_assert(BINDING_SLOTS <= (1 << kSlotBits));

// Live bindings by place. A binding's id is its place in the table (the low kPlaceBits) under a
// serial number, so that a watcher's user data finds its binding by one index and one comparison,
// and a place freed and taken again gets an id that no earlier watcher holds. Every access runs
// with the interpreter lock held.
constexpr unsigned kPlaceBits = 24;  // room for 16 million bindings at once
struct LivePlace {
  uint64_t id;          // 0: free
  matching_core* core;  // null while the binding is being made
};
struct LiveBindings {
  std::vector<LivePlace> places;
  std::vector<uint32_t> free;
  uint64_t next_serial = 1;
};
LiveBindings* live = nullptr;

// The id of a new binding, its place taken; 0 when there is no room.
uint64_t reserve_id() noexcept {
  if (!live && !(live = new (std::nothrow) LiveBindings())) return 0;
  try {
    uint32_t place;
    if (!live->free.empty()) {
      place = live->free.back();
      live->free.pop_back();
    } else {
      if (live->places.size() >= (size_t{1} << kPlaceBits)) return 0;
      place = static_cast<uint32_t>(live->places.size());
      live->places.push_back(LivePlace{0, nullptr});
    }
    // The serial wraps within the bits of an id that a watcher's user data keeps (a watcher copy
    // of an id that old is long gone: copies live for one dispatch), and is never 0.
    constexpr uint64_t kSerialEnd = uint64_t{1} << (64 - kSlotBits - kPlaceBits);
    const uint64_t id = live->next_serial << kPlaceBits | place;
    live->next_serial = live->next_serial + 1 < kSerialEnd ? live->next_serial + 1 : 1;
    live->places[place] = LivePlace{id, nullptr};
    return id;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

uint64_t place_of(uint64_t id) { return id & ((uint64_t{1} << kPlaceBits) - 1); }

// Frees the place of an id (a place that cannot be listed as free for want of memory stays unused).
void release_id(uint64_t id) noexcept {
  if (!live || place_of(id) >= live->places.size() || live->places[place_of(id)].id != id) return;
  live->places[place_of(id)] = LivePlace{0, nullptr};
  try {
    live->free.push_back(static_cast<uint32_t>(place_of(id)));
  } catch (const std::bad_alloc&) {
  }
}

void* user_data_of(const matching_core_binding* b, int slot) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(b->id << kSlotBits | static_cast<uint64_t>(slot)));
}
uint64_t binding_id_of(void* user_data) { return reinterpret_cast<uintptr_t>(user_data) >> kSlotBits; }
int slot_of(void* user_data) {
  return static_cast<int>(reinterpret_cast<uintptr_t>(user_data) & ((uintptr_t{1} << kSlotBits) - 1));
}

matching_core* core_of(void* user_data) {
  const uint64_t id = binding_id_of(user_data);
  if (!live || place_of(id) >= live->places.size()) return nullptr;
  const LivePlace& place = live->places[place_of(id)];
  if (place.id != id || !place.core) return nullptr;
  matching_core* core = place.core;
  return core->binding && core->binding->id == id ? core : nullptr;
}

evt_hook_watcher watcher_of(const matching_core_binding* b, int slot) {
  return evt_hook_watcher{EVT_HOOK_WATCHER_PAYLOAD, c_matching_core_hook_callback, user_data_of(b, slot)};
}

bytemap* map_for(const matching_core_binding* b, const evt_topic* topic) {
  return topic->is_exact ? b->exact_topic_map : b->generic_topic_map;
}

const char* key_of(const evt_topic* topic) { return topic->text; }

evt_topic* slot_topic(const matching_core_binding* b, int slot) {
  return slot == BINDING_LAUNCH ? b->launch_topic : slot == BINDING_CANCEL ? b->cancel_topic : b->realtime_topic;
}
PyObject* slot_hook_object(const matching_core_binding* b, int slot) {
  return slot == BINDING_LAUNCH   ? b->launch_hook_object
         : slot == BINDING_CANCEL ? b->cancel_hook_object
                                  : b->realtime_hook_object;
}

// Takes this binding's watcher off the hook of `slot` (the engine's routines grow, shrink and free
// the array, whoever made it).
void remove_watcher(const matching_core_binding* b, int slot) {
  const evt_hook_watcher ours = watcher_of(b, slot);
  evt_hook* hook = b->used_hook_records[slot];
  const int64_t index = evt_hook_find_watcher(hook, &ours);
  if (index >= 0) evt_hook_remove_watcher_at(hook, static_cast<uint64_t>(index));
}

// True when the hook already carries a watcher of this module for `core` (any binding id of it).
bool carries_core(const evt_hook* hook, const matching_core* core) {
  for (uint64_t i = 0; hook->watcher_array && i < hook->watcher_count; ++i) {
    const evt_hook_watcher& w = hook->watcher_array[i];
    if (w.kind == EVT_HOOK_WATCHER_PAYLOAD && w.callback == c_matching_core_hook_callback &&
        core_of(w.user_data) == core)
      return true;
  }
  return false;
}

// Takes away from the maps what this binding put there: an entry it inserted that still holds its
// hook and that nobody else watches. The references the maps held are moved into `drop`.
void release_entries(matching_core_binding* b, PyObject* (&drop)[BINDING_SLOTS]) {
  for (int slot = 0; slot < BINDING_SLOTS; ++slot) {
    PyObject* used = b->used_hooks[slot];
    evt_topic* topic = slot_topic(b, slot);
    if (!used) continue;
    bytemap* map = map_for(b, topic);
    auto* value = static_cast<PyObject**>(c_bytemap_get(map, key_of(topic), topic->length));
    if (!value || *value != used || b->used_hook_records[slot]->watcher_count != 0) continue;
    if (c_bytemap_pop(map, key_of(topic), topic->length, nullptr) == BYTEMAP_OK) drop[slot] = used;
  }
}

// Every object reference a binding holds, in one list (for taking, dropping and visiting them).
template <class F>
void for_each_reference(matching_core_binding* b, F&& f) {
  PyObject** fields[] = {&b->launch_hook_object, &b->cancel_hook_object,  &b->realtime_hook_object,
                         &b->order_topic_object, &b->report_topic_object, &b->engine_object};
  for (PyObject** field : fields) f(*field);
  for (int slot = 0; slot < BINDING_SLOTS; ++slot) {
    f(b->topic_objects[slot]);
    f(b->used_hooks[slot]);
  }
}

// Drops every reference a binding holds and frees it; Python code may run only after the binding is
// no longer reachable from the core.
void free_binding(matching_core_binding* b, PyObject* (&map_refs)[BINDING_SLOTS]) {
  constexpr int kMax = 6 + 2 * BINDING_SLOTS + BINDING_SLOTS;
  PyObject* refs[kMax] = {};
  int n = 0;
  for_each_reference(b, [&](PyObject*& field) {
    refs[n++] = field;
    field = nullptr;
  });
  for (PyObject* map_ref : map_refs) refs[n++] = map_ref;
  std::free(b);
  for (int i = 0; i < n; ++i) Py_XDECREF(refs[i]);
}

// The value under `name` (interned) in an event's keywords, borrowed; null when absent (or with the
// error of a key's __eq__ set). The engine's puts name their keywords with interned names, so the
// keyword is first looked for by identity among the few there are, which hashes and compares
// nothing; a dict without it gets the dict's own look-up (a key equal to the name but not the same
// object is found there). A key identical to the name is the one the dict holds for it.
PyObject* keyword_value(PyObject* kwargs, PyObject* name) {
  constexpr Py_ssize_t kWalked = 4;
  if (PyDict_GET_SIZE(kwargs) <= kWalked) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (key == name) return value;
  }
  return PyDict_GetItemWithError(kwargs, name);
}

// Hands the event's order (launch and cancel hooks) or record (realtime hook) to the core. Only
// an object whose constructor made its record is taken (data_addr set), and its record is read
// natively after its class and record type are checked. The object is held for as long as the core
// uses its record: the event's dict may change meanwhile; so is the exchange, which a watcher may
// drop while the record is matched. Whoever put the event cannot be raised to: an order the exchange
// refuses (whatever launch_order refuses, a known id included) is logged, and an error of those
// checks or of the logger is reported (or held when it is an interrupt). An error of the look-up
// itself (a keyword whose __eq__ raises) is left pending for the caller.
void hand_to_core(matching_core* core, PyObject* kwargs, int slot) {
  const bool launch = slot == BINDING_LAUNCH, cancel = slot == BINDING_CANCEL;
  Ref item = Ref::borrow(keyword_value(kwargs, cancel || launch ? NAME_ORDER : NAME_MARKET_DATA));
  if (!item) return;
  auto* md = reinterpret_cast<quotecore::MarketDataObject*>(item.get());
  Ref exchange = Ref::borrow(reinterpret_cast<PyObject*>(core->binding->owner));
  if (!cancel && !launch) {
    if (!PyObject_TypeCheck(item.get(), record_kit::MarketDataType) || !md->data_addr || !md->header) return;
    const int fed = feed_record(exchange.get(), md->header);
    if (fed == FEED_WARNING_FAILED ||
        (fed == FEED_OTHER_TICKER && !warn_other_ticker(exchange.get(), item.get(), md->header)))
      pyrt::report_or_hold(exchange.get());
    return;
  }
  if (launch) return launch_event(exchange.get(), item.get());
  if (!event_record(item.get())) return;
  if (matching_core_order_node* node = named_node(core, item.get())) cancel_launched(core, node);
}

}  // namespace

evt_topic* topic_record(PyObject* topic) {
  if (!topic || !TopicType || !PyObject_TypeCheck(topic, TopicType)) return nullptr;
  return dorvik::topic_of(topic);
}

evt_hook* hook_record(PyObject* hook) {
  if (!hook || !EventHookType || !PyObject_TypeCheck(hook, EventHookType)) return nullptr;
  return dorvik::hook_of(hook);
}

int binding_traverse(const matching_core_binding* binding, visitproc visit, void* arg) {
  if (!binding) return 0;
  int result = 0;
  for_each_reference(const_cast<matching_core_binding*>(binding), [&](PyObject*& field) {
    if (!result && field) result = visit(field, arg);
  });
  return result;
}

int c_matching_core_register(matching_core* core, const matching_core_binding* tmpl) {
  if (!core || !tmpl) return MATCHING_CORE_ERR_ARGS;
  if (core->binding) return MATCHING_CORE_ERR_DUPLICATE;
  if (!tmpl->engine || !tmpl->exact_topic_map || !tmpl->generic_topic_map || !tmpl->engine_object) {
    return MATCHING_CORE_ERR_ARGS;
  }
  for (int slot = 0; slot < BINDING_SLOTS; ++slot) {
    const evt_topic* topic = slot_topic(tmpl, slot);
    if (!topic || !topic->text || topic->length == 0 || !slot_hook_object(tmpl, slot) || !tmpl->topic_objects[slot])
      return MATCHING_CORE_ERR_ARGS;
  }
  if (!tmpl->launch_hook || !tmpl->cancel_hook || !tmpl->realtime_hook) return MATCHING_CORE_ERR_ARGS;

  const uint64_t id = reserve_id();
  if (!id) return MATCHING_CORE_ERR_ALLOC;
  auto* b = static_cast<matching_core_binding*>(std::calloc(1, sizeof(matching_core_binding)));
  if (!b) {
    release_id(id);
    return MATCHING_CORE_ERR_ALLOC;
  }
  *b = *tmpl;
  for (int slot = 0; slot < BINDING_SLOTS; ++slot) {
    b->used_hooks[slot] = nullptr;
    b->used_hook_records[slot] = nullptr;
    b->inserted[slot] = 0;
  }
  for_each_reference(b, [](PyObject*& field) { Py_XINCREF(field); });
  b->id = id;
  PyObject* map_refs[BINDING_SLOTS] = {};
  int appended = 0;

  // From here on no Python code runs until the binding is complete or undone.
  for (int slot = 0; slot < BINDING_SLOTS; ++slot) {
    evt_topic* topic = slot_topic(b, slot);
    bytemap* map = map_for(b, topic);
    PyObject* ours = slot_hook_object(b, slot);
    auto* standing = static_cast<PyObject**>(c_bytemap_get(map, key_of(topic), topic->length));
    PyObject* used = standing ? *standing : ours;
    evt_hook* record = hook_record(used);
    if (!record) goto undo;  // a map value that is not a hook is left alone
    if (!standing) {
      if (c_bytemap_set(map, key_of(topic), topic->length, &ours) != BYTEMAP_OK) goto undo;
      Py_INCREF(ours);  // the map's reference
      b->inserted[slot] = 1;
    }
    Py_INCREF(used);
    b->used_hooks[slot] = used;
    b->used_hook_records[slot] = record;
  }
  for (; appended < BINDING_SLOTS; ++appended) {
    evt_hook* hook = b->used_hook_records[appended];
    const evt_hook_watcher ours = watcher_of(b, appended);
    if (carries_core(hook, core) || evt_hook_append_watcher(hook, &ours) < 0) goto undo;
  }
  live->places[place_of(id)].core = core;
  core->binding = b;
  return MATCHING_CORE_OK;

undo:
  for (int slot = 0; slot < appended; ++slot) remove_watcher(b, slot);
  for (int slot = 0; slot < BINDING_SLOTS; ++slot) {
    if (!b->inserted[slot]) continue;
    evt_topic* topic = slot_topic(b, slot);
    bytemap* map = map_for(b, topic);
    auto* value = static_cast<PyObject**>(c_bytemap_get(map, key_of(topic), topic->length));
    if (value && *value == slot_hook_object(b, slot) &&
        c_bytemap_pop(map, key_of(topic), topic->length, nullptr) == BYTEMAP_OK)
      map_refs[slot] = slot_hook_object(b, slot);
  }
  release_id(id);
  free_binding(b, map_refs);
  return MATCHING_CORE_ERR_ALLOC;
}

int c_matching_core_unregister(matching_core* core) {
  if (!core || !core->binding) return MATCHING_CORE_ERR_ARGS;
  matching_core_binding* b = core->binding;
  core->binding = nullptr;
  release_id(b->id);
  for (int slot = 0; slot < BINDING_SLOTS; ++slot) remove_watcher(b, slot);
  PyObject* map_refs[BINDING_SLOTS] = {};
  release_entries(b, map_refs);
  free_binding(b, map_refs);
  return MATCHING_CORE_OK;
}

// Errors stay here, except an interrupt (KeyboardInterrupt, SystemExit) that a watcher call-out
// raised: the engine gets it as the pending error on return, skips the rest of the event and
// raises it from the call that runs its queue.
void c_matching_core_hook_callback(evt_message_payload* payload, void* user_data) {
  matching_core* core = core_of(user_data);
  if (!core || !payload || !payload->payload_args || !payload->payload_topic) return;
  PyObject* kwargs = payload->payload_args->kwargs;
  if (!kwargs || !PyDict_Check(kwargs)) return;
  // An exchange whose last reference is gone is being released, and its release runs Python code
  // before it unbinds (weak-reference callbacks, a subclass's attributes) that may drain the
  // engine: it takes no more events, since holding it would bring it back and release it twice.
  if (Py_REFCNT(reinterpret_cast<PyObject*>(core->binding->owner)) == 0) return;
  // The engine may be drained by a finaliser while an operation of this module holds an interrupt:
  // that one is the operation's to raise, not this event's.
  pyrt::HeldInterruptScope own_interrupt;
  {
    pyrt::ErrorGuard caller_error;  // back once the exchange below is released
    // The event is an operation of the exchange, which holds it for the whole event: a collection
    // while the core works must not free it (and its core) under this call, wherever its own
    // references are. Waiting for another thread's operation on it lets Python code run: an
    // exchange unbound meanwhile takes the event no more.
    Operation op(reinterpret_cast<PyObject*>(core->binding->owner));
    if (op && core_of(user_data) == core) hand_to_core(core, kwargs, slot_of(user_data));
    if (PyErr_Occurred() && !pyrt::hold_interrupt()) PyErr_Clear();  // nothing pending while the exchange is released
  }
  if (!PyErr_Occurred()) own_interrupt.raise_held();
}

}  // namespace fillforge
