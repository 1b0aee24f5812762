// What the two halves of the matching core share: the host hooks, the operation guard that defers
// releases to the outermost return, and node retirement.
#pragma once

#include "backtest/matching_core/matching_core.h"

namespace matching_detail {

extern matching_core_host g_host;

inline void object_incref(matching_core_object* o) {
  if (o && g_host.object_incref) g_host.object_incref(o);
}
inline void object_decref(matching_core_object* o) {
  if (o && g_host.object_decref) g_host.object_decref(o);
}

// True once the core's owner has released or destroyed it inside a running operation: the rest
// of that operation does nothing more.
inline bool closing(const matching_core* c) { return c->release_pending || c->destroy_pending; }

// Runs the deferred releases when the outermost operation returns (and frees a destroyed core).
void leave(matching_core* c);

// Held for the duration of every routine that may call out (watchers, publishing, host hooks).
// Nothing may touch the core after the outermost guard has gone out of scope: a core destroyed
// during the operation is freed by that guard.
class operation {
 public:
  explicit operation(matching_core* c) : c_(c) { ++c_->depth; }
  ~operation() { leave(c_); }
  operation(const operation&) = delete;
  operation& operator=(const operation&) = delete;

 private:
  matching_core* c_;
};

// Takes a working node out of the list and both indexes at once (counted once); its memory and
// order reference stay until the outermost operation returns. False when it had already left.
bool retire_node(matching_core* c, matching_core_order_node* n);

// Takes the node's copies of the record's fields that the matching rules read.
inline void copy_fields(matching_core_order_node* n) {
  const md_trade_instruction* r = n->record;
  n->timestamp = r->header.timestamp;
  n->limit_price = r->limit_price;
  n->remaining = r->volume - r->filled_volume;
  n->sign = static_cast<int8_t>(md_side_sign(r->side));
  n->matchable = md_order_state_is_working(r->order_state);
  n->copied_at = *md_instruction_changes;
}

// Takes them again when instruction records have been written since they were taken.
inline void refresh_fields(matching_core_order_node* n) {
  if (n->copied_at != *md_instruction_changes) copy_fields(n);
}

// Copies the template fields of the first record's block header into the core.
void adopt_allocator(matching_core* c, const void* record);

}  // namespace matching_detail
