// Conversions through the active profile: break adjustment, times of day, dates and
// date-times from Unix time and back, and the trading-calendar lookups over the cache.
#include "fixtures.h"

using ep_test::D;
using ep_test::hm;
using ep_test::str;

namespace {

class Conversions : public ep_test::ProfileTest {};

// The expected values fit a session that opens at 09:30 and has a break from 11:30 to 13:00 that
// counts as zero time. Worked example: 14:00 is 16200 s after the open, minus the 5400 s break,
// giving 10800. Times before the open come out negative, times after the close keep counting, and
// NaN passes through.
TEST_F(Conversions, BreakAdjustment) {
  activate_test();
  const struct {
    double x, adjusted;
  } cases[] = {
      {hm(9, 0), -1800}, {hm(9, 30), 0},       {hm(11, 30), 7200}, {hm(12, 0), 7200},
      {hm(13, 0), 7200}, {hm(14, 0), 10800},   {hm(15, 0), 14400}, {hm(16, 0), 18000},
      {hm(10, 0), 1800}, {hm(13, 0, 1), 7201}, {0.0, -34200},
  };
  for (const auto& c : cases) EXPECT_EQ(c_ex_profile_break_adjusted(c.x), c.adjusted) << c.x;
  EXPECT_TRUE(std::isnan(c_ex_profile_break_adjusted(NAN)));
}

TEST_F(Conversions, BreaksAreWalkedInOrder) {
  static const tidewell_break_desc_t breaks[] = {{hm(10, 0), hm(10, 30)}, {hm(11, 0), hm(11, 15)}};
  tidewell_profile_desc_t s{};
  s.profile_id = "TWO-BREAKS";
  s.session_start = hm(9, 0);
  s.session_end = hm(12, 0);
  s.breaks = breaks;
  s.n_breaks = 2;
  // Session 09:00–12:00 with breaks of 30 and 15 minutes, so the length is 10800 − 2700 seconds.
  exchange_profile_t* p = c_tidewell_profile_new(&s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->session_length_seconds, 3 * 3600 - 45 * 60);
  c_ex_profile_activate(p);
  const struct {
    double x, adjusted;
  } cases[] = {
      {hm(10, 15), 3600},       {hm(10, 45), 3600 + 900},     {hm(11, 10), 5400},
      {hm(11, 30), 5400 + 900}, {hm(12, 0), 3 * 3600 - 2700},
  };
  for (const auto& c : cases) EXPECT_EQ(c_ex_profile_break_adjusted(c.x), c.adjusted) << c.x;
  reset();
  EXPECT_EQ(c_tidewell_profile_free(p), 0);
}

// The fraction of a second is split into nanoseconds. The phase follows the time of day: preopen
// at 09:00, break at 12:00, continuous after 09:30, closed at 15:00.
TEST_F(Conversions, SessionTimeFromSecondsOfDay) {
  activate_test();
  const struct {
    double x;
    int h, m, s;
    uint32_t ns;
    double elapsed;
    int phase;
  } cases[] = {
      {34200.5, 9, 30, 0, 500000000, 0.5, SESSION_PHASE_CONTINUOUS},
      {hm(12, 0), 12, 0, 0, 0, 7200, SESSION_PHASE_BREAK},
      {hm(9, 0), 9, 0, 0, 0, -1800, SESSION_PHASE_PREOPEN},
      {hm(15, 0), 15, 0, 0, 0, 14400, SESSION_PHASE_CLOSED},
  };
  for (const auto& c : cases) {
    session_time_t t{};
    ASSERT_EQ(c_ex_profile_session_time_from_ts(c.x, &t), 0);
    EXPECT_EQ(t.hour, c.h);
    EXPECT_EQ(t.minute, c.m);
    EXPECT_EQ(t.second, c.s);
    EXPECT_EQ(t.nanosecond, c.ns);
    EXPECT_EQ(t.elapsed_seconds, c.elapsed) << c.x;
    EXPECT_EQ(t.session_phase, c.phase) << c.x;
  }
  EXPECT_EQ(c_ex_profile_session_time_from_ts(1.0, nullptr), -1);
  session_time_t t{};
  t.hour = 42;
  // 86400 and NaN are refused without writing anything, which the hour 42 set beforehand proves.
  EXPECT_EQ(c_ex_profile_session_time_from_ts(86400.0, &t), -1);
  EXPECT_EQ(c_ex_profile_session_time_from_ts(NAN, &t), -1);
  EXPECT_EQ(t.hour, 42);
}

// With no active profile there is no break adjustment and the phase is unknown. The offset is 0,
// every date is a trading day, and new dates get SESSION_TYPE_NORMINAL.
TEST_F(Conversions, WithoutAnActiveProfile) {
  ep_test::NoActiveProfile none;
  EXPECT_EQ(c_ex_profile_break_adjusted(hm(12, 0)), 0.0);
  session_time_t t{};
  ASSERT_EQ(c_ex_profile_session_time_from_ts(hm(12, 0), &t), 0);
  EXPECT_EQ(t.session_phase, SESSION_PHASE_UNKNOWN);
  EXPECT_EQ(t.elapsed_seconds, 0.0);
  session_date_t d{};
  ASSERT_EQ(c_ex_profile_session_date_from_unix(-1.0, &d), 0);  // offset 0
  EXPECT_EQ(str(d), str(D(1969, 12, 31, SESSION_TYPE_NORMINAL)));
  const session_date_t epoch = D(1970, 1, 1);
  EXPECT_EQ(c_ex_profile_session_date_to_unix(&epoch), 0.0);
  session_date_t* fresh = c_ex_profile_session_date_new(2024, 2, 12);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->session_type, SESSION_TYPE_NORMINAL);
  free(fresh);
  const session_date_t sunday = D(2024, 1, 7);
  EXPECT_TRUE(c_ex_profile_is_trading_day(&sunday));
  session_datetime_t dt{};
  ASSERT_EQ(c_ex_profile_session_datetime_from_unix(hm(12, 0), &dt), 0);
  EXPECT_EQ(dt.time.session_phase, SESSION_PHASE_UNKNOWN);
  EXPECT_EQ(dt.date.session_type, SESSION_TYPE_NORMINAL);
}

