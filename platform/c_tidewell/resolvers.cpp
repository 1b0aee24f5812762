// Phases, session types and calendars of a profile, answered from its model.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "session_core/calendar.h"
#include "session_core/session_math.h"
#include "tidewell_internal.h"

namespace tidewell {
namespace {

bool within(double t, double start, double end) { return t >= start && t < end; }

// Stage of an auction at t, inside [auction_start, auction_end). 0 when no stage covers t.
int auction_stage(const tidewell_auction_desc_t& a, double t) {
  if (within(t, a.active_start, a.active_end)) return AUCTION_PHASE_ACTIVE;
  if (within(t, a.no_cancel_start, a.no_cancel_end)) return AUCTION_PHASE_NO_CANCEL;
  if (within(t, a.frozen_start, a.frozen_end)) return AUCTION_PHASE_FROZEN;
  if (t >= a.uncross) return AUCTION_PHASE_UNCROSSING;
  return 0;
}

// Monday is 0, as in Python's date.weekday(); 0001-01-01 was a Monday.
unsigned weekday_of(uint32_t ordinal) { return (ordinal + 6) % 7; }

bool trades(const profile_model& m, uint32_t ordinal) {
  if (!m.calendar) return true;
  // A profile with a non-empty span always has its per-day table (building it is part of
  // building the profile).
  if (m.trading_days && ordinal >= m.span_first && ordinal <= m.span_last)
    return m.trading_days[ordinal - m.span_first] != 0;
  return weekday_of(ordinal) < 5;
}

}  // namespace

int session_phase_of(const profile_model& m, double t) {
  const exchange_profile_t* p = m.record;
  if (!p || isnan(t)) return SESSION_PHASE_UNKNOWN;
  if (m.has_open && within(t, m.open.auction_start, m.open.auction_end)) return SESSION_PHASE_OPEN_AUCTION;
  if (m.has_close && within(t, m.close.auction_start, m.close.auction_end)) return SESSION_PHASE_CLOSE_AUCTION;
  if (t < p->session_start_ts) return SESSION_PHASE_PREOPEN;
  if (t >= p->session_end_ts) return SESSION_PHASE_CLOSED;
  for (const session_break_t* b = p->session_breaks; b; b = b->next_break) {
    if (within(t, b->break_start_ts, b->break_end_ts)) return SESSION_PHASE_BREAK;
  }
  return SESSION_PHASE_CONTINUOUS;
}

// The stage of the auction running at t; DONE once an auction has ended and no other is
// running; 0 (no stage: not an auction phase) before the first auction of the day or for a
// profile without auctions.
int auction_phase_of(const profile_model& m, double t) {
  bool ended = false;
  const tidewell_auction_desc_t* auctions[2] = {m.has_open ? &m.open : nullptr, m.has_close ? &m.close : nullptr};
  for (const tidewell_auction_desc_t* a : auctions) {
    if (!a) continue;
    if (within(t, a->auction_start, a->auction_end)) return auction_stage(*a, t);
    if (t >= a->auction_end) ended = true;
  }
  return ended ? AUCTION_PHASE_DONE : 0;
}

int session_type_of(const profile_model& m, uint16_t year, uint8_t month, uint8_t day) {
  const session_date_t d{year, month, day, 0};
  const uint32_t ordinal = c_ex_profile_date_to_ordinal(&d);
  if (ordinal == 0) return SESSION_TYPE_NON_TRADING;
  return trades(m, ordinal) ? SESSION_TYPE_NORMINAL : SESSION_TYPE_NON_TRADING;
}

// The trading days from start to end (both included) as a new calendar; NULL for an invalid
// date, end before start, no trading day in between, or no memory.
session_date_range_t* trade_calendar_of(const profile_model& m, const session_date_t* start,
                                        const session_date_t* end) {
  const uint32_t first = c_ex_profile_date_to_ordinal(start);
  const uint32_t last = c_ex_profile_date_to_ordinal(end);
  if (first == 0 || last == 0 || last < first) return nullptr;
  uint64_t n = 0;
  session_date_t d{};
  for (uint32_t o = first; o <= last; ++o) {
    c_ex_profile_date_from_ordinal(o, &d);
    if (trades(m, o)) ++n;
  }
  if (n == 0) return nullptr;
  session_date_range_t* range = c_ex_profile_calendar_alloc(n);
  if (!range) return nullptr;
  uint64_t k = 0;
  for (uint32_t o = first; o <= last; ++o) {
    c_ex_profile_date_from_ordinal(o, &d);
    if (!trades(m, o)) continue;
    d.session_type = SESSION_TYPE_NORMINAL;
    range->dates[k++] = d;
  }
  range->start_date = range->dates[0];
  range->end_date = range->dates[n - 1];
  return range;
}

int fill_cache_from(const profile_model& m) {
  if (!m.calendar) return -1;
  if (EX_TRADE_CALENDAR_CACHE) return 0;
  session_date_range_t* copy = c_ex_profile_calendar_alloc(m.calendar->n_days);
  if (!copy) return -1;
  memcpy(copy, m.calendar, sizeof(session_date_range_t) + m.calendar->n_days * sizeof(session_date_t));
  EX_TRADE_CALENDAR_CACHE = copy;
  return 0;
}

}  // namespace tidewell
