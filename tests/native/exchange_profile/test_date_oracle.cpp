// The date arithmetic against Python's datetime.date over every day of years 1 to 9999. The
// oracle file is written by gen_date_oracle.py (a ctest fixture) and named by the environment
// variable VARNEL_DATE_ORACLE.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "session_core/calendar.h"

namespace {

// Index 0 is unused so that oracle[o] is the date of ordinal o.
std::vector<session_date_t> load_oracle() {
  // Each failure path returns this vector empty, so every test's ASSERT_FALSE(days.empty()) stops
  // that test instead of indexing into nothing.
  std::vector<session_date_t> days;
  const char* path = getenv("VARNEL_DATE_ORACLE");
  if (!path) {
    ADD_FAILURE() << "VARNEL_DATE_ORACLE is not set; run this test through ctest";
    return days;
  }
  FILE* f = fopen(path, "rb");
  if (!f) {
    ADD_FAILURE() << "cannot open " << path;
    return days;
  }
  // The buffer is one byte larger than the expected file, so a file with extra bytes reads more
  // than 4 * EX_PROFILE_MAX_ORDINAL bytes and fails the size check instead of being cut short
  // without notice.
  std::vector<unsigned char> raw(4 * size_t(EX_PROFILE_MAX_ORDINAL) + 1);
  const size_t n = fread(raw.data(), 1, raw.size(), f);
  fclose(f);
  if (n != 4 * size_t(EX_PROFILE_MAX_ORDINAL)) {
    ADD_FAILURE() << path << " holds " << n << " bytes, expected one record per day";
    return days;
  }
  days.resize(EX_PROFILE_MAX_ORDINAL + 1);
  for (size_t o = 1; o <= EX_PROFILE_MAX_ORDINAL; ++o) {
    // Record o - 1 describes ordinal o: bytes 0 and 1 are the year, low byte first, then the
    // month, then the day. For example, bytes E8 07 02 0C give 232 + 7 * 256 = 2024, month 2, day
    // 12. The fourth field is set to 0.
    const unsigned char* r = &raw[4 * (o - 1)];
    days[o] = session_date_t{static_cast<uint16_t>(r[0] | (r[1] << 8)), r[2], r[3], 0};
  }
  return days;
}

const std::vector<session_date_t>& oracle() {
  // The function-local static reads the file once for all tests. A failed load stays empty for the
  // rest of the run.
  static const std::vector<session_date_t> days = load_oracle();
  return days;
}

// Only year, month and day are compared. The fourth field is ignored because the oracle always
// sets it to 0.
bool same(const session_date_t& a, const session_date_t& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

// Stops a test after this many mismatches so a systematic fault does not flood the output.
constexpr int kMaxReports = 20;

TEST(DateOracle, OrdinalsBothWays) {
  const auto& days = oracle();
  ASSERT_FALSE(days.empty());
  int bad = 0;
  // The loop stops once kMaxReports mismatches have been counted. One date can count up to three.
  for (uint32_t o = 1; o <= EX_PROFILE_MAX_ORDINAL && bad < kMaxReports; ++o) {
    const session_date_t& d = days[o];
    if (!c_ex_profile_date_is_valid(&d)) {
      ++bad;
      ADD_FAILURE() << "valid date refused at ordinal " << o;
    }
    if (c_ex_profile_date_to_ordinal(&d) != o) {
      ++bad;
      ADD_FAILURE() << "to ordinal of " << d.year << "-" << int(d.month) << "-" << int(d.day) << " is "
                    << c_ex_profile_date_to_ordinal(&d) << ", expected " << o;
    }
    // back starts zeroed, so a failing conversion prints 0-0-0 rather than leftover values.
    session_date_t back{};
    if (c_ex_profile_date_from_ordinal(o, &back) != 0 || !same(back, d)) {
      ++bad;
      ADD_FAILURE() << "from ordinal " << o << " gives " << back.year << "-" << int(back.month) << "-" << int(back.day);
    }
  }
}

TEST(DateOracle, YearsMonthsAndDaysOfYear) {
  const auto& days = oracle();
  ASSERT_FALSE(days.empty());
  int bad = 0;
  // year_first is the ordinal of January 1 of the current year, so o - year_first is the
  // zero-based day of the year. January 1 is day 0.
  uint32_t year_first = 1;
  for (uint32_t o = 1; o <= EX_PROFILE_MAX_ORDINAL && bad < kMaxReports; ++o) {
    const session_date_t& d = days[o];
    if (d.month == 1 && d.day == 1) year_first = o;
    session_date_t out{};
    if (c_ex_profile_date_from_year_day(d.year, o - year_first, &out) != 0 || !same(out, d)) {
      ++bad;
      ADD_FAILURE() << "year " << d.year << " day " << o - year_first;
    }
    // The last day of a month is found by the next record's month changing. The bound check keeps
    // the last ordinal from reading days[EX_PROFILE_MAX_ORDINAL + 1], which is past the vector's
    // end.
    const bool last_of_month = o == EX_PROFILE_MAX_ORDINAL || days[o + 1].month != d.month;
    if (last_of_month && c_ex_profile_days_in_month(d.year, d.month) != d.day) {
      ++bad;
      ADD_FAILURE() << "days in " << d.year << "-" << int(d.month);
    }
    if (d.month == 12 && d.day == 31) {
      // On December 31, length is the year's day count, 365 or 366. Being zero-based, day length
      // is one past the last valid day, so it must be refused with -1.
      const uint32_t length = o - year_first + 1;
      if (c_ex_profile_is_leap_year(d.year) != (length == 366)) {
        ++bad;
        ADD_FAILURE() << "leap year " << d.year;
      }
      if (c_ex_profile_date_from_year_day(d.year, length, &out) != -1) {
        ++bad;
        ADD_FAILURE() << "day " << length << " of " << d.year << " accepted";
      }
    }
  }
}

// Every shift of every day, by counts that exercise both the in-year and the ordinal paths,
// against the oracle's date at o + k (or failure past either end).
TEST(DateOracle, ShiftsByDays) {
  const auto& days = oracle();
  ASSERT_FALSE(days.empty());
  const uint64_t counts[] = {0, 1, 2, 7, 31, 59, 365, 366, 1461, 36524, 36525, 146097, 1000000, 3652058, 3652059};
  int bad = 0;
  for (uint32_t o = 1; o <= EX_PROFILE_MAX_ORDINAL && bad < kMaxReports; ++o) {
    const session_date_t& d = days[o];
    session_date_t out{};
    const bool has_next = o < EX_PROFILE_MAX_ORDINAL;
    const int rc_next = c_ex_profile_next_day(&d, &out);
    if (rc_next != (has_next ? 0 : -1) || (has_next && !same(out, days[o + 1]))) {
      ++bad;
      ADD_FAILURE() << "next day of ordinal " << o;
    }
    for (uint64_t k : counts) {
      // o is promoted to uint64_t here, so o + k cannot wrap even for the largest counts.
      const bool after_ok = o + k <= EX_PROFILE_MAX_ORDINAL;
      // out is reset before each call so that a result left over from the previous k cannot
      // satisfy same().
      out = session_date_t{};
      const int rc_after = c_ex_profile_days_after(&d, k, &out);
      if (rc_after != (after_ok ? 0 : -1) || (after_ok && !same(out, days[o + k]))) {
        ++bad;
        ADD_FAILURE() << "ordinal " << o << " after " << k << " days";
      }
      // Ordinal o - k must be at least 1. For example, o = 5 and k = 5 would give ordinal 0, which
      // has no date, so -1 is expected.
      const bool before_ok = k < o;
      out = session_date_t{};
      const int rc_before = c_ex_profile_days_before(&d, k, &out);
      if (rc_before != (before_ok ? 0 : -1) || (before_ok && !same(out, days[o - k]))) {
        ++bad;
        ADD_FAILURE() << "ordinal " << o << " before " << k << " days";
      }
    }
  }
}

}  // namespace