// Fields are stored without validation. The session type depends on whether the date is listed in
// the active calendar: NORMINAL if it is, NON_TRADING otherwise, including the invalid 2023-02-30.
TEST_F(Conversions, SessionDateNewStoresAsGivenWithTheActiveType) {
  activate_test();
  const struct {
    int y, m, d, type;
  } cases[] = {
      {2024, 1, 3, SESSION_TYPE_NORMINAL},
      {2024, 1, 4, SESSION_TYPE_NON_TRADING},   // inside the calendar, not listed
      {2023, 2, 30, SESSION_TYPE_NON_TRADING},  // stored although invalid
  };
  for (const auto& c : cases) {
    session_date_t* d =
        c_ex_profile_session_date_new(static_cast<uint16_t>(c.y), static_cast<uint8_t>(c.m), static_cast<uint8_t>(c.d));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(str(*d), str(D(c.y, c.m, c.d, c.type)));
    free(d);
  }
}

struct unix_date_case {
  double offset;
  double unix;
  int rc;
  session_date_t date;
};

// Worked example: with a +28800 s offset, Unix time −28800 is local midnight of 1970-01-01, and
// one second earlier is still 1969-12-31. The accepted range runs from −62135596800 (0001-01-01
// 00:00) to 253402300799 (the last second of 9999-12-31), shifted back by the offset.
TEST_F(Conversions, UnixToLocalDate) {
  const unix_date_case cases[] = {
      {28800, 1700000000, 0, D(2023, 11, 15)},
      {28800, -28800, 0, D(1970, 1, 1)},
      {28800, -28801, 0, D(1969, 12, 31)},
      {0, 1700000000, 0, D(2023, 11, 14)},
      {0, -1, 0, D(1969, 12, 31)},
      {0, -62135596800.0, 0, D(1, 1, 1)},
      {0, -62135596801.0, -1, {}},
      {28800, -62135596800.0 - 28800, 0, D(1, 1, 1)},
      {28800, -62135596800.0 - 28801, -1, {}},
      {0, 253402300799.0, 0, D(9999, 12, 31)},
      {0, 253402300800.0, -1, {}},
      {28800, 253402300799.0 - 28800, 0, D(9999, 12, 31)},
      {28800, 253402300800.0 - 28800, -1, {}},
      {0, NAN, -1, {}},
      {0, INFINITY, -1, {}},
      {0, -INFINITY, -1, {}},
  };
  for (const auto& c : cases) {
    reset();
    ep_test::profile_options o;
    o.tz_offset = c.offset;
    // With no calendar, every converted date is expected to get SESSION_TYPE_NORMINAL.
    o.with_calendar = false;
    activate_test(o);
    session_date_t out = D(1234, 5, 6, 7);
    EXPECT_EQ(c_ex_profile_session_date_from_unix(c.unix, &out), c.rc) << c.offset << " " << c.unix;
    const session_date_t want =
        c.rc == 0 ? D(c.date.year, c.date.month, c.date.day, SESSION_TYPE_NORMINAL) : D(1234, 5, 6, 7);
    EXPECT_EQ(str(out), str(want)) << c.offset << " " << c.unix;
  }
  EXPECT_EQ(c_ex_profile_session_date_from_unix(0.0, nullptr), -1);
}

