// The matching core's state: construction and teardown, the working-order list and its indexes,
// watchers, launch, cancel, end of day, reset and the seeding rule.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "backtest/matching_core/core_internal.h"
#include "bytemap/bytemap.h"

namespace matching_detail {

matching_core_host g_host{};

namespace {

void retire_watcher(matching_core* c, matching_core_watcher* w, matching_core_watcher* prev) {
  if (prev)
    prev->next = w->next;
  else
    c->watchers = w->next;
  // `next` is kept: a notification on the stack may be about to step through this watcher.
  w->removed = 1;
  w->next_retired = c->retired_watchers;
  c->retired_watchers = w;
}

// ---- the node indexes ----
// Two ids are the same order's when their kinds are equal and the id rule of that kind finds them
// equal, so an id hashes as its kind and the data bytes the rule compares.
uint64_t id_hash(const long_md_id* id) {
  const size_t len = md_order_id_compared_bytes(id, id->kind);
  return c_bytemap_hash(reinterpret_cast<const char*>(id->data), len, static_cast<uint32_t>(id->kind));
}

// An order object is the same object only at the same address. An address is one word: mixed in
// place (the 64-bit finaliser of MurmurHash3, which spreads every input bit over the low bits the
// table reads) rather than through the byte hash's call, as a launch and a cancel each ask twice.
inline uint64_t object_hash(const matching_core_object* order) {
  uint64_t x = reinterpret_cast<uintptr_t>(order);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

bool same_order(const matching_core_order_node* n, const long_md_id* id) { return md_order_id_same(&n->order_id, id); }

constexpr uint64_t kIndexInitialCapacity = 16;

// Doubles the table (or makes its first slots); false when it cannot.
[[gnu::noinline]] bool index_grow(matching_core_index* x) {
  const uint64_t capacity = x->capacity ? x->capacity * 2 : kIndexInitialCapacity;
  if (capacity > SIZE_MAX / sizeof(matching_core_index_slot)) return false;
  auto* slots = static_cast<matching_core_index_slot*>(std::calloc(capacity, sizeof(matching_core_index_slot)));
  if (!slots) return false;
  for (uint64_t i = 0; i < x->capacity; ++i) {
    const matching_core_index_slot& e = x->slots[i];
    if (!e.node) continue;
    uint64_t j = e.hash & (capacity - 1);
    while (slots[j].node) j = (j + 1) & (capacity - 1);
    slots[j] = e;
  }
  std::free(x->slots);
  x->slots = slots;
  x->capacity = capacity;
  return true;
}

// Makes room for one more node (the table at most half full); false when it cannot grow.
inline bool index_reserve(matching_core_index* x) { return (x->size + 1) * 2 <= x->capacity || index_grow(x); }

// After index_reserve.
void index_insert(matching_core_index* x, uint64_t hash, matching_core_order_node* n) {
  const uint64_t mask = x->capacity - 1;
  uint64_t i = hash & mask;
  while (x->slots[i].node) i = (i + 1) & mask;
  x->slots[i] = {hash, n};
  ++x->size;
}

// Deletion by shifting back the entries of the probe run behind the freed slot, so no slot is
// ever left marked deleted and lookups stay short whatever the churn.
void index_remove(matching_core_index* x, uint64_t hash, matching_core_order_node* n) {
  if (!x->capacity) return;
  const uint64_t mask = x->capacity - 1;
  matching_core_index_slot* slots = x->slots;
  uint64_t i = hash & mask;
  while (slots[i].node != n) {
    if (!slots[i].node) return;
    i = (i + 1) & mask;
  }
  for (uint64_t j = (i + 1) & mask; slots[j].node; j = (j + 1) & mask) {
    const uint64_t home = slots[j].hash & mask;
    // The entry at j may move to i unless its home lies cyclically in (i, j].
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots[i] = slots[j];
    i = j;
  }
  slots[i] = {0, nullptr};
  --x->size;
}

// The node of hash `hash` that `same` accepts; null if none. Callers check first that the index is
// not empty (it may have no slots yet), before hashing: an order launched and cancelled alone meets
// an empty one at every launch.
template <class Same>
matching_core_order_node* index_find(const matching_core_index* x, uint64_t hash, Same same) {
  const uint64_t mask = x->capacity - 1;
  for (uint64_t i = hash & mask; x->slots[i].node; i = (i + 1) & mask) {
    const matching_core_index_slot& e = x->slots[i];
    if (e.hash == hash && same(e.node)) return e.node;
  }
  return nullptr;
}

// Launch refuses a second order whose id is the same, or the same object, so at most one node
// matches either look-up.
matching_core_order_node* find_by_id(const matching_core* c, const long_md_id* id, uint64_t hash) {
  return index_find(&c->index, hash, [id](const matching_core_order_node* n) { return same_order(n, id); });
}

matching_core_order_node* find_by_object(const matching_core* c, const matching_core_object* order, uint64_t hash) {
  return index_find(&c->object_index, hash, [order](const matching_core_order_node* n) { return n->order == order; });
}

// ---- nodes ----
matching_core_order_node* new_node() {
  void* block = std::aligned_alloc(64, MATCHING_CORE_NODE_BLOCK);
  if (!block) return nullptr;
  std::memset(block, 0, MATCHING_CORE_NODE_BLOCK);
  return reinterpret_cast<matching_core_order_node*>(static_cast<char*>(block) + MATCHING_CORE_NODE_OFFSET);
}

void free_node(matching_core_order_node* n) { std::free(reinterpret_cast<char*>(n) - MATCHING_CORE_NODE_OFFSET); }

void retire_all_nodes(matching_core* c) {
  while (c->working) retire_node(c, c->working);
  c->n_working = 0;
  c->n_done = 0;
}

void retire_all_watchers(matching_core* c) {
  while (c->watchers) retire_watcher(c, c->watchers, nullptr);
}

void init_fields(matching_core* c, uint64_t seed) {
  c->last_price = NAN;
  c->hit_prob = 1.0;
  c->slippery_rate = 0.0001;
  c->rng_state = MATCHING_CORE_RNG_DEFAULT;
  c_matching_core_reseed(c, seed);
}

}  // namespace

bool retire_node(matching_core* c, matching_core_order_node* n) {
  if (n->removed) return false;
  if (n->prev)
    n->prev->next = n->next;
  else
    c->working = n->next;
  if (n->next) n->next->prev = n->prev;
  index_remove(&c->index, id_hash(&n->order_id), n);
  if (n->order) index_remove(&c->object_index, object_hash(n->order), n);
  // `next` is kept: a walk on the stack steps through a removed node to the older ones.
  n->removed = 1;
  n->next_retired = c->retired_nodes;
  c->retired_nodes = n;
  --c->n_working;
  ++c->n_done;
  return true;
}

void adopt_allocator(matching_core* c, const void* record) {
  const allocator_protocol* h = c_ap_protocol_from_ptr(const_cast<void*>(record));
  allocator_protocol& t = c->allocator_template;
  std::memset(&t, 0, sizeof t);
  t.shm_control = h->shm_control;
  t.shm_ctx = h->shm_ctx;
  t.heap = h->heap;
  // Payloads made from this template are released by the engine, possibly on another thread.
  t.with_lock = 1;
  t.with_shm = h->with_shm;
  t.with_freelist = h->with_freelist;
  c->allocator = &t;
}

void leave(matching_core* c) {
  if (c->depth > 1) {
    --c->depth;
    return;
  }
  // Outermost return. The depth stays at 1 while releasing, so anything a dropped reference
  // runs that re-enters the core defers its own releases to this loop.
  for (;;) {
    if (c->release_pending) {
      c->release_pending = 0;
      if (c->binding && g_host.unregister) g_host.unregister(c);
      continue;
    }
    matching_core_watcher* w = c->retired_watchers;
    matching_core_order_node* n = c->retired_nodes;
    if (!w && !n) break;
    c->retired_watchers = nullptr;
    c->retired_nodes = nullptr;
    while (w) {
      matching_core_watcher* next = w->next_retired;
      std::free(w);
      w = next;
    }
    while (n) {
      matching_core_order_node* next = n->next_retired;
      matching_core_object* order = n->order;
      free_node(n);
      object_decref(order);
      n = next;
    }
  }
  c->depth = 0;
  if (c->destroy_pending) {
    std::free(c->index.slots);
    std::free(c->object_index.slots);
    c_ap_free(c);
  }
}

}  // namespace matching_detail

using namespace matching_detail;

namespace {

// Cancel of a node found in the list. It leaves the list before the watchers hear of it, as a
// completed fill does.
void cancel_node(matching_core* c, matching_core_order_node* n) {
  matching_core_object* order = n->order;
  object_incref(order);
  md_trade_instruction* r = n->record;
  if (r->order_state != STATE_FILLED) md_instruction_set_state(r, STATE_CANCELED, c->timestamp);
  retire_node(c, n);
  c_matching_core_notify(c, MATCHING_CORE_EVENT_CANCEL, n, nullptr);
  if (c->binding && order && !closing(c) && g_host.publish_order) g_host.publish_order(c, order);
  object_decref(order);
}

}  // namespace

extern "C" {

void c_matching_core_set_host(const matching_core_host* host) { g_host = host ? *host : matching_core_host{}; }

matching_core* c_matching_core_new(uint64_t seed) {
  auto* c = static_cast<matching_core*>(c_ap_calloc(sizeof(matching_core), nullptr));
  if (!c) return nullptr;
  init_fields(c, seed);
  return c;
}

void c_matching_core_destroy(matching_core* c) {
  if (!c || c->destroy_pending) return;
  c->destroy_pending = 1;
  operation op(c);
  c_matching_core_release(c);
}

matching_core_watcher* c_matching_core_add_watcher(matching_core* c, matching_core_watcher_callback callback,
                                                   void* user_data, void* handle) {
  if (!c || closing(c)) return nullptr;
  auto* w = static_cast<matching_core_watcher*>(std::calloc(1, sizeof(matching_core_watcher)));
  if (!w) return nullptr;
  w->callback = callback;
  w->user_data = user_data;
  w->handle = handle;
  w->serial = ++c->watcher_serial;
  matching_core_watcher** tail = &c->watchers;
  while (*tail) tail = &(*tail)->next;
  *tail = w;
  return w;
}

int c_matching_core_remove_watcher(matching_core* c, matching_core_watcher* watcher) {
  if (!c || !watcher) return MATCHING_CORE_ERR_ARGS;
  operation op(c);
  matching_core_watcher* prev = nullptr;
  for (matching_core_watcher* w = c->watchers; w; prev = w, w = w->next) {
    if (w == watcher) {
      retire_watcher(c, w, prev);
      return MATCHING_CORE_OK;
    }
  }
  return MATCHING_CORE_ERR_NOT_FOUND;
}

matching_core_order_node* c_matching_core_find_order(matching_core* c, const long_md_id* id) {
  if (!c || !id || !c->index.size) return nullptr;
  return find_by_id(c, id, id_hash(id));
}

matching_core_order_node* c_matching_core_find_object(matching_core* c, const matching_core_object* order) {
  if (!c || !order || !c->object_index.size) return nullptr;
  return find_by_object(c, order, object_hash(order));
}

void c_matching_core_prefetch_object(const matching_core* c, const matching_core_object* order) {
  if (!c || !order || !c->object_index.size) return;
  const uint64_t mask = c->object_index.capacity - 1;
  const uint64_t home = object_hash(order) & mask;
  // The probe run may go on into the next slots: the next line is fetched too.
  __builtin_prefetch(&c->object_index.slots[home]);
  __builtin_prefetch(&c->object_index.slots[(home + 4) & mask]);
}

void c_matching_core_notify(matching_core* c, int32_t event, matching_core_order_node* node, const void* argument) {
  if (!c) return;
  operation op(c);
  // Watchers added by a callback first hear the next event.
  const uint64_t newest = c->watcher_serial;
  for (matching_core_watcher* w = c->watchers; w && !closing(c);) {
    matching_core_watcher* next = w->next;
    if (!w->removed && w->callback && w->serial <= newest) w->callback(c, event, node, argument, w->user_data);
    w = next;
  }
}

int c_matching_core_launch(matching_core* c, md_trade_instruction* record, matching_core_object* order) {
  if (!c || !record || closing(c)) return MATCHING_CORE_ERR_ARGS;
  // One node per id and one per object: the same order working twice would take every trade twice.
  // Each key is hashed once, for the look-up and the insertion (the node's id is the record's).
  const uint64_t hashed_id = id_hash(&record->order_id);
  const uint64_t hashed_object = order ? object_hash(order) : 0;
  if ((c->index.size && find_by_id(c, &record->order_id, hashed_id)) ||
      (order && c->object_index.size && find_by_object(c, order, hashed_object)))
    return MATCHING_CORE_ERR_DUPLICATE;
  operation op(c);
  if (!c->allocator) adopt_allocator(c, record);
  // The node and its index slots come first, so a launch that fails leaves the record as it was.
  if (!index_reserve(&c->index) || (order && !index_reserve(&c->object_index))) return MATCHING_CORE_ERR_ALLOC;
  matching_core_order_node* n = new_node();
  if (!n) return MATCHING_CORE_ERR_ALLOC;
  md_instruction_set_state(record, STATE_PLACED, c->timestamp);
  n->order_id = record->order_id;
  n->record = record;
  n->order = order;
  object_incref(order);
  n->transaction_count_at_placement = c->last_transaction_count;
  copy_fields(n);
  n->next = c->working;
  if (c->working) c->working->prev = n;
  c->working = n;
  ++c->n_working;
  index_insert(&c->index, hashed_id, n);
  if (order) index_insert(&c->object_index, hashed_object, n);

  c_matching_core_notify(c, MATCHING_CORE_EVENT_LAUNCH, n, nullptr);
  if (c->binding && order && !closing(c) && g_host.publish_order) g_host.publish_order(c, order);

  // The instant fill is for the order as launched: not for one that the call-outs above cancelled,
  // took out of the list, set to a state that is not working (running its constructor again
  // included) or that the owner no longer keeps where the launch put it. Such an order stays as the
  // call-outs left it.
  if (n->removed || closing(c) || !c->instant_fill || !(c->lag_ts == 0.0) || c->lag_n_transaction != 0) return 0;
  if (g_host.order_kept && !g_host.order_kept(c, n)) return 0;
  if (n->removed || closing(c) || !md_order_state_is_working(record->order_state)) return 0;
  const double limit = record->limit_price;
  if (std::isnan(limit) && std::isnan(c->last_price)) return 0;
  double price;
  if (std::isnan(limit))
    price = c->last_price;
  else if (md_side_sign(record->side) > 0)
    price = std::fmax(limit, c->last_price);
  else
    price = std::fmin(limit, c->last_price);
  c_matching_core_fill(c, n, NAN, price);
  return MATCHING_CORE_OK;
}

int c_matching_core_cancel(matching_core* c, const long_md_id* id) {
  if (!c || !id || closing(c)) return MATCHING_CORE_ERR_ARGS;
  matching_core_order_node* n = c_matching_core_find_order(c, id);
  if (!n) return MATCHING_CORE_ERR_NOT_FOUND;
  operation op(c);
  cancel_node(c, n);
  return MATCHING_CORE_OK;
}

void c_matching_core_eod(matching_core* c) {
  if (!c || closing(c)) return;
  operation op(c);
  // From the newest; orders launched meanwhile go in at the head and are not reached.
  for (matching_core_order_node* n = c->working; n && !closing(c);) {
    matching_core_order_node* next = n->next;
    if (!n->removed) {
      matching_core_order_node* found = c_matching_core_find_order(c, &n->order_id);
      if (found) cancel_node(c, found);
    }
    n = next;
  }
}

void c_matching_core_clear(matching_core* c) {
  if (!c || closing(c)) return;
  operation op(c);
  retire_all_nodes(c);
  c->timestamp = 0.0;
  c->last_transaction_count = 0;
  std::memset(&c->report, 0, sizeof c->report);
  c->reporting = nullptr;
  c->last_price = NAN;
  c_matching_core_reseed(c, c->seed);
}

void c_matching_core_reseed(matching_core* c, uint64_t seed) {
  if (!c) return;
  c->seed = seed;
  if (seed != 0) {
    c->rng_state = seed;
    return;
  }
  const uint64_t t = static_cast<uint64_t>(static_cast<int64_t>(std::time(nullptr)));
  const uint64_t p = static_cast<uint64_t>(static_cast<int64_t>(getpid()));
  const uint64_t state = t ^ (((p << 16) ^ p) << 16);
  c->rng_state = state ? state : MATCHING_CORE_RNG_DEFAULT;
}

void c_matching_core_release(matching_core* c) {
  if (!c) return;
  operation op(c);
  retire_all_nodes(c);
  retire_all_watchers(c);
  // Unbinding runs when the outermost operation returns, after whatever is on the stack.
  c->release_pending = 1;
}

void c_matching_core_forget_operations(matching_core* c) {
  if (c) c->depth = 0;
}

}  // extern "C"
