// Gregorian arithmetic on session dates: the boundary cases of each routine.
#include "fixtures.h"

using ep_test::D;
using ep_test::str;

namespace {

// Failing calls must leave this record unchanged byte for byte. Its session type also shows which
// fields a successful call writes.
const session_date_t kSentinel = D(1111, 11, 11, 77);

// Years divisible by 4 are leap years, except centuries not divisible by 400: 1900 is not, 2000
// is. 0 and 10000 are divisible by 400 yet not leap, so years outside 1..9999 are refused.
TEST(Calendar, LeapYears) {
  const struct {
    int year;
    bool leap;
  } cases[] = {
      {1900, false}, {2000, true}, {2024, true}, {2023, false},  {4, true},
      {1, false},    {0, false},   {9996, true}, {10000, false}, {65535, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c_ex_profile_is_leap_year(static_cast<uint16_t>(c.year)), c.leap) << c.year;
}

// Returns 0 for a month outside 1..12 or a year outside 1..9999. February follows the leap rule:
// 29 in 2024 and 2000, 28 in 2023 and 1900.
TEST(Calendar, DaysInMonth) {
  const struct {
    int year, month, days;
  } cases[] = {
      {2024, 2, 29},  {2023, 2, 28}, {1900, 2, 28}, {2000, 2, 29}, {2024, 1, 31}, {2024, 4, 30},
      {2024, 12, 31}, {2024, 13, 0}, {2024, 0, 0},  {0, 1, 0},     {10000, 1, 0}, {9999, 12, 31},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c_ex_profile_days_in_month(static_cast<uint16_t>(c.year), static_cast<uint8_t>(c.month)), c.days)
        << c.year << "-" << c.month;
}

// Checks year, month and day against their bounds and the month length. A null record is invalid.
TEST(Calendar, Validity) {
  EXPECT_FALSE(c_ex_profile_date_is_valid(nullptr));
  const struct {
    session_date_t d;
    bool valid;
  } cases[] = {
      {D(2024, 2, 29), true}, {D(2023, 2, 29), false}, {D(2024, 1, 0), false},
      {D(2024, 0, 1), false}, {D(0, 1, 1), false},     {D(9999, 12, 31), true},
      {D(1, 1, 1), true},     {D(2024, 4, 31), false}, {D(2024, 1, 1, -5), true},  // the session type takes no part
  };
  for (const auto& c : cases) EXPECT_EQ(c_ex_profile_date_is_valid(&c.d), c.valid) << str(c.d);
}

// Ordinal 1 is 0001-01-01, and invalid or null input gives 0, which no valid date has. Worked
// example: 0400-12-31 is 146097, the length of one 400-year cycle (303 × 365 + 97 × 366).
TEST(Calendar, DateToOrdinal) {
  EXPECT_EQ(c_ex_profile_date_to_ordinal(nullptr), 0u);
  const struct {
    session_date_t d;
    uint32_t ordinal;
  } cases[] = {
      {D(1, 1, 1), 1},
      {D(1970, 1, 1), UNIX_EPOCH_ORDINAL},
      {D(9999, 12, 31), EX_PROFILE_MAX_ORDINAL},
      {D(2023, 2, 29), 0},
      {D(2024, 0, 1), 0},
      {D(2024, 3, 1), 738946},
      {D(400, 12, 31), 146097},
      {D(2000, 12, 31), 730485},
  };
  for (const auto& c : cases) EXPECT_EQ(c_ex_profile_date_to_ordinal(&c.d), c.ordinal) << str(c.d);
}

// 1461 is 4 × 365 + 1, which lands on 0004-12-31 because year 4 is a leap year. On success the
// session type 9 is left as it was, since only the date fields are written.
TEST(Calendar, DateFromOrdinal) {
  const struct {
    uint32_t ordinal;
    session_date_t d;
  } cases[] = {
      {1, D(1, 1, 1)},          {EX_PROFILE_MAX_ORDINAL, D(9999, 12, 31)},
      {146097, D(400, 12, 31)}, {730485, D(2000, 12, 31)},
      {1461, D(4, 12, 31)},     {UNIX_EPOCH_ORDINAL, D(1970, 1, 1)},
      {738945, D(2024, 2, 29)},
  };
  for (const auto& c : cases) {
    session_date_t out = D(0, 0, 0, 9);
    ASSERT_EQ(c_ex_profile_date_from_ordinal(c.ordinal, &out), 0) << c.ordinal;
    EXPECT_TRUE(ep_test::same_day(out, c.d)) << c.ordinal << " gave " << str(out);
    EXPECT_EQ(out.session_type, 9) << "only year, month and day are written";
  }
  // Ordinal 0 and anything past EX_PROFILE_MAX_ORDINAL are refused, and the output is left
  // untouched.
  for (uint32_t bad : std::initializer_list<uint32_t>{0u, EX_PROFILE_MAX_ORDINAL + 1, UINT32_MAX}) {
    session_date_t out = kSentinel;
    EXPECT_EQ(c_ex_profile_date_from_ordinal(bad, &out), -1) << bad;
    EXPECT_EQ(memcmp(&out, &kSentinel, sizeof out), 0);
  }
  EXPECT_EQ(c_ex_profile_date_from_ordinal(1, nullptr), -1);
}

// The day of the year counts from 0. Day 59 comes after January's 31 and February's 28 days, so it
// is Feb 29 in 2024 and Mar 1 in 2023. Day 365 exists only in a leap year.
TEST(Calendar, DateFromYearDay) {
  const struct {
    int year;
    uint32_t doy;
    int rc;
    session_date_t d;
  } cases[] = {
      {2023, 365, -1, {}},
      {2024, 365, 0, D(2024, 12, 31)},
      {2024, 59, 0, D(2024, 2, 29)},
      {2023, 59, 0, D(2023, 3, 1)},
      {2024, 0, 0, D(2024, 1, 1)},
      {0, 0, -1, {}},
      {10000, 0, -1, {}},
      {2024, 366, -1, {}},
      {2024, UINT32_MAX, -1, {}},
  };
  for (const auto& c : cases) {
    session_date_t out = kSentinel;
    EXPECT_EQ(c_ex_profile_date_from_year_day(static_cast<uint16_t>(c.year), c.doy, &out), c.rc)
        << c.year << "+" << c.doy;
    if (c.rc == 0) {
      EXPECT_TRUE(ep_test::same_day(out, c.d)) << str(out);
      EXPECT_EQ(out.session_type, kSentinel.session_type);
    } else {
      EXPECT_EQ(memcmp(&out, &kSentinel, sizeof out), 0);
    }
  }
  EXPECT_EQ(c_ex_profile_date_from_year_day(2024, 0, nullptr), -1);
}

// The next day keeps the input's session type, the month and year roll over, and 9999-12-31 has no
// successor. Input and output may be the same record.
TEST(Calendar, NextDay) {
  const struct {
    session_date_t in;
    int rc;
    session_date_t out;
  } cases[] = {
      {D(2024, 2, 28, 4), 0, D(2024, 2, 29, 4)},
      {D(2023, 2, 28, 1), 0, D(2023, 3, 1, 1)},
      {D(2023, 12, 31, 2), 0, D(2024, 1, 1, 2)},
      {D(9999, 12, 31, 1), -1, {}},
      {D(2023, 2, 29), -1, {}},
  };
  for (const auto& c : cases) {
    session_date_t out = kSentinel;
    EXPECT_EQ(c_ex_profile_next_day(&c.in, &out), c.rc) << str(c.in);
    const session_date_t want = c.rc == 0 ? c.out : kSentinel;
    EXPECT_EQ(memcmp(&out, &want, sizeof out), 0) << str(c.in) << " gave " << str(out);
  }
  session_date_t d = D(2024, 1, 31, 3);
  EXPECT_EQ(c_ex_profile_next_day(&d, &d), 0);  // in place
  EXPECT_EQ(str(d), str(D(2024, 2, 1, 3)));
  EXPECT_EQ(c_ex_profile_next_day(nullptr, &d), -1);
  EXPECT_EQ(c_ex_profile_next_day(&d, nullptr), -1);
}

// Shifts carry the input's session type for 0 or 1 day and keep the output's for longer ones.
struct shift_case {
  bool after;
  session_date_t in;
  // Counts are 64-bit, so huge values such as 2^63 must be refused rather than wrapped around.
  uint64_t days;
  int rc;
  session_date_t out;  // with the expected session type
};

// Worked examples: 2024 has 366 days, so 2024-01-01 + 365 is 2024-12-31 and + 366 is 2025-01-01.
// 0001-01-01 + (MAX_ORDINAL − 1) reaches exactly 9999-12-31, one more day fails, and 0001-01-05
// can step back at most 4 days.
TEST(Calendar, Shifts) {
  const int16_t keep = kSentinel.session_type;
  const shift_case cases[] = {
      {true, D(9999, 12, 30, 1), 2, -1, {}},
      {true, D(2024, 1, 1, 1), 365, 0, D(2024, 12, 31, keep)},  // stays in the year
      {true, D(2024, 1, 1, 1), 366, 0, D(2025, 1, 1, keep)},    // through the ordinal
      {true, D(2024, 1, 1, 1), uint64_t(1) << 63, -1, {}},
      {true, D(2024, 1, 1, 1), UINT64_MAX, -1, {}},
      {true, D(2024, 1, 1, 1), UINT32_MAX, -1, {}},
      {true, D(2024, 5, 6, 2), 0, 0, D(2024, 5, 6, 2)},
      {true, D(2024, 5, 6, 2), 1, 0, D(2024, 5, 7, 2)},
      {true, D(2024, 5, 6, 2), 2, 0, D(2024, 5, 8, keep)},
      {true, D(1, 1, 1, 1), EX_PROFILE_MAX_ORDINAL - 1, 0, D(9999, 12, 31, keep)},
      {true, D(1, 1, 1, 1), EX_PROFILE_MAX_ORDINAL, -1, {}},
      {true, D(2023, 12, 31, 1), 1, 0, D(2024, 1, 1, 1)},
      {true, D(2023, 2, 29, 1), 0, -1, {}},
      {false, D(2024, 3, 1, 4), 1, 0, D(2024, 2, 29, 4)},
      {false, D(2024, 1, 1, 4), 1, 0, D(2023, 12, 31, 4)},
      {false, D(2023, 3, 1, 4), 1, 0, D(2023, 2, 28, 4)},
      {false, D(1, 1, 1, 4), 1, -1, {}},
      {false, D(1, 1, 5, 4), 4, 0, D(1, 1, 1, keep)},
      {false, D(1, 1, 1, 4), 2, -1, {}},
      {false, D(1, 1, 5, 4), 5, -1, {}},
      {false, D(2024, 12, 31, 4), 365, 0, D(2024, 1, 1, keep)},  // stays in the year
      {false, D(2024, 12, 31, 4), 366, 0, D(2023, 12, 31, keep)},
      {false, D(9999, 12, 31, 4), EX_PROFILE_MAX_ORDINAL - 1, 0, D(1, 1, 1, keep)},
      {false, D(2024, 5, 6, 2), 0, 0, D(2024, 5, 6, 2)},
      {false, D(2024, 5, 6, 2), UINT64_MAX, -1, {}},
      {false, D(2024, 13, 6, 2), 3, -1, {}},
  };
  for (const auto& c : cases) {
    // Starting from the sentinel lets a failed shift be checked for leaving the whole record
    // untouched.
    session_date_t out = kSentinel;
    const int rc =
        c.after ? c_ex_profile_days_after(&c.in, c.days, &out) : c_ex_profile_days_before(&c.in, c.days, &out);
    const std::string what = std::string(c.after ? "after " : "before ") + str(c.in) + " by " + std::to_string(c.days);
    EXPECT_EQ(rc, c.rc) << what;
    const session_date_t want = c.rc == 0 ? c.out : kSentinel;
    EXPECT_EQ(memcmp(&out, &want, sizeof out), 0) << what << " gave " << str(out);
  }
}

TEST(Calendar, ShiftsInPlaceAndMissingRecords) {
  session_date_t d = D(2024, 2, 27, 1);
  // 2024-02-27 + 3 passes Feb 28 and Feb 29 and reaches 2024-03-01. Going back 400 days from
  // there: 366 days lead to 2023-03-01, and 34 more lead to 2023-01-26.
  ASSERT_EQ(c_ex_profile_days_after(&d, 3, &d), 0);
  EXPECT_TRUE(ep_test::same_day(d, D(2024, 3, 1)));
  ASSERT_EQ(c_ex_profile_days_before(&d, 400, &d), 0);
  EXPECT_TRUE(ep_test::same_day(d, D(2023, 1, 26)));
  EXPECT_EQ(c_ex_profile_days_after(nullptr, 1, &d), -1);
  EXPECT_EQ(c_ex_profile_days_after(&d, 1, nullptr), -1);
  EXPECT_EQ(c_ex_profile_days_before(nullptr, 1, &d), -1);
  EXPECT_EQ(c_ex_profile_days_before(&d, 1, nullptr), -1);
}

// Only year, month and day are compared, in that order, so 2024-12 sorts before 2025-01 and the
// session type is ignored.
TEST(Calendar, DateOrderIgnoresSessionType) {
  const session_date_t a = D(2024, 1, 2, 0), b = D(2024, 1, 2, 16), c = D(2024, 2, 1), e = D(2025, 1, 1);
  EXPECT_EQ(c_ex_profile_date_compare(&a, &b), 0);
  EXPECT_LT(c_ex_profile_date_compare(&a, &c), 0);
  EXPECT_GT(c_ex_profile_date_compare(&e, &c), 0);
  const session_date_t m = D(2024, 12, 1);
  EXPECT_LT(c_ex_profile_date_compare(&m, &e), 0) << "year decides before month";
}

}  // namespace