// A NaN offset makes both date conversions fail.
TEST_F(Conversions, UnixToLocalDateFailsForANonFiniteOffset) {
  ep_test::profile_options o;
  o.tz_offset = NAN;
  activate_test(o);
  session_date_t out = D(1234, 5, 6, 7);
  EXPECT_EQ(c_ex_profile_session_date_from_unix(0.0, &out), -1);
  session_datetime_t dt{};
  EXPECT_EQ(c_ex_profile_session_datetime_from_unix(0.0, &dt), -1);
}

// A date converts to its local midnight expressed in UTC seconds: 2023-11-15 at +8 h is
// 1699977600. Converting back must give the same day.
TEST_F(Conversions, LocalDateToUnix) {
  const struct {
    double offset;
    session_date_t d;
    double unix;
  } cases[] = {
      {28800, D(1970, 1, 1), -28800},       {28800, D(1969, 12, 31), -115200},      {0, D(1, 1, 1), -62135596800.0},
      {0, D(9999, 12, 31), 253402214400.0}, {28800, D(2023, 11, 15), 1699977600.0},
  };
  for (const auto& c : cases) {
    reset();
    ep_test::profile_options o;
    o.tz_offset = c.offset;
    activate_test(o);
    EXPECT_EQ(c_ex_profile_session_date_to_unix(&c.d), c.unix) << str(c.d);
    session_date_t back{};
    ASSERT_EQ(c_ex_profile_session_date_from_unix(c.unix, &back), 0);
    EXPECT_TRUE(ep_test::same_day(back, c.d)) << "round trip of " << str(c.d);
  }
  const session_date_t invalid = D(2023, 2, 29);
  EXPECT_TRUE(std::isnan(c_ex_profile_session_date_to_unix(&invalid)));
  EXPECT_TRUE(std::isnan(c_ex_profile_session_date_to_unix(nullptr)));
}

TEST_F(Conversions, SessionDatetimeFromUnix) {
  struct case_t {
    double offset, unix;
    session_date_t date;
    int h, m, s;
    uint32_t ns;
    double ts, elapsed;
    int phase;
  };
  // First case: 23:00 is 82800 s of the day, 8 hours past the 15:00 close (54000 s), added to the
  // 14400 s the session holds at the close. Second case: 1700000000.5 at +8 h is 06:13:20.5 local
  // time, before the open, so elapsed is negative.
  const case_t cases[] = {
      {0, -3600, D(1969, 12, 31, SESSION_TYPE_NORMINAL), 23, 0, 0, 0, 82800, 82800 - 54000 + 14400,
       SESSION_PHASE_CLOSED},
      {28800, 1700000000.5, D(2023, 11, 15, SESSION_TYPE_NORMINAL), 6, 13, 20, 500000000, 22400.5, 22400.5 - 34200,
       SESSION_PHASE_PREOPEN},
      {28800, 1704166200.0, D(2024, 1, 2, SESSION_TYPE_NORMINAL), 11, 30, 0, 0, hm(11, 30), 7200, SESSION_PHASE_BREAK},
      {0, 1704202200.25, D(2024, 1, 2, SESSION_TYPE_NORMINAL), 13, 30, 0, 250000000, hm(13, 30, 0.25), 9000.25,
       SESSION_PHASE_CONTINUOUS},
  };
  for (const auto& c : cases) {
    reset();
    ep_test::profile_options o;
    o.tz_offset = c.offset;
    activate_test(o);
    session_datetime_t r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(c_ex_profile_session_datetime_from_unix(c.unix, &r), 0) << c.unix;
    EXPECT_EQ(str(r.date), str(c.date)) << c.unix;
    EXPECT_EQ(r.time.hour, c.h) << c.unix;
    EXPECT_EQ(r.time.minute, c.m) << c.unix;
    EXPECT_EQ(r.time.second, c.s) << c.unix;
    EXPECT_EQ(r.time.nanosecond, c.ns) << c.unix;
    EXPECT_EQ(r.time.elapsed_seconds, c.elapsed) << c.unix;
    EXPECT_EQ(r.time.session_phase, c.phase) << c.unix;
    EXPECT_EQ(r.timestamp, c.unix);
    EXPECT_EQ(r.ts, c.ts) << c.unix;
    EXPECT_EQ(r.ordinal, c_ex_profile_date_to_ordinal(&c.date));
    EXPECT_EQ(r.padding0, 0);
    EXPECT_EQ(r.padding1, 0u);
  }
}

