// Rules of the bar records (type 40): which class a record comes back as, how a span is named,
// the volume-weighted price and the daily-bar date numbers.
//
// No interpreter here: plain native code, unit-tested directly.
#pragma once

#include <cstdint>

#include "base/c_quotecore/core/md_records.h"

// Header timestamps below this are YYYYMMDD market dates of daily bars; Unix seconds of intraday
// bars fall below it only before March 1973.
inline constexpr double MD_DAILY_BAR_TIMESTAMP_LIMIT = 100000000.0;

extern "C" {

// True when a bar record's timestamp reads as a market date (NaN reads as Unix seconds).
bool md_bar_is_daily(double timestamp);

// Name of an intraday span in seconds: "Hourly-Plus", "Hourly", "Minute-Plus", "Minute" or
// "Sub-Minute" (the last also for zero, negative and NaN spans).
const char* md_bar_type_name(double span_seconds);

// Name of a daily span in days: "Daily" for 1, "Daily-Plus" above 1, null for anything else
// (below 1 or NaN), which the caller refuses.
const char* md_daily_bar_type_name(double span_days);

// notional / volume when volume is above 0, else NaN.
double md_bar_vwap(double notional, double volume);

// The market-date number YYYYMMDD.
double md_daily_bar_timestamp(int year, int month, int day);

// The parts of a market-date number (its fraction already dropped), unchecked: n / 10000, then
// the month and the day digits.
struct md_daily_bar_date {
  uint64_t year;
  uint32_t month, day;
};
md_daily_bar_date md_daily_bar_date_of(uint64_t number);

// The span of a daily bar as a whole number of days, truncated toward zero. False for spans that
// have no such value (NaN, infinities, negative values and values of 2^64 or more).
bool md_daily_bar_days(double span_days, uint64_t* days);

}  // extern "C"
