// The matching core: the native state of one simulated exchange for one ticker (clock, last
// price, matching configuration, working orders, watchers, engine binding) and the matching of
// market-data records against its working orders.
//
// No interpreter here. What the core needs of Python goes through plain function pointers set
// once by the binding module (`c_matching_core_set_host`): taking and dropping references to the
// opaque order objects that nodes hold, publishing events while the core is bound, unbinding at
// teardown, and asking whether a launched order is still kept before its instant fill. Without a
// host nothing is referenced and nothing is published, which is how the native tests and
// benchmarks drive it.
//
// Re-entrancy: watchers may run code that calls back into the core (launch, cancel, end of day,
// reset, feeding data, even releasing the core). A node that leaves the working list is unlinked
// and counted at once and marked removed, but its memory and its order reference are released
// only when the core's outermost operation returns, so every walk on the stack can step past it
// safely. Watchers removed during a notification are kept the same way. Releasing or destroying
// the core inside one of its own operations completes when the outermost operation returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "allocator_protocol/allocator_protocol.h"
#include "base/c_quotecore/core/md_id.h"
#include "base/c_quotecore/core/md_records.h"
#include "base/c_quotecore/record_rules/trade_records.h"

// An order object as the binding module sees it (a TradeInstruction); the core only passes it to
// the host's reference and publishing hooks.
struct matching_core_object;
// The engine binding; laid out and owned by the binding module.
struct matching_core_binding;

struct matching_core;
struct matching_core_order_node;

// Watcher events. An order that a fill completes, or that is cancelled, has left the working list
// (its node marked removed, still readable) before its event is told: whenever a watcher runs, a
// node is in the list exactly when its order works.
enum matching_core_event : int32_t {
  // argument: the fill's own trade report (md_trade_report*); a watcher may give it another trade id
  // (c_matching_core_redraw_trade_id), which the later watchers and the publishing then see.
  MATCHING_CORE_EVENT_FILL = 0,
  MATCHING_CORE_EVENT_CANCEL = 1,  // a working order left without being filled; argument null
  MATCHING_CORE_EVENT_LAUNCH = 2,  // an order was accepted into the working list; argument null
};

// Results of the core's routines.
enum matching_core_result : int {
  MATCHING_CORE_OK = 0,
  MATCHING_CORE_ERR_ARGS = -1,       // null or incomplete arguments, unbound core, core being released
  MATCHING_CORE_ERR_DUPLICATE = -2,  // an order with an equal id, or the same order object, is already working;
                                     // already bound
  MATCHING_CORE_ERR_NOT_FOUND = -3,  // no working order has that id
  MATCHING_CORE_ERR_ALLOC = -6,      // allocation, queue or lookup failure
};

// Seed state used before the first seeding and when a time-based seed comes out as 0; it is also
// the output multiplier of the generator.
inline constexpr uint64_t MATCHING_CORE_RNG_DEFAULT = 0x2545F4914F6CDD1Dull;

typedef void (*matching_core_watcher_callback)(matching_core* core, int32_t event, matching_core_order_node* node,
                                               const void* argument, void* user_data);

// One working order. Allocated zeroed by launch, released by the core.
//
// The walk over the working orders reads one cache line per order: a node is placed 32 bytes into
// a 64-byte aligned block, so that `next` starts a line and the copies of the record's fields that
// the matching rules read share it. The copies are taken again whenever instruction records have
// been written since they were taken (trade_records.h counts every write), so matching always sees
// the record as it is, also when Python changed it between two records.
struct matching_core_order_node {
  long_md_id order_id;                      // copy of the record's order id taken at launch
  md_trade_instruction* record;             // owned by `order` (or by the caller when order is null)
  matching_core_object* order;              // one reference held by the node; may be null
  uint64_t transaction_count_at_placement;  // last_transaction_count at launch
  matching_core_order_node* next;           // next (older) node
  // Private to the core.
  double timestamp;                        // the record's timestamp
  double limit_price;                      // the record's limit price
  double remaining;                        // the record's volume - filled_volume
  uint64_t copied_at;                      // the count of instruction writes the copies were taken at
  matching_core_order_node* prev;          // previous (newer) node, null at the head
  matching_core_order_node* next_retired;  // chain of removed nodes awaiting release
  int8_t sign;                             // the sign of the record's side
  uint8_t matchable;                       // the record's state is one the rules match
  uint8_t removed;                         // left the working list; skipped by every walk
  uint8_t padding_[5];
};
static_assert(offsetof(matching_core_order_node, order_id) == 0);
static_assert(offsetof(matching_core_order_node, record) == 136);
static_assert(offsetof(matching_core_order_node, order) == 144);
static_assert(offsetof(matching_core_order_node, transaction_count_at_placement) == 152);
static_assert(offsetof(matching_core_order_node, next) == 160);
static_assert(offsetof(matching_core_order_node, timestamp) == 168);
static_assert(offsetof(matching_core_order_node, copied_at) == 192);
static_assert(offsetof(matching_core_order_node, removed) == 218);
static_assert(sizeof(matching_core_order_node) == 224);
// Where a node starts in its block, and the block's size: [next, end of node) is one cache line.
inline constexpr size_t MATCHING_CORE_NODE_OFFSET = 32;
inline constexpr size_t MATCHING_CORE_NODE_BLOCK = 256;
static_assert((MATCHING_CORE_NODE_OFFSET + offsetof(matching_core_order_node, next)) % 64 == 0);
static_assert(sizeof(matching_core_order_node) - offsetof(matching_core_order_node, next) == 64);
static_assert(MATCHING_CORE_NODE_OFFSET + sizeof(matching_core_order_node) <= MATCHING_CORE_NODE_BLOCK);