TEST_F(Conversions, SessionDatetimeFailureLeavesTheRecord) {
  activate_test();
  session_datetime_t r;
  // Filling the record with 0xAB bytes shows that any failing input, including out-of-range values
  // such as 1e300, writes nothing.
  memset(&r, 0xAB, sizeof r);
  session_datetime_t before = r;
  for (double u :
       std::initializer_list<double>{NAN, INFINITY, -INFINITY, 1e300, -1e300, 253402300800.0, -62135596801.0}) {
    EXPECT_EQ(c_ex_profile_session_datetime_from_unix(u, &r), -1) << u;
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << u;
  }
  EXPECT_EQ(c_ex_profile_session_datetime_from_unix(0.0, nullptr), -1);
}

// The local date of a Unix time and its time of day must always agree, also across midnight.
TEST_F(Conversions, DateAndTimeOfDayAgree) {
  ep_test::profile_options o;
  o.tz_offset = 28800;
  activate_test(o);
  // Each input sits at local midnight (+8 h) or a fraction of a second before it. The date and the
  // time of day must come from the same split, so that midnight plus the seconds of the day
  // rebuilds the input.
  for (double u : {-28800.0, -28800.0 - 1e-7, 1704124800.0 - 28800, 1704124800.0 - 28800 - 1e-6}) {
    session_datetime_t r{};
    session_date_t d{};
    double t = -1;
    ASSERT_EQ(c_ex_profile_session_datetime_from_unix(u, &r), 0);
    ASSERT_EQ(c_ex_profile_session_date_from_unix(u, &d), 0);
    ASSERT_EQ(c_ex_profile_local_seconds_of_day(u, &t), 0);
    EXPECT_TRUE(ep_test::same_day(r.date, d)) << u;
    EXPECT_EQ(r.ts, t);
    const double rebuilt = c_ex_profile_session_date_to_unix(&d) + t;
    EXPECT_NEAR(rebuilt, u, 1e-6) << u;
  }
}

// ---- trading calendar over the cache ----

TEST_F(Conversions, TradeCalendarBetweenWithCache) {
  // The test calendar lists 2024-01-02, 01-03 and 01-05. A pair given in either order gives the
  // days within it, and a range that misses every listed date gives none.
  activate_test();
  ASSERT_NE(EX_TRADE_CALENDAR_CACHE, nullptr) << "activation fills the cache";
  const struct {
    session_date_t a, b;
    std::vector<session_date_t> days;
  } cases[] = {
      {D(2024, 1, 4), D(2024, 1, 4), {}},
      {D(2024, 1, 6), D(2024, 1, 1), {D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 5)}},
      {D(2024, 1, 1), D(2024, 1, 6), {D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 5)}},
      {D(2024, 1, 3), D(2024, 1, 4), {D(2024, 1, 3)}},
      {D(2024, 1, 4), D(2024, 1, 5), {D(2024, 1, 5)}},
      {D(2023, 12, 1), D(2023, 12, 31), {}},  // every entry after
      {D(2024, 1, 6), D(2024, 2, 1), {}},     // every entry before
      {D(2024, 1, 2), D(2024, 1, 2), {D(2024, 1, 2)}},
  };
  for (const auto& c : cases)
    ep_test::expect_calendar(c_ex_profile_trade_calendar_between(&c.a, &c.b), c.days, SESSION_TYPE_NORMINAL,
                             str(c.a) + " .. " + str(c.b));
  EXPECT_EQ(c_ex_profile_trade_calendar_between(nullptr, &cases[0].a), nullptr);
}

