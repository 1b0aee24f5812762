// Private to c_tidewell: the model behind each profile record and the slot table that gives
// every profile its own resolver callbacks (the callbacks receive no profile pointer).
#ifndef C_TIDEWELL_INTERNAL_H
#define C_TIDEWELL_INTERNAL_H

#include <stddef.h>

#include "c_tidewell.h"

namespace tidewell {

// Slot 0 is the default profile, slot 1 the CN profile, the rest serve run-time profiles.
constexpr size_t kDefaultSlot = 0;
constexpr size_t kCnSlot = 1;
constexpr size_t kFirstRuntimeSlot = 2;
constexpr size_t kSlotCount = kFirstRuntimeSlot + 16;

struct profile_model {
  exchange_profile_t* record = nullptr;  // the profile this slot serves; NULL when free
  bool owns_record = false;              // run-time profiles: the record itself is calloc'd
  // Storage the record points into (all calloc'd, released by release_model).
  session_break_t* breaks = nullptr;
  call_auction_t* auctions = nullptr;      // [0] open, [1] close
  session_time_range_t* stages = nullptr;  // three per auction
  char* tz_name = nullptr;
  // The auction times as given, for the phase resolvers.
  bool has_open = false, has_close = false;
  tidewell_auction_desc_t open{}, close{};
  // Trading calendar; NULL means every day trades. Inside [span_first, span_last] (ordinals)
  // a day trades exactly when listed; outside it, weekdays trade.
  session_date_range_t* calendar = nullptr;
  uint32_t span_first = 0, span_last = 0;
  // One flag per day of the span (index: ordinal - span_first): the session-type resolver runs
  // for every date the system makes, so it answers from this table instead of searching.
  uint8_t* trading_days = nullptr;
};

profile_model& slot(size_t index);

// Builds `record` from `desc` into slot `index`: 0, or -1 (invalid description or no memory) with the
// slot left free. span_first/span_last 0 take the calendar's own first and last entries.
int build_profile(size_t index, exchange_profile_t* record, const tidewell_profile_desc_t* desc, uint32_t span_first,
                  uint32_t span_last);
void release_model(profile_model& model);

// Resolvers over a model (the slot trampolines call these).
int session_phase_of(const profile_model& model, double t);
int auction_phase_of(const profile_model& model, double t);
int session_type_of(const profile_model& model, uint16_t year, uint8_t month, uint8_t day);
session_date_range_t* trade_calendar_of(const profile_model& model, const session_date_t* start,
                                        const session_date_t* end);
// Sets the cache to a copy of the model's calendar when it is empty: 0 when it is set after.
int fill_cache_from(const profile_model& model);

// Installs the slot's callbacks into its record.
void install_callbacks(size_t index, exchange_profile_t* record);
// The slot serving `record`, or kSlotCount.
size_t slot_of(const exchange_profile_t* record);

}  // namespace tidewell

#endif
