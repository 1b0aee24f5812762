#include "session_core/calendar.h"

// Day numbers (ordinals) count days of the proleptic Gregorian calendar from 0001-01-01, which
// is day 1, as Python's date.toordinal does. Going forward, a date's ordinal is the days of the
// whole years before it (365 each, plus one for every leap year: every fourth year, except
// centuries, except every fourth century) plus its day of the year. Going back, the calendar
// repeats exactly every 400 years, so the ordinal is taken apart in the sizes of its cycles:
// whole 400-year cycles, then centuries, then 4-year groups, then years. Where the last piece of
// a size is one day longer than the others (the fourth century of a cycle ends in a leap year,
// the fourth year of a group is one), a quotient of 4 means that piece's last day and is held
// at 3; the last 4-year group of a century is a day shorter, so its quotient never overshoots.

namespace {

// Days before each month of a common year; index 12 is the whole year.
constexpr uint16_t kDaysBeforeMonth[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr uint8_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr uint32_t kDaysPer400Years = 146097;
constexpr uint32_t kDaysPer100Years = 36524;
constexpr uint32_t kDaysPer4Years = 1461;

// Days from 0001-01-01 to the first day of `year` (valid years, and the year after the last).
constexpr uint32_t days_before_year(uint32_t year) {
  const uint32_t y1 = year - 1;
  return 365 * y1 + y1 / 4 - y1 / 100 + y1 / 400;
}

constexpr bool month_tables_agree() {
  for (int m = 0; m < 12; ++m)
    if (kDaysBeforeMonth[m + 1] != kDaysBeforeMonth[m] + kDaysInMonth[m]) return false;
  return true;
}

// The tables and cycle lengths above are what the conversions both ways rest on; a slip in any
// of them would shift dates silently, so they are checked against each other here.
static_assert(month_tables_agree() && kDaysBeforeMonth[12] == 365, "month tables disagree");
static_assert(kDaysPer4Years == 4 * 365 + 1, "a 4-year group has one leap day");
static_assert(kDaysPer100Years == 25 * kDaysPer4Years - 1, "a century lacks the leap day of its last year");
static_assert(kDaysPer400Years == 4 * kDaysPer100Years + 1, "the 400th year is a leap year");
static_assert(days_before_year(401) == kDaysPer400Years, "the year count agrees with the cycle");
static_assert(days_before_year(1970) + 1 == UNIX_EPOCH_ORDINAL, "1970-01-01 is the Unix epoch's day");
static_assert(days_before_year(EX_PROFILE_MAX_YEAR + 1) == EX_PROFILE_MAX_ORDINAL, "last day of the last year");
static_assert(EX_PROFILE_MIN_YEAR == 1 && days_before_year(EX_PROFILE_MIN_YEAR) == 0, "day 1 is 0001-01-01");

bool year_in_range(uint32_t year) { return year >= EX_PROFILE_MIN_YEAR && year <= EX_PROFILE_MAX_YEAR; }

uint32_t year_length(uint16_t year) { return c_ex_profile_is_leap_year(year) ? 366 : 365; }

// Day of year (zero-based) of a valid date.
uint32_t day_of_year(const session_date_t* d) {
  uint32_t n = kDaysBeforeMonth[d->month - 1] + d->day - 1;
  if (d->month > 2 && c_ex_profile_is_leap_year(d->year)) ++n;
  return n;
}

// Writes year, month and day of a day of year already known to lie inside the year.
void store_year_day(uint16_t year, uint32_t doy, session_date_t* out) {
  const uint32_t leap = c_ex_profile_is_leap_year(year) ? 1 : 0;
  uint8_t month = 1;
  while (month < 12) {
    const uint32_t end = kDaysBeforeMonth[month] + (month >= 2 ? leap : 0);
    if (doy < end) break;
    ++month;
  }
  const uint32_t before = kDaysBeforeMonth[month - 1] + (month > 2 ? leap : 0);
  out->year = year;
  out->month = month;
  out->day = static_cast<uint8_t>(doy - before + 1);
}

}  // namespace

extern "C" {

bool c_ex_profile_is_leap_year(uint16_t year) {
  if (!year_in_range(year)) return false;
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

uint8_t c_ex_profile_days_in_month(uint16_t year, uint8_t month) {
  if (!year_in_range(year) || month < 1 || month > 12) return 0;
  if (month == 2 && c_ex_profile_is_leap_year(year)) return 29;
  return kDaysInMonth[month - 1];
}

bool c_ex_profile_date_is_valid(const session_date_t* date) {
  if (!date) return false;
  const uint8_t n = c_ex_profile_days_in_month(date->year, date->month);
  return n != 0 && date->day >= 1 && date->day <= n;
}

uint32_t c_ex_profile_date_to_ordinal(const session_date_t* date) {
  if (!c_ex_profile_date_is_valid(date)) return 0;
  return days_before_year(date->year) + day_of_year(date) + 1;
}

int c_ex_profile_date_from_ordinal(uint32_t ordinal, session_date_t* out) {
  if (!out || ordinal < 1 || ordinal > EX_PROFILE_MAX_ORDINAL) return -1;
  uint32_t n = ordinal - 1;
  const uint32_t q400 = n / kDaysPer400Years;
  n %= kDaysPer400Years;
  uint32_t q100 = n / kDaysPer100Years;
  if (q100 == 4) q100 = 3;  // last day of a 400-year cycle
  n -= q100 * kDaysPer100Years;
  const uint32_t q4 = n / kDaysPer4Years;
  n -= q4 * kDaysPer4Years;
  uint32_t q1 = n / 365;
  if (q1 == 4) q1 = 3;  // last day of a leap year
  n -= q1 * 365;
  const uint32_t year = 400 * q400 + 100 * q100 + 4 * q4 + q1 + 1;
  store_year_day(static_cast<uint16_t>(year), n, out);
  return 0;
}

int c_ex_profile_date_from_year_day(uint16_t year, uint32_t day_of_year_, session_date_t* out) {
  if (!out || !year_in_range(year) || day_of_year_ >= year_length(year)) return -1;
  store_year_day(year, day_of_year_, out);
  return 0;
}

int c_ex_profile_next_day(const session_date_t* date, session_date_t* out) {
  if (!out || !c_ex_profile_date_is_valid(date)) return -1;
  session_date_t r = *date;
  if (r.day < c_ex_profile_days_in_month(r.year, r.month)) {
    ++r.day;
  } else if (r.month < 12) {
    ++r.month;
    r.day = 1;
  } else if (r.year < EX_PROFILE_MAX_YEAR) {
    ++r.year;
    r.month = 1;
    r.day = 1;
  } else {
    return -1;
  }
  *out = r;
  return 0;
}

static int previous_day(const session_date_t* date, session_date_t* out) {
  session_date_t r = *date;
  if (r.day > 1) {
    --r.day;
  } else if (r.month > 1) {
    --r.month;
    r.day = c_ex_profile_days_in_month(r.year, r.month);
  } else if (r.year > EX_PROFILE_MIN_YEAR) {
    --r.year;
    r.month = 12;
    r.day = 31;
  } else {
    return -1;
  }
  *out = r;
  return 0;
}

int c_ex_profile_days_after(const session_date_t* date, uint64_t days, session_date_t* out) {
  if (!out || !c_ex_profile_date_is_valid(date)) return -1;
  if (days == 0) {
    *out = *date;
    return 0;
  }
  if (days == 1) return c_ex_profile_next_day(date, out);
  const uint32_t doy = day_of_year(date);
  if (days <= year_length(date->year) - doy - 1) {
    store_year_day(date->year, static_cast<uint32_t>(doy + days), out);
    return 0;
  }
  const uint32_t ordinal = days_before_year(date->year) + doy + 1;
  if (days > UINT32_MAX - ordinal) return -1;
  return c_ex_profile_date_from_ordinal(static_cast<uint32_t>(ordinal + days), out);
}

int c_ex_profile_days_before(const session_date_t* date, uint64_t days, session_date_t* out) {
  if (!out || !c_ex_profile_date_is_valid(date)) return -1;
  if (days == 0) {
    *out = *date;
    return 0;
  }
  if (days == 1) return previous_day(date, out);
  const uint32_t doy = day_of_year(date);
  if (days <= doy) {
    store_year_day(date->year, static_cast<uint32_t>(doy - days), out);
    return 0;
  }
  const uint32_t ordinal = days_before_year(date->year) + doy + 1;
  if (days > ordinal - 1) return -1;
  return c_ex_profile_date_from_ordinal(static_cast<uint32_t>(ordinal - days), out);
}

int c_ex_profile_date_compare(const session_date_t* a, const session_date_t* b) {
  if (a->year != b->year) return a->year < b->year ? -1 : 1;
  if (a->month != b->month) return a->month < b->month ? -1 : 1;
  if (a->day != b->day) return a->day < b->day ? -1 : 1;
  return 0;
}

}  // extern "C"
