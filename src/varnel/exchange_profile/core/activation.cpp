// Activation and the listener list.
//
// The listener list belongs to the outside library: a listener or a profile's callback may switch
// the profile again or add and remove listeners while the list is being walked (the
// exchange-profile module's own listener does neither, and runs no Python code). The rules that
// keep this sound:
//
// * Re-entered activation is deferred, not nested. While a switch is running, a further
//   request only records its target (the latest request wins); when the running switch has
//   completed, the recorded target is switched to in turn. So EX_PROFILE always ends on the
//   last profile requested, every callback of one switch sees the same (old, new) pair, and
//   the pairs of consecutive switches chain (the new of one is the old of the next).
// * The walker reads a node's `next` only after that node's callback has returned.
// * A node removed during a walk is unlinked at once (it is never called again) but parked
//   on a retired chain and freed when the walk ends. A parked node's `next` is kept pointing
//   at the first live node after its old place (updated when that node is removed or when a
//   node is appended behind it), so a walker standing on it carries on correctly.
// * A node appended during a walk lands at the tail and is called in that same walk.
//
// This state is private to the copy of the core in each module. Activation, registration and
// removal all go through the exchange-profile module, so one copy sees all of them.

#include "exchange_profile/core/activation.h"

#include <stdlib.h>

#include "c_tidewell.h"

namespace {

bool g_switching = false;
exchange_profile_t* g_target = nullptr;  // the profile the running switch goes to
exchange_profile_t* g_requested = nullptr;
int g_walks = 0;
profile_listener_t* g_retired = nullptr;

void forward_retired(profile_listener_t* from, profile_listener_t* to) {
  for (profile_listener_t* r = g_retired; r; r = r->retired_next) {
    if (r->next == from) r->next = to;
  }
}

void free_retired() {
  while (g_retired) {
    profile_listener_t* r = g_retired;
    g_retired = r->retired_next;
    free(r);
  }
}

void call_listeners(exchange_profile_t* old_profile, exchange_profile_t* new_profile) {
  ++g_walks;
  profile_listener_t* node = EX_PROFILE_ACTIVATION_LISTENERS;
  while (node) {
    if (!node->retired && node->callback) node->callback(old_profile, new_profile, node->user_data);
    node = node->next;
  }
  if (--g_walks == 0) free_retired();
}

void switch_to(exchange_profile_t* next) {
  exchange_profile_t* old_profile = EX_PROFILE;
  if (next == old_profile) return;
  if (old_profile && old_profile->on_deactivate) old_profile->on_deactivate(old_profile);
  if (EX_TRADE_CALENDAR_CACHE) {
    free(EX_TRADE_CALENDAR_CACHE);
    EX_TRADE_CALENDAR_CACHE = nullptr;
  }
  call_listeners(old_profile, next);
  if (next->on_activate) next->on_activate(next);
  EX_PROFILE = next;
}

}  // namespace

extern "C" {

void c_ex_profile_activate(exchange_profile_t* profile) {
  if (!profile) return;
  if (g_switching) {
    g_requested = profile;
    return;
  }
  g_switching = true;
  while (profile) {
    g_target = profile;
    switch_to(profile);
    profile = g_requested;
    g_requested = nullptr;
  }
  g_target = nullptr;
  g_switching = false;
}

exchange_profile_t* c_ex_profile_activation_forget(exchange_profile_t** deferred) {
  exchange_profile_t* target = g_switching ? g_target : nullptr;
  if (deferred) *deferred = g_switching ? g_requested : nullptr;
  g_switching = false;
  g_target = g_requested = nullptr;
  g_walks = 0;
  free_retired();
  return target;
}

profile_listener_t* c_ex_profile_listener_add(ex_profile_listener_fn_t callback, void* user_data) {
  auto* node = static_cast<profile_listener_t*>(calloc(1, sizeof(profile_listener_t)));
  if (!node) return nullptr;
  node->id = reinterpret_cast<uintptr_t>(node);
  node->callback = callback;
  node->user_data = user_data;
  if (!EX_PROFILE_ACTIVATION_LISTENERS) {
    EX_PROFILE_ACTIVATION_LISTENERS = node;
  } else {
    profile_listener_t* last = EX_PROFILE_ACTIVATION_LISTENERS;
    while (last->next) last = last->next;
    last->next = node;
  }
  forward_retired(nullptr, node);
  return node;
}

int c_ex_profile_listener_remove(uintptr_t id) {
  profile_listener_t** link = &EX_PROFILE_ACTIVATION_LISTENERS;
  while (*link && (*link)->id != id) link = &(*link)->next;
  profile_listener_t* node = *link;
  if (!node) return -1;
  *link = node->next;
  if (g_walks == 0) {
    free(node);
    return 0;
  }
  forward_retired(node, node->next);
  node->retired = 1;
  node->retired_next = g_retired;
  g_retired = node;
  return 0;
}

}  // extern "C"
