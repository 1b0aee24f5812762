// Session math that takes everything through its arguments: time fields, the day split,
// the calendar search, calendar blocks and the machine's UTC offset.
#include <cfloat>

#include "session_core/session_math.h"
#include "fixtures.h"

using ep_test::D;
using ep_test::hm;

namespace {

TEST(TimeFields, Examples) {
  const struct {
    double x;
    int h, m, s;
    uint32_t ns;
  } cases[] = {
      {34200.5, 9, 30, 0, 500000000},
      {34200.0000015, 9, 30, 0, 1499},  // truncated, not rounded
      {0.0, 0, 0, 0, 0},
      {hm(23, 59, 59), 23, 59, 59, 0},
      {std::nextafter(86400.0, 0.0), 23, 59, 59, 999999999},
      {hm(12, 0, 1.25), 12, 0, 1, 250000000},
  };
  for (const auto& c : cases) {
    session_time_t t{};
    t.elapsed_seconds = 42.0;
    t.session_phase = 7;
    ASSERT_EQ(c_ex_profile_time_fields(c.x, &t), 0) << c.x;
    EXPECT_EQ(t.hour, c.h) << c.x;
    EXPECT_EQ(t.minute, c.m) << c.x;
    EXPECT_EQ(t.second, c.s) << c.x;
    EXPECT_EQ(t.nanosecond, c.ns) << c.x;
    EXPECT_EQ(t.elapsed_seconds, 42.0);
    EXPECT_EQ(t.session_phase, 7);
  }
}

TEST(TimeFields, RefusesTimesOutsideTheDay) {
  for (double x : std::initializer_list<double>{-1e-9, -1.0, 86400.0, 1e300, NAN, INFINITY, -INFINITY}) {
    session_time_t t{};
    t.hour = 99;
    EXPECT_EQ(c_ex_profile_time_fields(x, &t), -1) << x;
    EXPECT_EQ(t.hour, 99);
  }
  EXPECT_EQ(c_ex_profile_time_fields(1.0, nullptr), -1);
}

TEST(SplitLocal, DayAndTimeStayConsistent) {
  const struct {
    double local;
    int rc;
    uint32_t ordinal;
    double t;
  } cases[] = {
      {0.0, 0, UNIX_EPOCH_ORDINAL, 0.0},
      {-3600.0, 0, UNIX_EPOCH_ORDINAL - 1, 82800.0},
      {-86400.0, 0, UNIX_EPOCH_ORDINAL - 1, 0.0},
      {86399.5, 0, UNIX_EPOCH_ORDINAL, 86399.5},
      // A day added back to a remainder a hair below zero rounds to a whole day: the instant
      // is midnight, never hour 24 of the day before.
      {-1e-300, 0, UNIX_EPOCH_ORDINAL, 0.0},
      {-1e-12, 0, UNIX_EPOCH_ORDINAL, 0.0},
      {-1e-11, 0, UNIX_EPOCH_ORDINAL - 1, 86400.0 - 1.4551915228366852e-11},
      {-62135596800.0, 0, 1, 0.0},   // 0001-01-01 00:00
      {-62135596800.5, -1, 0, 0.0},  // the day before 0001-01-01
      {253402300799.0, 0, EX_PROFILE_MAX_ORDINAL, 86399.0},
      {253402300800.0, -1, 0, 0.0},  // 10000-01-01
      {NAN, -1, 0, 0.0},
      {INFINITY, -1, 0, 0.0},
      {-DBL_MAX, -1, 0, 0.0},
  };
  for (const auto& c : cases) {
    uint32_t ordinal = 12345;
    double t = -7.0;
    EXPECT_EQ(c_ex_profile_split_local(c.local, &ordinal, &t), c.rc) << c.local;
    if (c.rc == 0) {
      EXPECT_EQ(ordinal, c.ordinal) << c.local;
      EXPECT_EQ(t, c.t) << c.local;
    } else {
      EXPECT_EQ(ordinal, 12345u);
      EXPECT_EQ(t, -7.0);
    }
  }
}

// Near a day boundary the quotient of a large value can round onto the next day; the split
// must keep the time of day inside the day it reports.
TEST(SplitLocal, TimeAlwaysWithinItsDay) {
  for (double day : {-719162.0, -1.0, 0.0, 19723.0, 2932896.0}) {
    const double edge = day * 86400.0;
    for (double local : {std::nextafter(edge, -INFINITY), edge, std::nextafter(edge, INFINITY)}) {
      uint32_t ordinal = 0;
      double t = 0;
      if (c_ex_profile_split_local(local, &ordinal, &t) != 0) continue;
      EXPECT_GE(t, 0.0) << local;
      EXPECT_LT(t, 86400.0) << local;
      const double back = (double(ordinal) - UNIX_EPOCH_ORDINAL) * 86400.0 + t;
      EXPECT_NEAR(back, local, 1e-4) << local;
    }
  }
}

struct calendar_block {
  session_date_range_t* p;
  explicit calendar_block(std::initializer_list<session_date_t> days) : p(c_ex_profile_calendar_alloc(days.size())) {
    size_t i = 0;
    for (const auto& d : days) p->dates[i++] = d;
    if (i) {
      p->start_date = p->dates[0];
      p->end_date = p->dates[i - 1];
    }
  }
  ~calendar_block() { free(p); }
};

TEST(CalendarBisect, SmallCalendar) {
  calendar_block cal{D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 5)};
  const struct {
    session_date_t d;
    int64_t index;
  } cases[] = {
      {D(2024, 1, 1), 0}, {D(2024, 1, 2), 0}, {D(2024, 1, 3), 1}, {D(2024, 1, 4), 1},
      {D(2024, 1, 5), 2}, {D(2024, 2, 1), 2}, {D(1, 1, 1), 0},    {D(9999, 12, 31), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(c_ex_profile_calendar_bisect(&c.d, cal.p), c.index) << ep_test::str(c.d);
}

TEST(CalendarBisect, MissingOrEmptyGivesMinusOne) {
  calendar_block empty{};
  calendar_block cal{D(2024, 1, 2)};
  const session_date_t d = D(2024, 1, 2);
  EXPECT_EQ(c_ex_profile_calendar_bisect(&d, empty.p), -1);
  EXPECT_EQ(c_ex_profile_calendar_bisect(nullptr, cal.p), -1);
  EXPECT_EQ(c_ex_profile_calendar_bisect(&d, nullptr), -1);
}

// A range whose start_date lies before its first entry: a date between the two is after the
// start but before every entry, which is the -1 case callers must not index with.
TEST(CalendarBisect, EveryEntryAfterTheDate) {
  calendar_block cal{D(2024, 1, 10), D(2024, 1, 11)};
  cal.p->start_date = D(2024, 1, 1);
  const session_date_t d = D(2024, 1, 5);
  EXPECT_EQ(c_ex_profile_calendar_bisect(&d, cal.p), -1);
}

TEST(CalendarAlloc, ZeroedBlockOfTheRightSize) {
  session_date_range_t* p = c_ex_profile_calendar_alloc(3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->n_days, 3u);
  EXPECT_EQ(p->padding, 0u);
  EXPECT_EQ(reinterpret_cast<char*>(&p->dates[2]) - reinterpret_cast<char*>(p), 24 + 2 * 6);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p->dates[i].year, 0);
  free(p);
  EXPECT_EQ(c_ex_profile_calendar_alloc(UINT64_MAX), nullptr);
  EXPECT_EQ(c_ex_profile_calendar_alloc(UINT64_MAX / 6), nullptr);
}

TEST(LocalUtcOffset, FollowsTz) {
  const struct {
    const char* tz;
    double offset;
  } cases[] = {
      {"UTC", 0.0},
      {"Asia/Shanghai", 28800.0},
      {"<+0530>-5:30", 19800.0},
      {"<-03>3", -10800.0},
      // Daylight saving time in force the whole year: the offset is the summer one. Reading
      // the UTC breakdown back as standard time would give 3600 instead.
      {"<+01>-1<+02>,0/0,J365/25", 7200.0},
  };
  for (const auto& c : cases) {
    ep_test::ScopedTz tz(c.tz);
    EXPECT_EQ(c_ex_profile_local_utc_offset_seconds(), c.offset) << c.tz;
  }
}

TEST(BreakAdjustedOf, NoProfileGivesZero) { EXPECT_EQ(c_ex_profile_break_adjusted_of(nullptr, 40000.0), 0.0); }

}  // namespace