// One entry of a node index: the hash of the node's key, and the node (null: an empty slot).
struct matching_core_index_slot {
  uint64_t hash;
  matching_core_order_node* node;
};

// A table of working nodes by a key (open addressing, linear probing, at most half full; no slots
// before the first insertion). The core keeps two: by id and by order object.
struct matching_core_index {
  matching_core_index_slot* slots;
  uint64_t capacity;  // a power of two, or 0
  uint64_t size;
};

// One watcher. Made by c_matching_core_add_watcher (C heap), released by the core.
struct matching_core_watcher {
  matching_core_watcher_callback callback;  // may be null: skipped
  void* user_data;
  void* handle;  // opaque word for the watcher's creator
  matching_core_watcher* next;
  // Private to the core.
  uint64_t serial;  // order of addition; a notification reaches only watchers older than itself
  uint8_t removed;
  uint8_t padding_[7];
  matching_core_watcher* next_retired;
};
static_assert(offsetof(matching_core_watcher, callback) == 0);
static_assert(offsetof(matching_core_watcher, user_data) == 8);
static_assert(offsetof(matching_core_watcher, handle) == 16);
static_assert(offsetof(matching_core_watcher, next) == 24);
static_assert(sizeof(matching_core_watcher) == 56);

// The core. One allocator block (c_ap_calloc without a template); made by c_matching_core_new and
// released by c_matching_core_destroy.
struct matching_core {
  allocator_protocol* allocator;  // null, or &allocator_template once a record has been seen
  double timestamp;
  double last_price;
  uint64_t last_transaction_count;
  uint64_t seed;
  uint64_t rng_state;
  double fee_rate;
  uint8_t instant_fill;
  uint8_t padding0_[7];
  double lag_ts;
  uint64_t lag_n_transaction;
  double hit_prob;
  double slippery_rate;
  uint8_t incremental_order_volume;
  uint8_t padding1_[7];
  matching_core_order_node* working;  // newest first
  uint64_t n_working;
  uint64_t n_done;
  matching_core_watcher* watchers;  // in order of addition
  matching_core_binding* binding;   // null while unbound
  md_trade_report report;           // scratch record of the last fill
  // Private to the core.
  // Template fields copied from the first record's block header, so event payloads never
  // depend on a record the core does not own; locking is always on, watchers never copied.
  allocator_protocol allocator_template;
  uint32_t depth;           // nesting of the core's own operations
  uint8_t release_pending;  // released during an operation: finish at the outermost return
  uint8_t destroy_pending;  // destroyed during an operation: also free the block then
  uint8_t padding2_[2];
  uint64_t watcher_serial;
  matching_core_order_node* retired_nodes;
  matching_core_watcher* retired_watchers;
  // Market orders a bar left working because it has volume but no notional (no average price to
  // fill at); the binding module tells the user once when this first grows.
  uint64_t unpriced_bar_holds;
  // The id index: every node of `working` once, by its own id as the id rule compares ids.
  // Launch and cancel find orders through it in constant time.
  matching_core_index index;
  // The object index: every node of `working` that holds an order object, by that object. Launch
  // refuses an object the core already holds, so there is one node per object, and an order is
  // found in constant time whatever its record's id says now.
  matching_core_index object_index;
  // The report of the running fill whose record `report` still holds; null when `report` holds
  // none (no fill yet, reset, or a fill that has returned).
  md_trade_report* reporting;
};
static_assert(offsetof(matching_core, allocator) == 0);
static_assert(offsetof(matching_core, timestamp) == 8);
static_assert(offsetof(matching_core, last_price) == 16);
static_assert(offsetof(matching_core, last_transaction_count) == 24);
static_assert(offsetof(matching_core, seed) == 32);
static_assert(offsetof(matching_core, rng_state) == 40);
static_assert(offsetof(matching_core, fee_rate) == 48);
static_assert(offsetof(matching_core, instant_fill) == 56);
static_assert(offsetof(matching_core, lag_ts) == 64);
static_assert(offsetof(matching_core, lag_n_transaction) == 72);
static_assert(offsetof(matching_core, hit_prob) == 80);
static_assert(offsetof(matching_core, slippery_rate) == 88);
static_assert(offsetof(matching_core, incremental_order_volume) == 96);
static_assert(offsetof(matching_core, working) == 104);
static_assert(offsetof(matching_core, n_working) == 112);
static_assert(offsetof(matching_core, n_done) == 120);
static_assert(offsetof(matching_core, watchers) == 128);
static_assert(offsetof(matching_core, binding) == 136);
static_assert(offsetof(matching_core, report) == 144);
static_assert(offsetof(matching_core, allocator_template) == 536);

