// The slot table and its per-slot callbacks. A profile record's resolvers take no profile
// pointer, so each slot gets its own set of functions, generated from one template and told
// apart by their slot index.
#include <array>
#include <utility>

#include "tidewell_internal.h"

namespace tidewell {
namespace {

std::array<profile_model, kSlotCount> g_slots;

template <size_t I>
int phase_cb(double t) {
  return session_phase_of(g_slots[I], t);
}
template <size_t I>
int auction_cb(double t) {
  return auction_phase_of(g_slots[I], t);
}
template <size_t I>
int type_cb(uint16_t year, uint8_t month, uint8_t day) {
  return session_type_of(g_slots[I], year, month, day);
}
template <size_t I>
session_date_range_t* calendar_cb(const session_date_t* start, const session_date_t* end) {
  return trade_calendar_of(g_slots[I], start, end);
}

// Becoming active fills the cache (the switch has just emptied it) from the profile's own
// calendar; a profile without a calendar leaves it empty.
void on_activate_cb(exchange_profile_t* profile) {
  const size_t i = slot_of(profile);
  if (i < kSlotCount) fill_cache_from(g_slots[i]);
}

struct slot_callbacks {
  ex_profile_phase_fn_t session_phase;
  ex_profile_phase_fn_t auction_phase;
  ex_profile_session_type_fn_t session_type;
  ex_profile_calendar_fn_t trade_calendar;
};

template <size_t... I>
constexpr std::array<slot_callbacks, sizeof...(I)> make_callbacks(std::index_sequence<I...>) {
  return {{{&phase_cb<I>, &auction_cb<I>, &type_cb<I>, &calendar_cb<I>}...}};
}

constexpr auto kCallbacks = make_callbacks(std::make_index_sequence<kSlotCount>{});

}  // namespace

profile_model& slot(size_t index) { return g_slots[index]; }

void install_callbacks(size_t index, exchange_profile_t* record) {
  const slot_callbacks& cb = kCallbacks[index];
  record->on_activate = &on_activate_cb;
  record->on_deactivate = nullptr;
  record->get_trade_calendar = cb.trade_calendar;
  record->resolve_auction_phase = cb.auction_phase;
  record->resolve_session_phase = cb.session_phase;
  record->resolve_session_type = cb.session_type;
}

size_t slot_of(const exchange_profile_t* record) {
  if (!record) return kSlotCount;
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (g_slots[i].record == record) return i;
  }
  return kSlotCount;
}

}  // namespace tidewell