TEST_F(Conversions, TradeCalendarBetweenWithoutCache) {
  // Without a cache, every day from start to end counts and takes the start date's session type. A
  // reversed pair, or an invalid date, gives null.
  activate_test({.with_calendar = false});
  ASSERT_EQ(EX_TRADE_CALENDAR_CACHE, nullptr);
  const session_date_t a = D(2024, 1, 1, SESSION_TYPE_HALF_DAY), b = D(2024, 1, 3);
  EXPECT_EQ(c_ex_profile_trade_calendar_between(&b, &a), nullptr) << "reversed pair";
  session_date_range_t* r = c_ex_profile_trade_calendar_between(&a, &b);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->n_days, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(str(r->dates[i]), str(D(2024, 1, 1 + i, SESSION_TYPE_HALF_DAY)));
  EXPECT_EQ(str(r->start_date), str(a));
  EXPECT_EQ(str(r->end_date), str(b));
  free(r);
  const session_date_t year_end = D(9999, 12, 30), last = D(9999, 12, 31), invalid = D(2023, 2, 29);
  r = c_ex_profile_trade_calendar_between(&year_end, &last);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->n_days, 2u);
  free(r);
  EXPECT_EQ(c_ex_profile_trade_calendar_between(&invalid, &b), nullptr);
}

TEST_F(Conversions, TradeCalendarBetweenEmptyCache) {
  // An empty cache still exists, but no range and no day can be found in it.
  activate_test({.calendar = {}});
  ASSERT_NE(EX_TRADE_CALENDAR_CACHE, nullptr);
  ASSERT_EQ(EX_TRADE_CALENDAR_CACHE->n_days, 0u);
  const session_date_t a = D(2024, 1, 1), b = D(2024, 1, 3);
  EXPECT_EQ(c_ex_profile_trade_calendar_between(&a, &b), nullptr);
  EXPECT_FALSE(c_ex_profile_is_trading_day(&a));
}

// A cache whose start_date lies before its first entry makes the search give -1 for a date in
// between; neither lookup may index with it.
TEST_F(Conversions, SearchMinusOneIsNeverUsedAsAnIndex) {
  activate_test();
  // Moves start_date earlier than the cache's first entry, so dates in that gap make the search
  // return −1.
  EX_TRADE_CALENDAR_CACHE->start_date = D(2023, 12, 1);
  const session_date_t d = D(2023, 12, 15), e = D(2023, 12, 20), later = D(2024, 1, 3);
  EXPECT_FALSE(c_ex_profile_is_trading_day(&d));
  EXPECT_EQ(c_ex_profile_trade_calendar_between(&d, &e), nullptr);
  EXPECT_EQ(c_ex_profile_trade_calendar_between(&d, &later), nullptr);
}

// With the cache, a day counts as trading only if its date is listed; its session type plays no
// part.
TEST_F(Conversions, IsTradingDay) {
  activate_test();
  const struct {
    session_date_t d;
    bool trading;
  } cached[] = {
      {D(2024, 1, 4), false},
      {D(2024, 1, 5), true},
      {D(2024, 1, 1), false},
      {D(2024, 2, 1), false},
      {D(2024, 1, 2, SESSION_TYPE_NON_TRADING), true},
  };
  for (const auto& c : cached) EXPECT_EQ(c_ex_profile_is_trading_day(&c.d), c.trading) << str(c.d);
  EXPECT_FALSE(c_ex_profile_is_trading_day(nullptr));

  // After reset, 2024-01-04, which was refused above, counts as a trading day, and only the
  // invalid date is refused.
  reset();
  const struct {
    session_date_t d;
    bool trading;
  } uncached[] = {
      {D(2024, 1, 4), true},
      {D(2024, 1, 6), true},
      {D(2023, 2, 29), false},
  };
  for (const auto& c : uncached) EXPECT_EQ(c_ex_profile_is_trading_day(&c.d), c.trading) << str(c.d);
}

}  // namespace