// What the binding module supplies; every entry may be null (then: nothing referenced, nothing
// published, nothing to unbind). The publishing hooks are called only while `binding` is set.
struct matching_core_host {
  void (*object_incref)(matching_core_object* object);
  void (*object_decref)(matching_core_object* object);
  // Publishes the order object as "order" on the bound engine's on-order topic.
  int (*publish_order)(matching_core* core, matching_core_object* order);
  // Publishes a trade report (a record the hook must copy) on the on-report topic.
  int (*publish_report)(matching_core* core, const md_trade_report* report);
  // Unbinds a bound core from its engine at teardown; must leave `binding` null.
  int (*unregister)(matching_core* core);
  // Asked before a launch's instant fill, after the launch's call-outs: non-zero when the owner of
  // the core still keeps the node's order where the launch put it. May call out.
  int (*order_kept)(matching_core* core, matching_core_order_node* node);
};

extern "C" {

// Installs the host hooks (copied); null restores the empty host.
void c_matching_core_set_host(const matching_core_host* host);

// A new core with the construction defaults, seeded by the seeding rule; null when it cannot be
// allocated.
matching_core* c_matching_core_new(uint64_t seed);
// Releases everything the core holds and frees it; inside one of the core's own operations this
// completes when the outermost operation returns. Null does nothing.
void c_matching_core_destroy(matching_core* core);

// Takes ownership of a new watcher, appended to the list; null when it cannot be allocated.
matching_core_watcher* c_matching_core_add_watcher(matching_core* core, matching_core_watcher_callback callback,
                                                   void* user_data, void* handle);
// Removes a watcher (found by address) so it is never called again; 0, -1 null arguments, -3 not
// in the list.
int c_matching_core_remove_watcher(matching_core* core, matching_core_watcher* watcher);

// The first working node whose order id equals `id`; null if none. Ids of different kinds are
// different ids (5 and 2**64 + 5, "abc" and b"abc", -1 and 2**64 - 1), as they are to the Python
// dicts that mirror the working list; within one kind the kind's own comparison decides.
matching_core_order_node* c_matching_core_find_order(matching_core* core, const long_md_id* id);
// The working node holding the order object `order` (there is at most one); null if none, and
// for a null object. An order keeps the id it was launched with in the core whatever its record's
// id says later, so this finds one whose id was reset.
matching_core_order_node* c_matching_core_find_object(matching_core* core, const matching_core_object* order);
// Starts loading the part of the object index where `order` is looked up, for a caller that looks
// it up (or launches it) after other work: with many orders working, that part is seldom cached.
void c_matching_core_prefetch_object(const matching_core* core, const matching_core_object* order);
// Calls every watcher with a callback in order of addition.
void c_matching_core_notify(matching_core* core, int32_t event, matching_core_order_node* node, const void* argument);

// 0; -2 (nothing changed) when an order of an equal id is working, or the same order object
// (whatever its id); -1 null core or record; -6 no memory.
int c_matching_core_launch(matching_core* core, md_trade_instruction* record, matching_core_object* order);
int c_matching_core_cancel(matching_core* core, const long_md_id* id);
void c_matching_core_eod(matching_core* core);
void c_matching_core_clear(matching_core* core);
void c_matching_core_reseed(matching_core* core, uint64_t seed);
// Frees the nodes and watchers and unbinds; the core stays usable (empty) afterwards.
void c_matching_core_release(matching_core* core);
// Forgets the operations under way, which a thread this process does not have was running (a child
// made by fork() while another thread of the parent was inside one): what they deferred (nodes and
// watchers to free) is released when the next operation returns. Null does nothing.
void c_matching_core_forget_operations(matching_core* core);

// One generator step: the output (not the state); 0 for a null core.
uint64_t c_matching_core_next_random(matching_core* core);
// A uniform number in [0, 1) from one generator step.
double c_matching_core_uniform(matching_core* core);
// A fresh version-4 trade id from two generator steps.
void c_matching_core_trade_id(matching_core* core, long_md_id* out);
// Gives a running fill's report (the argument of its fill event) the generator's next trade id, and
// `report` too while it still holds that fill: for a watcher that finds the id taken already.
void c_matching_core_redraw_trade_id(matching_core* core, md_trade_report* report);

// Feeds one market-data record: moves the clock and last price and matches every working order.
int c_matching_core_on_market_data(matching_core* core, const md_variant* record);
// The tick rule for every working order.
void c_matching_core_match_book(matching_core* core, const md_tick_data* tick);
// Applies one fill to a working order: NaN volume is the whole remaining volume, NaN price the
// limit price.
void c_matching_core_fill(matching_core* core, matching_core_order_node* node, double volume, double price);

}  // extern "C"
