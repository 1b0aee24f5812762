/*
 * Plain arithmetic and comparisons with no shared state, so each rule can be called alone and in
 * any order; the bar module decides daily against intraday with md_bar_is_daily before choosing
 * which naming function applies.
 */
#include "base/c_quotecore/record_rules/bar_rules.h"

#include <cmath>

extern "C" {

bool md_bar_is_daily(double timestamp) { return timestamp < MD_DAILY_BAR_TIMESTAMP_LIMIT; }

const char* md_bar_type_name(double s) {
  // Tested from the longest span down, so 5400 gives "Hourly-Plus", 120 "Minute-Plus" and 30
  // "Sub-Minute"; NaN fails every comparison and reaches the last line.
  if (s > 3600.0) return "Hourly-Plus";
  if (s == 3600.0) return "Hourly";
  if (s > 60.0) return "Minute-Plus";
  if (s == 60.0) return "Minute";
  return "Sub-Minute";
}

const char* md_daily_bar_type_name(double d) {
  if (d == 1.0) return "Daily";
  if (d > 1.0) return "Daily-Plus";
  return nullptr;
}

double md_bar_vwap(double notional, double volume) { return volume > 0.0 ? notional / volume : NAN; }

double md_daily_bar_timestamp(int year, int month, int day) {
  return static_cast<double>(year * 10000 + month * 100 + day);
}

md_daily_bar_date md_daily_bar_date_of(uint64_t number) {
  // Example: 10203 splits as 10203 / 10000 = 1, then 203 / 100 = 2, then 3.
  return {number / 10000, static_cast<uint32_t>(number % 10000 / 100), static_cast<uint32_t>(number % 100)};
}

bool md_daily_bar_days(double span, uint64_t* days) {
  // 2^64 as a double; every double below it truncates into uint64_t.
  constexpr double kLimit = 18446744073709551616.0;
  // Written as negated comparisons so that NaN, for which both comparisons are false, is refused
  // along with negatives, infinities and values of 2^64 or more.
  if (!(span >= 0.0) || !(span < kLimit)) return false;
  *days = static_cast<uint64_t>(span);
  return true;
}

}  // extern "C"
