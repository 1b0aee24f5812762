// Bar rules: class choice by timestamp, span names, vwap and daily-bar day counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/c_quotecore/record_rules/bar_rules.h"

namespace {

TEST(BarRules, DailyByTimestamp) {
  // A timestamp below 100000000 counts as daily, so yyyymmdd dates and small values such as 86400
  // are daily, while epoch seconds and NaN are not.
  EXPECT_TRUE(md_bar_is_daily(99999999.0));
  EXPECT_TRUE(md_bar_is_daily(20240102.0));
  EXPECT_TRUE(md_bar_is_daily(86400.0));
  EXPECT_FALSE(md_bar_is_daily(100000000.0));
  EXPECT_FALSE(md_bar_is_daily(1.7e9));
  EXPECT_FALSE(md_bar_is_daily(NAN));
}

TEST(BarRules, IntradaySpanNames) {
  // Exactly 60 or 3600 gets the plain name, and anything above it gets the -Plus name. Below 60,
  // including 0, negatives and NaN, is Sub-Minute, and infinity is Hourly-Plus.
  const std::pair<double, const char*> cases[] = {
      {3600.5, "Hourly-Plus"}, {3600, "Hourly"},   {61, "Minute-Plus"}, {60, "Minute"},           {59.9, "Sub-Minute"},
      {0, "Sub-Minute"},       {-5, "Sub-Minute"}, {NAN, "Sub-Minute"}, {INFINITY, "Hourly-Plus"}};
  for (auto [span, name] : cases) EXPECT_STREQ(md_bar_type_name(span), name) << span;
}

TEST(BarRules, DailySpanNames) {
  EXPECT_STREQ(md_daily_bar_type_name(1), "Daily");
  EXPECT_STREQ(md_daily_bar_type_name(5), "Daily-Plus");
  EXPECT_STREQ(md_daily_bar_type_name(1.5), "Daily-Plus");
  // Spans below one day, and NaN, have no name.
  for (double bad : {0.0, -2.0, 0.5, double(NAN)}) EXPECT_EQ(md_daily_bar_type_name(bad), nullptr) << bad;
}

TEST(BarRules, Vwap) {
  // 10 / 4 = 2.5; a volume of zero or below, or NaN, gives NaN rather than a division.
  EXPECT_EQ(md_bar_vwap(10, 4), 2.5);
  EXPECT_TRUE(std::isnan(md_bar_vwap(10, 0)));
  EXPECT_TRUE(std::isnan(md_bar_vwap(10, -1)));
  EXPECT_TRUE(std::isnan(md_bar_vwap(10, NAN)));
}

TEST(BarRules, DailyTimestamp) {
  // year * 10000 + month * 100 + day, so 2024-01-02 gives 20240102, and date_of splits 20240219
  // back into its parts.
  EXPECT_EQ(md_daily_bar_timestamp(2024, 1, 2), 20240102.0);
  EXPECT_EQ(md_daily_bar_timestamp(9999, 12, 31), 99991231.0);
  EXPECT_EQ(md_daily_bar_timestamp(1, 1, 1), 10101.0);
  const md_daily_bar_date d = md_daily_bar_date_of(20240219);
  EXPECT_EQ(d.year, 2024u);
  EXPECT_EQ(d.month, 2u);
  EXPECT_EQ(d.day, 19u);
}

TEST(BarRules, DaySpansTruncateOnlyWhenRepresentable) {
  uint64_t days = 99;
  EXPECT_TRUE(md_daily_bar_days(5.0, &days));
  EXPECT_EQ(days, 5u);
  EXPECT_TRUE(md_daily_bar_days(1.9, &days));
  EXPECT_EQ(days, 1u);
  EXPECT_TRUE(md_daily_bar_days(0.0, &days));
  EXPECT_EQ(days, 0u);
  days = 99;
  // This truncates toward zero within [0, 2^64). -0.5 is refused even though it would truncate to
  // 0, and every refusal leaves days at 99.
  for (double bad : {-1.0, -0.5, double(NAN), double(INFINITY), -double(INFINITY), 18446744073709551616.0})
    EXPECT_FALSE(md_daily_bar_days(bad, &days)) << bad;
  EXPECT_EQ(days, 99u);
  // The largest double below 2^64 is accepted.
  EXPECT_TRUE(md_daily_bar_days(std::nextafter(18446744073709551616.0, 0.0), &days));
}

}  // namespace
