// Builds a profile record and its model from a plain description; shared by the two built-in
// profiles and the ones tests make at run time.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "session_core/calendar.h"
#include "session_core/session_math.h"
#include "tidewell_internal.h"

namespace tidewell {
namespace {

// Accepts 0 through 86400 inclusive, so the end of the day is a valid time; NaN and infinities
// fail isfinite.
bool time_of_day_ok(double t) { return isfinite(t) && t >= 0.0 && t <= SECONDS_PER_DAY; }

// Equal start and end pass here, so callers that need a non-empty range also test for equality.
bool range_ok(double start, double end) { return time_of_day_ok(start) && time_of_day_ok(end) && start <= end; }

// Stage bounds are only checked to be times of day, not ordered. A stage whose end is not after
// its start is later left out by stage_record. Uncross must lie between auction_start and
// auction_end.
bool auction_ok(const tidewell_auction_desc_t& a) {
  return range_ok(a.auction_start, a.auction_end) && time_of_day_ok(a.active_start) && time_of_day_ok(a.active_end) &&
         time_of_day_ok(a.no_cancel_start) && time_of_day_ok(a.no_cancel_end) && time_of_day_ok(a.frozen_start) &&
         time_of_day_ok(a.frozen_end) && range_ok(a.auction_start, a.uncross) && range_ok(a.uncross, a.auction_end);
}

bool desc_ok(const tidewell_profile_desc_t* s) {
  // The id must leave room for its terminator: a string of EX_PROFILE_ID_SIZE or more bytes fails.
  if (!s || !s->profile_id || strnlen(s->profile_id, EX_PROFILE_ID_SIZE) >= EX_PROFILE_ID_SIZE) return false;
  if (!range_ok(s->session_start, s->session_end) || s->session_start == s->session_end) return false;
  if (s->n_breaks && !s->breaks) return false;
  // Starting from session_start keeps the first break inside the session. A later break may begin
  // exactly where the previous one ended, but may not overlap it.
  double previous_end = s->session_start;
  for (size_t i = 0; i < s->n_breaks; ++i) {
    const tidewell_break_desc_t& b = s->breaks[i];
    if (!range_ok(b.start, b.end) || b.start == b.end || b.start < previous_end || b.end > s->session_end) return false;
    previous_end = b.end;
  }
  if (s->open_auction && !auction_ok(*s->open_auction)) return false;
  if (s->close_auction && !auction_ok(*s->close_auction)) return false;
  if (s->has_calendar) {
    // A NULL calendar with n_calendar 0 is accepted and gives an empty calendar.
    if (s->n_calendar && !s->calendar) return false;
    for (size_t i = 0; i < s->n_calendar; ++i) {
      if (!c_ex_profile_date_is_valid(&s->calendar[i])) return false;
      // Dates must be strictly ascending, so a repeated date fails.
      if (i && c_ex_profile_date_compare(&s->calendar[i - 1], &s->calendar[i]) >= 0) return false;
    }
  }
  return true;
}

// A time-of-day record under `p`. The end of the day (86400) is stored as 23:59:59.999999, the
// last time of day Python's datetime.time can show (time.max), so a whole-day session ends exactly
// where Python code expects; its elapsed seconds still count the whole day.
session_time_t time_record(const exchange_profile_t* p, double t) {
  session_time_t r{};
  const double shown = t < SECONDS_PER_DAY ? t : nextafter(SECONDS_PER_DAY, 0.0);
  c_ex_profile_time_fields(shown, &r);
  if (t >= SECONDS_PER_DAY) r.nanosecond = 999999000;
  r.elapsed_seconds = c_ex_profile_break_adjusted_of(p, t);
  // The phase is resolved at the shown time. At the default profile's end (86400) it is taken just
  // before session_end_ts, so it comes out CONTINUOUS rather than CLOSED.
  r.session_phase = static_cast<uint8_t>(p->resolve_session_phase(shown));
  return r;
}

session_time_range_t* stage_record(const exchange_profile_t* p, session_time_range_t* out, double start, double end) {
  // A stage of zero or negative length yields NULL. For example, the CN open auction's frozen
  // stage (0.0 to 0.0) is absent.
  if (!(end > start)) return nullptr;
  out->start_time = time_record(p, start);
  out->end_time = time_record(p, end);
  out->elapsed_seconds = out->end_time.elapsed_seconds - out->start_time.elapsed_seconds;
  return out;
}

// `stages` must point at three consecutive entries: active, no_cancel, frozen.
void auction_record(const exchange_profile_t* p, const tidewell_auction_desc_t& a, call_auction_t* out,
                    session_time_range_t* stages) {
  out->auction_start = time_record(p, a.auction_start);
  out->active = stage_record(p, &stages[0], a.active_start, a.active_end);
  out->no_cancel = stage_record(p, &stages[1], a.no_cancel_start, a.no_cancel_end);
  out->frozen = stage_record(p, &stages[2], a.frozen_start, a.frozen_end);
  out->uncross = time_record(p, a.uncross);
  out->auction_end = time_record(p, a.auction_end);
}

char* copy_text(const char* text) {
  // Copies the terminator too; a NULL result makes allocate_parts fail.
  const size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(calloc(n, 1));
  if (copy) memcpy(copy, text, n);
  return copy;
}

// On failure, whatever was already allocated stays in `m` for the caller's release_model. Both
// auction slots and all six stages are allocated even when only one auction exists.
bool allocate_parts(profile_model& m, const tidewell_profile_desc_t* s) {
  if (s->n_breaks && !(m.breaks = static_cast<session_break_t*>(calloc(s->n_breaks, sizeof(session_break_t)))))
    return false;
  if (s->open_auction || s->close_auction) {
    m.auctions = static_cast<call_auction_t*>(calloc(2, sizeof(call_auction_t)));
    m.stages = static_cast<session_time_range_t*>(calloc(6, sizeof(session_time_range_t)));
    if (!m.auctions || !m.stages) return false;
  }
  if (s->tz_name && !(m.tz_name = copy_text(s->tz_name))) return false;
  if (s->has_calendar) {
    if (!(m.calendar = c_ex_profile_calendar_alloc(s->n_calendar))) return false;
    if (s->n_calendar) {
      memcpy(m.calendar->dates, s->calendar, s->n_calendar * sizeof(session_date_t));
      // Every copied date is marked NORMINAL, whatever type the caller gave.
      for (size_t i = 0; i < s->n_calendar; ++i) m.calendar->dates[i].session_type = SESSION_TYPE_NORMINAL;
      // desc_ok guaranteed ascending order, so the first and last entries bound the calendar.
      m.calendar->start_date = m.calendar->dates[0];
      m.calendar->end_date = m.calendar->dates[s->n_calendar - 1];
    }
  }
  return true;
}

}  // namespace

void release_model(profile_model& m) {
  free(m.breaks);
  free(m.auctions);
  free(m.stages);
  free(m.tz_name);
  free(m.calendar);
  free(m.trading_days);
  // Built-in records are static and only their parts are freed; run-time records were calloc'd by
  // c_tidewell_profile_new.
  if (m.owns_record) free(m.record);
  // Resetting clears `record`, which marks the slot free for slot_of and c_tidewell_profile_new.
  m = profile_model{};
}

int build_profile(size_t index, exchange_profile_t* record, const tidewell_profile_desc_t* s, uint32_t span_first,
                  uint32_t span_last) {
  if (index >= kSlotCount || !record || !desc_ok(s)) return -1;
  profile_model& m = slot(index);
  m = profile_model{};
  if (!allocate_parts(m, s)) {
    release_model(m);
    return -1;
  }
  memset(record, 0, sizeof(*record));
  // The record was zeroed and the id is shorter than EX_PROFILE_ID_SIZE, so the copied id stays
  // NUL-terminated.
  memcpy(record->profile_id, s->profile_id, strnlen(s->profile_id, EX_PROFILE_ID_SIZE));
  record->session_start_ts = s->session_start;
  record->session_end_ts = s->session_end;
  // Trading length is the session less its breaks. For CN: 19800 - 5400 = 14400 seconds.
  double length = s->session_end - s->session_start;
  for (size_t i = 0; i < s->n_breaks; ++i) {
    session_break_t& b = m.breaks[i];
    b.break_start_ts = s->breaks[i].start;
    b.break_end_ts = s->breaks[i].end;
    b.break_length_seconds = b.break_end_ts - b.break_start_ts;
    // Breaks are chained in ascending order; session_phase_of walks this list until the NULL after
    // the last.
    b.next_break = i + 1 < s->n_breaks ? &m.breaks[i + 1] : nullptr;
    length -= b.break_length_seconds;
  }
  record->session_length_seconds = length;
  record->session_breaks = m.breaks;
  record->tz_name = m.tz_name;
  record->tz_offset_seconds = s->tz_offset_seconds;
  if ((m.has_open = s->open_auction != nullptr)) m.open = *s->open_auction;
  if ((m.has_close = s->close_auction != nullptr)) m.close = *s->close_auction;
  if (m.calendar) {
    m.span_first = span_first ? span_first : c_ex_profile_date_to_ordinal(&m.calendar->start_date);
    m.span_last = span_last ? span_last : c_ex_profile_date_to_ordinal(&m.calendar->end_date);
    // If span_first is 0 or the span is reversed, no table is built and trades() decides by
    // weekday alone. The CN span from 1990-01-01 to 2099-12-31 takes 40177 bytes.
    if (m.span_first && m.span_last >= m.span_first &&
        !(m.trading_days = static_cast<uint8_t*>(calloc(m.span_last - m.span_first + 1, 1)))) {
      release_model(m);
      return -1;
    }
    for (uint64_t i = 0; m.trading_days && i < m.calendar->n_days; ++i) {
      const uint32_t o = c_ex_profile_date_to_ordinal(&m.calendar->dates[i]);
      // Listed dates outside an explicitly given span get no flag.
      if (o >= m.span_first && o <= m.span_last) m.trading_days[o - m.span_first] = 1;
    }
  }
  // The resolvers and slot_of find this slot through `m.record`; session_phase_of answers UNKNOWN
  // while it is NULL.
  m.record = record;
  install_callbacks(index, record);

  // The time records carry elapsed seconds and phases, which need the shape and the
  // callbacks above in place.
  record->session_start = time_record(record, s->session_start);
  record->session_end = time_record(record, s->session_end);
  for (size_t i = 0; i < s->n_breaks; ++i) {
    m.breaks[i].break_start = time_record(record, m.breaks[i].break_start_ts);
    m.breaks[i].break_end = time_record(record, m.breaks[i].break_end_ts);
  }
  if (m.has_open) {
    // The open auction uses stages 0-2 and the close auction stages 3-5. An absent auction's
    // pointer stays NULL from the memset.
    auction_record(record, m.open, &m.auctions[0], &m.stages[0]);
    record->open_call_auction = &m.auctions[0];
  }
  if (m.has_close) {
    auction_record(record, m.close, &m.auctions[1], &m.stages[3]);
    record->close_call_auction = &m.auctions[1];
  }
  return 0;
}

}  // namespace tidewell
