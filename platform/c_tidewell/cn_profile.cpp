// The CN market profile: Shanghai session times, call auctions and the exchange calendar.
#include <stdlib.h>

#include "cn_profile.h"
#include "session_core/calendar.h"

namespace tidewell {
namespace {

// Weekday holidays of the exchange, shipped as data (see scripts/gen_cn_holidays.py).
#include "cn_holidays.inc"

constexpr session_date_t kHolidays[] = {CN_HOLIDAYS};

// The span of the calendar: the exchange opened at the end of 1990, and backtests reach well past
// the shipped holiday years, where weekdays trade. The calendar cache is filled from this, so the
// calendar queries agree with the session-type resolver on every day of it.
constexpr uint16_t kCalendarFirstYear = 1990;
constexpr uint16_t kCalendarLastYear = 2099;
static_assert(kCalendarFirstYear <= CN_HOLIDAY_FIRST_YEAR && CN_HOLIDAY_LAST_YEAR <= kCalendarLastYear,
              "the calendar span must hold every year of the holiday data");
constexpr session_date_t kFirstDay{kCalendarFirstYear, 1, 1, 0};
constexpr session_date_t kLastDay{kCalendarLastYear, 12, 31, 0};

constexpr double hm(int hour, int minute) { return hour * SECONDS_PER_HOUR + minute * SECONDS_PER_MINUTE; }

bool is_holiday(const session_date_t& d) {
  size_t lo = 0, hi = sizeof(kHolidays) / sizeof(kHolidays[0]);
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = c_ex_profile_date_compare(&kHolidays[mid], &d);
    if (c == 0) return true;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

}  // namespace

cn_calendar_days cn_trading_days() {
  const uint32_t first = c_ex_profile_date_to_ordinal(&kFirstDay);
  const uint32_t last = c_ex_profile_date_to_ordinal(&kLastDay);
  cn_calendar_days out{nullptr, 0, first, last};
  auto* days = static_cast<session_date_t*>(calloc(last - first + 1, sizeof(session_date_t)));
  if (!days) return out;
  size_t n = 0;
  for (uint32_t o = first; o <= last; ++o) {
    session_date_t d{};
    c_ex_profile_date_from_ordinal(o, &d);
    if ((o + 6) % 7 >= 5 || is_holiday(d)) continue;  // (o + 6) % 7 is the weekday, Monday 0
    d.session_type = SESSION_TYPE_NORMINAL;
    days[n++] = d;
  }
  out.days = days;
  out.n_days = n;
  return out;
}

tidewell_profile_desc_t cn_desc(const tidewell_break_desc_t* lunch, const tidewell_auction_desc_t* open_auction,
                                const tidewell_auction_desc_t* close_auction, const cn_calendar_days& days) {
  tidewell_profile_desc_t s{};
  s.profile_id = "CN";
  s.session_start = hm(9, 30);
  s.session_end = hm(15, 0);
  s.breaks = lunch;
  s.n_breaks = 1;
  s.tz_offset_seconds = 8 * SECONDS_PER_HOUR;
  s.tz_name = "Asia/Shanghai";
  s.open_auction = open_auction;
  s.close_auction = close_auction;
  s.has_calendar = 1;
  s.calendar = days.days;
  s.n_calendar = days.n_days;
  return s;
}

const tidewell_break_desc_t kCnLunchBreak{hm(11, 30), hm(13, 0)};

// Orders accepted 09:15-09:20, no cancels 09:20-09:25, uncross at 09:25, continuous trading
// from 09:30.
const tidewell_auction_desc_t kCnOpenAuction{hm(9, 15), hm(9, 15), hm(9, 20), hm(9, 20), hm(9, 25),
                                             0.0,       0.0,       hm(9, 25), hm(9, 30)};

// 14:57-15:00: orders accepted, none cancelled, uncross at the close.
const tidewell_auction_desc_t kCnCloseAuction{hm(14, 57), 0.0, 0.0,       hm(14, 57), hm(15, 0),
                                              0.0,        0.0, hm(15, 0), hm(15, 0)};

}  // namespace tidewell
