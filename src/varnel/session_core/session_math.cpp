#include "session_core/session_math.h"

#include <math.h>
#include <stdlib.h>
#include <time.h>

#include "session_core/calendar.h"

extern "C" {

// The offset comes from the broken-down local time's tm_gmtoff. Converting the local and the
// UTC breakdown back through mktime and subtracting reads the UTC breakdown as local
// standard time, which is an hour off whenever daylight saving time is in force.
double c_ex_profile_local_utc_offset_seconds(void) {
  const time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) return 0.0;
  return static_cast<double>(local.tm_gmtoff);
}

double c_ex_profile_break_adjusted_of(const exchange_profile_t* p, double x) {
  if (!p) return 0.0;
  if (x <= p->session_start_ts) return x - p->session_start_ts;
  if (x >= p->session_end_ts) return x + p->session_length_seconds - p->session_end_ts;
  double skipped = 0.0;
  for (const session_break_t* b = p->session_breaks; b; b = b->next_break) {
    if (x > b->break_end_ts) {
      skipped += b->break_length_seconds;
    } else if (x > b->break_start_ts) {
      skipped += x - b->break_start_ts;
    } else {
      break;
    }
  }
  return x - skipped - p->session_start_ts;
}

int c_ex_profile_time_fields(double x, session_time_t* out) {
  // The range test also refuses NaN, so the integer conversions below are always defined.
  if (!out || !(x >= 0.0 && x < SECONDS_PER_DAY)) return -1;
  // Hour, minute and second are the whole seconds split by 3600 and 60, done in integers: this
  // runs for every time stamped, and integer division by a constant is much cheaper than a
  // division of doubles.
  const unsigned seconds = static_cast<unsigned>(x);  // x >= 0: truncation is the floor
  const double whole = seconds;
  out->hour = static_cast<uint8_t>(seconds / 3600u);
  out->minute = static_cast<uint8_t>(seconds / 60u % 60u);
  out->second = static_cast<uint8_t>(seconds % 60u);
  out->nanosecond = static_cast<uint32_t>((x - whole) * NANOS_PER_SECOND);
  return 0;
}

int c_ex_profile_split_local(double local, uint32_t* ordinal, double* seconds_of_day) {
  if (!ordinal || !seconds_of_day || !isfinite(local)) return -1;
  double day = floor(local / SECONDS_PER_DAY);
  // Reject far-away values before any arithmetic that could lose the day.
  if (!(day >= -double(UNIX_EPOCH_ORDINAL) - 1 && day <= double(EX_PROFILE_MAX_ORDINAL))) return -1;
  double t = local - day * SECONDS_PER_DAY;
  // The quotient may round across a day boundary; move the day so t stays within it.
  if (t < 0.0) {
    t += SECONDS_PER_DAY;
    day -= 1.0;
  } else if (t >= SECONDS_PER_DAY) {
    t -= SECONDS_PER_DAY;
    day += 1.0;
  }
  // A remainder a hair below zero rounds to exactly one day when a day is added back:
  // it is the last representable instant of the previous day.
  if (t >= SECONDS_PER_DAY) t = nextafter(SECONDS_PER_DAY, 0.0);
  const double ord = day + UNIX_EPOCH_ORDINAL;
  if (!(ord >= 1.0 && ord <= double(EX_PROFILE_MAX_ORDINAL))) return -1;
  *ordinal = static_cast<uint32_t>(ord);
  *seconds_of_day = t;
  return 0;
}

int64_t c_ex_profile_calendar_bisect(const session_date_t* date, const session_date_range_t* calendar) {
  if (!date || !calendar || calendar->n_days == 0) return -1;
  if (c_ex_profile_date_compare(date, &calendar->start_date) < 0) return 0;
  if (c_ex_profile_date_compare(date, &calendar->end_date) > 0) return static_cast<int64_t>(calendar->n_days - 1);
  uint64_t lo = 0;
  uint64_t hi = calendar->n_days;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (c_ex_profile_date_compare(&calendar->dates[mid], date) > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return static_cast<int64_t>(lo) - 1;
}

session_date_range_t* c_ex_profile_calendar_alloc(uint64_t n_days) {
  const uint64_t header = sizeof(session_date_range_t);
  if (n_days > (SIZE_MAX - header) / sizeof(session_date_t)) return nullptr;
  auto* range = static_cast<session_date_range_t*>(calloc(1, header + n_days * sizeof(session_date_t)));
  if (range) range->n_days = n_days;
  return range;
}

}  // extern "C"
