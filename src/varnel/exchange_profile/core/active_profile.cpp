#include "exchange_profile/core/active_profile.h"

#include <math.h>
#include <string.h>

#include "c_tidewell.h"
#include "session_core/calendar.h"

namespace {

double active_offset() { return EX_PROFILE ? EX_PROFILE->tz_offset_seconds : 0.0; }

int16_t active_session_type(const session_date_t& d) {
  if (!EX_PROFILE) return SESSION_TYPE_NORMINAL;
  return static_cast<int16_t>(EX_PROFILE->resolve_session_type(d.year, d.month, d.day));
}

// Time of day with its elapsed seconds and phase; nothing is written when x is refused (the field
// split is the only step that can fail, and it writes nothing then). Fields are stored one by
// one: building a local record and copying it whole makes the processor wait for the small
// stores to land before the wide load of the copy can read them.
int build_time(double x, session_time_t* out) {
  if (c_ex_profile_time_fields(x, out) != 0) return -1;
  out->elapsed_seconds = c_ex_profile_break_adjusted(x);
  out->session_phase = EX_PROFILE ? static_cast<uint8_t>(EX_PROFILE->resolve_session_phase(x))
                                  : static_cast<uint8_t>(SESSION_PHASE_UNKNOWN);
  return 0;
}

// Every calendar day from a to b as a trading day, each entry a copy of `a` moved forward.
session_date_range_t* every_day_between(const session_date_t* a, const session_date_t* b) {
  const uint32_t oa = c_ex_profile_date_to_ordinal(a);
  const uint32_t ob = c_ex_profile_date_to_ordinal(b);
  if (oa == 0 || ob == 0 || ob < oa) return nullptr;
  const uint64_t n = uint64_t(ob) - oa + 1;
  session_date_range_t* range = c_ex_profile_calendar_alloc(n);
  if (!range) return nullptr;
  range->start_date = *a;
  range->end_date = *b;
  range->dates[0] = *a;
  for (uint64_t i = 1; i < n; ++i) {
    if (c_ex_profile_next_day(&range->dates[i - 1], &range->dates[i]) != 0) {
      free(range);
      return nullptr;
    }
  }
  return range;
}

// Cached trading days between two dates, in either order.
session_date_range_t* cached_between(const session_date_t* a, const session_date_t* b,
                                     const session_date_range_t* cache) {
  if (cache->n_days == 0) return nullptr;
  const bool ordered = c_ex_profile_date_compare(a, b) <= 0;
  const session_date_t* lo = ordered ? a : b;
  const session_date_t* hi = ordered ? b : a;
  int64_t i = c_ex_profile_calendar_bisect(lo, cache);
  const int64_t j = c_ex_profile_calendar_bisect(hi, cache);
  if (i < 0 || j < 0) return nullptr;
  if (c_ex_profile_date_compare(&cache->dates[i], lo) < 0) {
    ++i;
    if (static_cast<uint64_t>(i) >= cache->n_days) return nullptr;
  }
  if (j == 0 && c_ex_profile_date_compare(hi, &cache->dates[0]) < 0) return nullptr;
  if (j < i) return nullptr;
  const uint64_t n = static_cast<uint64_t>(j - i + 1);
  session_date_range_t* range = c_ex_profile_calendar_alloc(n);
  if (!range) return nullptr;
  memcpy(range->dates, &cache->dates[i], n * sizeof(session_date_t));
  range->start_date = cache->dates[i];
  range->end_date = cache->dates[j];
  return range;
}

}  // namespace

extern "C" {

double c_ex_profile_break_adjusted(double x) { return c_ex_profile_break_adjusted_of(EX_PROFILE, x); }

// Times of day outside [0, 86400) (NaN included) are refused: their hour, minute and second
// cannot be stored, and every caller is meant to reduce a time to the day first.
int c_ex_profile_session_time_from_ts(double x, session_time_t* out) {
  if (!out) return -1;
  return build_time(x, out);
}

session_date_t* c_ex_profile_session_date_new(uint16_t year, uint8_t month, uint8_t day) {
  auto* date = static_cast<session_date_t*>(calloc(1, sizeof(session_date_t)));
  if (!date) return nullptr;
  date->year = year;
  date->month = month;
  date->day = day;
  date->session_type = active_session_type(*date);
  return date;
}

int c_ex_profile_local_seconds_of_day(double u, double* out) {
  uint32_t ordinal = 0;
  double t = 0.0;
  if (!out || c_ex_profile_split_local(u + active_offset(), &ordinal, &t) != 0) return -1;
  *out = t;
  return 0;
}

int c_ex_profile_session_date_from_unix(double u, session_date_t* out) {
  uint32_t ordinal = 0;
  double t = 0.0;
  if (!out || c_ex_profile_split_local(u + active_offset(), &ordinal, &t) != 0) return -1;
  session_date_t d = *out;
  c_ex_profile_date_from_ordinal(ordinal, &d);
  d.session_type = active_session_type(d);
  *out = d;
  return 0;
}

double c_ex_profile_session_date_to_unix(const session_date_t* date) {
  const uint32_t ordinal = c_ex_profile_date_to_ordinal(date);
  if (ordinal == 0) return NAN;
  const int64_t days = int64_t(ordinal) - UNIX_EPOCH_ORDINAL;
  return double(days) * SECONDS_PER_DAY - active_offset();
}

session_date_range_t* c_ex_profile_trade_calendar_between(const session_date_t* a, const session_date_t* b) {
  if (!a || !b) return nullptr;
  if (!EX_TRADE_CALENDAR_CACHE) return every_day_between(a, b);
  return cached_between(a, b, EX_TRADE_CALENDAR_CACHE);
}

bool c_ex_profile_is_trading_day(const session_date_t* date) {
  if (!date) return false;
  const session_date_range_t* cache = EX_TRADE_CALENDAR_CACHE;
  if (!cache) return c_ex_profile_date_is_valid(date);
  const int64_t i = c_ex_profile_calendar_bisect(date, cache);
  if (i < 0) return false;
  return c_ex_profile_date_compare(&cache->dates[i], date) == 0;
}

int c_ex_profile_session_datetime_from_unix(double u, session_datetime_t* out) {
  uint32_t ordinal = 0;
  double t = 0.0;
  if (!out || c_ex_profile_split_local(u + active_offset(), &ordinal, &t) != 0) return -1;
  session_datetime_t r = *out;
  c_ex_profile_date_from_ordinal(ordinal, &r.date);
  r.date.session_type = active_session_type(r.date);
  if (build_time(t, &r.time) != 0) return -1;
  r.timestamp = u;
  r.ts = t;
  r.ordinal = ordinal;
  *out = r;
  return 0;
}

}  // extern "C"
