// The profile library stand-in: promotion, the default and CN profiles, the CN calendar and
// the profiles built at run time.
#include "fixtures.h"

using ep_test::D;
using ep_test::hm;
using ep_test::str;

namespace {

// Tests on this fixture expect to begin with EX_PROFILE_DEFAULT active and no trade calendar
// cache, as the first checks of DefaultProfileNeverGetsACache and CnCacheOnActivationAndOnRequest
// show.
class Tidewell : public ep_test::ProfileTest {};

// Checks all six fields of a session_time_t and labels each failure with what.
void expect_time(const session_time_t& t, int h, int m, int s, uint32_t ns, double elapsed, int phase,
                 const std::string& what) {
  EXPECT_EQ(t.hour, h) << what;
  EXPECT_EQ(t.minute, m) << what;
  EXPECT_EQ(t.second, s) << what;
  EXPECT_EQ(t.nanosecond, ns) << what;
  EXPECT_EQ(t.elapsed_seconds, elapsed) << what;
  EXPECT_EQ(t.session_phase, phase) << what;
}

// The default profile takes the machine's offset at promotion. gtest's threadsafe death-test
// style re-runs the binary for the statement, so the promotion below is that process's first.
TEST(TidewellPromotion, DefaultOffsetIsTheMachinesAtPromotion) {
  // With the threadsafe style, the death-test child re-executes the binary and runs only this
  // statement. EX_PROFILE is therefore still nullptr and this promotion is the child's first. The
  // fast style forks and the child would inherit the parent's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* tz;
    double offset;
  } cases[] = {{"Asia/Shanghai", 28800}, {"<-0330>3:30", -12600}};
  for (const auto& c : cases) {
    // Inside the child, TZ is switched to UTC and promotion runs again. The offset must stay at
    // the first value, which shows it is captured only once.
    EXPECT_EXIT(
        {
          setenv("TZ", c.tz, 1);
          tzset();
          const bool before = EX_PROFILE == nullptr;
          const int rc = c_ex_profile_promote_globals();
          const bool ok = before && rc == 0 && EX_PROFILE == &EX_PROFILE_DEFAULT &&
                          EX_PROFILE_DEFAULT.tz_offset_seconds == c.offset;
          setenv("TZ", "UTC", 1);
          tzset();
          const bool kept = c_ex_profile_promote_globals() == 0 && EX_PROFILE_DEFAULT.tz_offset_seconds == c.offset;
          exit(ok && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.tz;
  }
}

TEST_F(Tidewell, PromotionIsIdempotent) {
  // CN is made active before promoting, so the check shows that promotion leaves an already chosen
  // profile in place.
  c_ex_profile_activate(&EX_PROFILE_CN);
  EXPECT_EQ(c_ex_profile_promote_globals(), 0);
  EXPECT_EQ(EX_PROFILE, &EX_PROFILE_CN) << "a later promotion does not reset the active profile";
}

TEST_F(Tidewell, DefaultProfileRecord) {
  const exchange_profile_t& p = EX_PROFILE_DEFAULT;
  EXPECT_STREQ(p.profile_id, "DEFAULT");
  EXPECT_EQ(p.session_start_ts, 0.0);
  EXPECT_EQ(p.session_end_ts, 86400.0);
  EXPECT_EQ(p.session_length_seconds, 86400.0);
  expect_time(p.session_start, 0, 0, 0, 0, 0.0, SESSION_PHASE_CONTINUOUS, "start");
  // The end's time fields stop at the last microsecond of the day, while elapsed_seconds holds the
  // full 86400.
  expect_time(p.session_end, 23, 59, 59, 999999000, 86400.0, SESSION_PHASE_CONTINUOUS, "end");
  EXPECT_EQ(p.open_call_auction, nullptr);
  EXPECT_EQ(p.close_call_auction, nullptr);
  EXPECT_EQ(p.session_breaks, nullptr);
  EXPECT_EQ(p.tz_name, nullptr);
  EXPECT_NE(p.on_activate, nullptr);
  EXPECT_NE(p.resolve_session_type, nullptr);
}

TEST_F(Tidewell, DefaultProfileAnswers) {
  const exchange_profile_t& p = EX_PROFILE_DEFAULT;
  for (double t : {0.0, hm(9, 0), hm(12, 0), std::nextafter(86400.0, 0.0)})
    EXPECT_EQ(p.resolve_session_phase(t), SESSION_PHASE_CONTINUOUS) << t;
  // Zero is the value for "no auction stage".
  EXPECT_EQ(p.resolve_auction_phase(hm(9, 20)), 0) << "no auction stage";
  for (auto d : {D(2024, 2, 12), D(2024, 2, 17), D(1, 1, 1), D(9999, 12, 31)})
    EXPECT_EQ(p.resolve_session_type(d.year, d.month, d.day), SESSION_TYPE_NORMINAL) << str(d);
  const session_date_t a = D(2024, 2, 9), b = D(2024, 2, 12);
  // The default calendar lists every day in the range. 2024-02-10 and 2024-02-11 are a Saturday
  // and a Sunday, and both are included.
  ep_test::expect_calendar(p.get_trade_calendar(&a, &b),
                           {D(2024, 2, 9), D(2024, 2, 10), D(2024, 2, 11), D(2024, 2, 12)}, SESSION_TYPE_NORMINAL,
                           "every day");
  // A reversed range gives no block from the default profile.
  EXPECT_EQ(p.get_trade_calendar(&b, &a), nullptr);
}

TEST_F(Tidewell, DefaultProfileNeverGetsACache) {
  // The cache follows the active profile. Activating CN fills it, switching back to the default
  // clears it, and neither cn_get_calendar nor fill_cache will create one while the default is
  // active.
  EXPECT_EQ(EX_TRADE_CALENDAR_CACHE, nullptr);
  c_ex_profile_activate(&EX_PROFILE_CN);
  ASSERT_NE(EX_TRADE_CALENDAR_CACHE, nullptr);
  c_ex_profile_activate(&EX_PROFILE_DEFAULT);
  EXPECT_EQ(EX_TRADE_CALENDAR_CACHE, nullptr);
  EXPECT_EQ(c_ex_profile_cn_get_calendar(), nullptr);
  EXPECT_EQ(EX_TRADE_CALENDAR_CACHE, nullptr);
  EXPECT_EQ(c_tidewell_fill_cache(&EX_PROFILE_DEFAULT), -1);
  EXPECT_EQ(EX_TRADE_CALENDAR_CACHE, nullptr);
}

TEST_F(Tidewell, CnProfileRecord) {
  const exchange_profile_t& p = EX_PROFILE_CN;
  EXPECT_STREQ(p.profile_id, "CN");
  ASSERT_NE(p.tz_name, nullptr);
  EXPECT_STREQ(p.tz_name, "Asia/Shanghai");
  EXPECT_EQ(p.tz_offset_seconds, 28800.0);
  EXPECT_EQ(p.session_start_ts, hm(9, 30));
  EXPECT_EQ(p.session_end_ts, hm(15, 0));
  // The session length counts trading time only: 15:00 - 9:30 = 19800 seconds, minus the
  // 5400-second lunch break, gives 14400.
  EXPECT_EQ(p.session_length_seconds, 14400.0);
  expect_time(p.session_start, 9, 30, 0, 0, 0, SESSION_PHASE_CONTINUOUS, "start");
  expect_time(p.session_end, 15, 0, 0, 0, 14400, SESSION_PHASE_CLOSED, "end");

  const session_break_t* b = p.session_breaks;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->next_break, nullptr);
  EXPECT_EQ(b->break_start_ts, hm(11, 30));
  EXPECT_EQ(b->break_end_ts, hm(13, 0));
  EXPECT_EQ(b->break_length_seconds, 5400.0);
  // elapsed_seconds counts trading seconds since the open. From 9:30 to 11:30 is 7200, and the
  // break end also reads 7200 because the break adds none.
  expect_time(b->break_start, 11, 30, 0, 0, 7200, SESSION_PHASE_BREAK, "break start");
  expect_time(b->break_end, 13, 0, 0, 0, 7200, SESSION_PHASE_CONTINUOUS, "break end");

  const call_auction_t* open = p.open_call_auction;
  ASSERT_NE(open, nullptr);
  // Auction times before the open carry negative elapsed seconds. 9:15 is 900 seconds before 9:30,
  // so it reads -900.
  expect_time(open->auction_start, 9, 15, 0, 0, -900, SESSION_PHASE_OPEN_AUCTION, "open start");
  ASSERT_NE(open->active, nullptr);
  expect_time(open->active->start_time, 9, 15, 0, 0, -900, SESSION_PHASE_OPEN_AUCTION, "accepting from");
  expect_time(open->active->end_time, 9, 20, 0, 0, -600, SESSION_PHASE_OPEN_AUCTION, "accepting to");
  EXPECT_EQ(open->active->elapsed_seconds, 300.0);
  ASSERT_NE(open->no_cancel, nullptr);
  expect_time(open->no_cancel->start_time, 9, 20, 0, 0, -600, SESSION_PHASE_OPEN_AUCTION, "no cancel from");
  expect_time(open->no_cancel->end_time, 9, 25, 0, 0, -300, SESSION_PHASE_OPEN_AUCTION, "no cancel to");
  // The CN open auction has no frozen stage. Its accepting and no-cancel stages cover 9:15 to
  // 9:25.
  EXPECT_EQ(open->frozen, nullptr);
  expect_time(open->uncross, 9, 25, 0, 0, -300, SESSION_PHASE_OPEN_AUCTION, "uncross");
  expect_time(open->auction_end, 9, 30, 0, 0, 0, SESSION_PHASE_CONTINUOUS, "open end");

  const call_auction_t* close = p.close_call_auction;
  ASSERT_NE(close, nullptr);
  // 14:57 is 180 seconds before the 15:00 close, so elapsed is 14400 - 180 = 14220.
  expect_time(close->auction_start, 14, 57, 0, 0, 14220, SESSION_PHASE_CLOSE_AUCTION, "close start");
  expect_time(close->auction_end, 15, 0, 0, 0, 14400, SESSION_PHASE_CLOSED, "close end");
}

TEST_F(Tidewell, CnPhases) {
  const struct {
    double t;
    int phase, auction;
  } cases[] = {
      {0.0, SESSION_PHASE_PREOPEN, 0},
      {hm(9, 14, 59.999), SESSION_PHASE_PREOPEN, 0},
      {hm(9, 15), SESSION_PHASE_OPEN_AUCTION, AUCTION_PHASE_ACTIVE},
      {hm(9, 19, 59), SESSION_PHASE_OPEN_AUCTION, AUCTION_PHASE_ACTIVE},
      {hm(9, 20), SESSION_PHASE_OPEN_AUCTION, AUCTION_PHASE_NO_CANCEL},
      {hm(9, 25), SESSION_PHASE_OPEN_AUCTION, AUCTION_PHASE_UNCROSSING},
      {hm(9, 29, 59), SESSION_PHASE_OPEN_AUCTION, AUCTION_PHASE_UNCROSSING},
      {hm(9, 30), SESSION_PHASE_CONTINUOUS, AUCTION_PHASE_DONE},
      {hm(11, 29, 59), SESSION_PHASE_CONTINUOUS, AUCTION_PHASE_DONE},
      {hm(11, 30), SESSION_PHASE_BREAK, AUCTION_PHASE_DONE},
      {hm(12, 59, 59), SESSION_PHASE_BREAK, AUCTION_PHASE_DONE},
      {hm(13, 0), SESSION_PHASE_CONTINUOUS, AUCTION_PHASE_DONE},
      {hm(14, 56, 59), SESSION_PHASE_CONTINUOUS, AUCTION_PHASE_DONE},
      {hm(14, 57), SESSION_PHASE_CLOSE_AUCTION, AUCTION_PHASE_NO_CANCEL},
      {hm(14, 59, 59), SESSION_PHASE_CLOSE_AUCTION, AUCTION_PHASE_NO_CANCEL},
      {hm(15, 0), SESSION_PHASE_CLOSED, AUCTION_PHASE_DONE},
      {hm(23, 0), SESSION_PHASE_CLOSED, AUCTION_PHASE_DONE},
      {NAN, SESSION_PHASE_UNKNOWN, 0},
  };
  // Each instant is checked against both resolvers. NaN gives SESSION_PHASE_UNKNOWN and an auction
  // phase of 0.
  for (const auto& c : cases) {
    EXPECT_EQ(EX_PROFILE_CN.resolve_session_phase(c.t), c.phase) << c.t;
    EXPECT_EQ(EX_PROFILE_CN.resolve_auction_phase(c.t), c.auction) << c.t;
  }
}

TEST_F(Tidewell, CnSessionTypes) {
  const struct {
    session_date_t d;
    int type;
  } cases[] = {
      {D(2024, 2, 12), SESSION_TYPE_NON_TRADING},  // Spring Festival
      {D(2024, 2, 9), SESSION_TYPE_NON_TRADING},  {D(2024, 2, 8), SESSION_TYPE_NORMINAL},
      {D(2024, 2, 19), SESSION_TYPE_NORMINAL},    {D(2024, 2, 17), SESSION_TYPE_NON_TRADING},  // Saturday
      {D(2024, 2, 18), SESSION_TYPE_NON_TRADING},  // Sunday (a working day elsewhere, not at the exchange)
      {D(2024, 10, 1), SESSION_TYPE_NON_TRADING}, {D(2005, 1, 3), SESSION_TYPE_NON_TRADING},  // first days of the data
      {D(2005, 1, 4), SESSION_TYPE_NORMINAL},     {D(2026, 12, 31), SESSION_TYPE_NORMINAL},
      {D(2026, 10, 7), SESSION_TYPE_NON_TRADING},  // last holiday of the data
      {D(2004, 12, 31), SESSION_TYPE_NORMINAL},    // before the data: weekdays trade
      {D(2027, 1, 1), SESSION_TYPE_NORMINAL},      // after the data: weekdays trade
      {D(2030, 1, 5), SESSION_TYPE_NON_TRADING},   // Saturday after the data
      {D(2023, 2, 29), SESSION_TYPE_NON_TRADING},  // no such day
  };
  // Inside the holiday data, weekends and listed holidays are non-trading days. Outside it, only
  // weekdays trade. A date that does not exist, such as 2023-02-29, is non-trading.
  for (const auto& c : cases)
    EXPECT_EQ(EX_PROFILE_CN.resolve_session_type(c.d.year, c.d.month, c.d.day), c.type) << str(c.d);
}

TEST_F(Tidewell, CnTradeCalendar) {
  const struct {
    session_date_t a, b;
    std::vector<session_date_t> days;
  } cases[] = {
      {D(2024, 2, 8), D(2024, 2, 20), {D(2024, 2, 8), D(2024, 2, 19), D(2024, 2, 20)}},
      {D(2024, 2, 10), D(2024, 2, 18), {}},
      {D(2024, 2, 20), D(2024, 2, 8), {}},
      {D(2026, 12, 31), D(2027, 1, 4), {D(2026, 12, 31), D(2027, 1, 1), D(2027, 1, 4)}},
  };
  // Ranges made only of holidays and weekends, and reversed ranges, are expected to give no dates.
  // 2027-01-01 lies past the data and falls on a weekday, so it counts as a session.
  for (const auto& c : cases)
    ep_test::expect_calendar(EX_PROFILE_CN.get_trade_calendar(&c.a, &c.b), c.days, SESSION_TYPE_NORMINAL,
                             str(c.a) + " .. " + str(c.b));
  const session_date_t y1 = D(2024, 1, 1), y2 = D(2024, 12, 31);
  // The returned block belongs to the caller, who releases it with free.
  session_date_range_t* year = EX_PROFILE_CN.get_trade_calendar(&y1, &y2);
  ASSERT_NE(year, nullptr);
  EXPECT_EQ(year->n_days, 242u);  // the exchange's sessions in 2024
  free(year);
}

TEST_F(Tidewell, CnCacheOnActivationAndOnRequest) {
  EXPECT_EQ(c_ex_profile_cn_get_calendar(), nullptr) << "the default profile is active";
  c_ex_profile_activate(&EX_PROFILE_CN);
  session_date_range_t* cache = EX_TRADE_CALENDAR_CACHE;
  ASSERT_NE(cache, nullptr);
  const uint64_t cache_days = cache->n_days;
  // The exchange's 5343 sessions of 2005-2026, and the weekdays of 1990-2004 and 2027-2099.
  EXPECT_EQ(cache->n_days, 5343u + 3915u + 19045u);
  // The dates are compared through str, so the fourth field passed to D is checked as well.
  EXPECT_EQ(str(cache->start_date), str(D(1990, 1, 1, 1)));
  EXPECT_EQ(str(cache->end_date), str(D(2099, 12, 31, 1)));
  EXPECT_EQ(c_ex_profile_cn_get_calendar(), cache) << "a filled cache is kept";

  const session_date_t spring = D(2024, 2, 12), after = D(2024, 2, 19);
  EXPECT_FALSE(c_ex_profile_is_trading_day(&spring));
  EXPECT_TRUE(c_ex_profile_is_trading_day(&after));

  // The test frees the cache itself and clears the pointer. cn_get_calendar must then rebuild a
  // block with the same number of days and store it back in EX_TRADE_CALENDAR_CACHE.
  free(EX_TRADE_CALENDAR_CACHE);
  EX_TRADE_CALENDAR_CACHE = nullptr;
  session_date_range_t* again = c_ex_profile_cn_get_calendar();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, EX_TRADE_CALENDAR_CACHE);
  EXPECT_EQ(again->n_days, cache_days);
}

TEST_F(Tidewell, CnDatetimeThroughTheActiveProfile) {
  c_ex_profile_activate(&EX_PROFILE_CN);
  // 2024-02-19 10:00:00.25 in Shanghai.
  session_datetime_t r{};
  ASSERT_EQ(c_ex_profile_session_datetime_from_unix(1708308000.25, &r), 0);
  EXPECT_EQ(str(r.date), str(D(2024, 2, 19, SESSION_TYPE_NORMINAL)));
  // elapsed_seconds is 10:00:00.25 - 9:30 = 1800.25, and the nanoseconds carry the 0.25 second as
  // 250000000.
  expect_time(r.time, 10, 0, 0, 250000000, 1800.25, SESSION_PHASE_CONTINUOUS, "10:00");
  session_date_t d{};
  // A timestamp on a non-trading day still converts. The holiday shows up only in the date's
  // fourth field.
  ASSERT_EQ(c_ex_profile_session_date_from_unix(1707710400.0, &d), 0);  // 2024-02-12 12:00 Shanghai
  EXPECT_EQ(str(d), str(D(2024, 2, 12, SESSION_TYPE_NON_TRADING)));
}

// ---- profiles built at run time ----

tidewell_profile_desc_t base_desc() {
  // lunch is static so that the pointer stored in the returned description stays valid after
  // base_desc returns.
  static const tidewell_break_desc_t lunch{hm(11, 30), hm(13, 0)};
  // Value-initialising s leaves every field not set here zero or null: no time zone, no auctions
  // and no calendar.
  tidewell_profile_desc_t s{};
  s.profile_id = "RT";
  s.session_start = hm(9, 30);
  s.session_end = hm(15, 0);
  s.breaks = &lunch;
  s.n_breaks = 1;
  return s;
}

TEST_F(Tidewell, RuntimeDescriptionsThatAreRefused) {
  // These objects have static storage so that the captureless lambdas below can refer to them.
  static const tidewell_break_desc_t overlapping[] = {{hm(10, 0), hm(11, 0)}, {hm(10, 30), hm(12, 0)}};
  static const tidewell_break_desc_t outside{hm(8, 0), hm(9, 0)};
  static const tidewell_break_desc_t empty_break{hm(10, 0), hm(10, 0)};
  // This auction ends at 9:30, before its 9:40 uncross, which makes it invalid.
  static const tidewell_auction_desc_t bad_auction{hm(9, 15), 0, 0, 0, 0, 0, 0, hm(9, 40), hm(9, 30)};
  static const session_date_t unordered[] = {D(2024, 1, 3), D(2024, 1, 2)};
  static const session_date_t invalid[] = {D(2023, 2, 29)};
  // The id has EX_PROFILE_ID_SIZE characters, so with its terminator it does not fit.
  static const std::string long_id(EX_PROFILE_ID_SIZE, 'x');
  const struct {
    const char* why;
    std::function<void(tidewell_profile_desc_t&)> change;
  } cases[] = {
      {"no id", [](auto& s) { s.profile_id = nullptr; }},
      {"id too long", [](auto& s) { s.profile_id = long_id.c_str(); }},
      {"end before start", [](auto& s) { std::swap(s.session_start, s.session_end); }},
      {"empty session", [](auto& s) { s.session_end = s.session_start; }},
      {"past the day", [](auto& s) { s.session_end = 86400.5; }},
      {"NaN start", [](auto& s) { s.session_start = NAN; }},
      {"breaks overlap", [](auto& s) { s.breaks = overlapping, s.n_breaks = 2; }},
      {"break outside the session", [](auto& s) { s.breaks = &outside; }},
      {"empty break", [](auto& s) { s.breaks = &empty_break; }},
      {"breaks missing", [](auto& s) { s.breaks = nullptr; }},
      {"auction ends before its uncross", [](auto& s) { s.open_auction = &bad_auction; }},
      {"calendar out of order", [](auto& s) { s.has_calendar = 1, s.calendar = unordered, s.n_calendar = 2; }},
      {"calendar with an invalid date", [](auto& s) { s.has_calendar = 1, s.calendar = invalid, s.n_calendar = 1; }},
      {"calendar missing", [](auto& s) { s.has_calendar = 1, s.calendar = nullptr, s.n_calendar = 3; }},
  };
  EXPECT_EQ(c_tidewell_profile_new(nullptr), nullptr);
  for (const auto& c : cases) {
    // Each case starts from a fresh valid description and breaks exactly one rule, so a refusal
    // can only come from that rule.
    tidewell_profile_desc_t s = base_desc();
    c.change(s);
    exchange_profile_t* p = c_tidewell_profile_new(&s);
    EXPECT_EQ(p, nullptr) << c.why;
    // A profile that is wrongly accepted is released so that it does not hold one of the limited
    // run-time slots.
    if (p) c_tidewell_profile_free(p);
  }
}

TEST_F(Tidewell, RuntimeProfileRecord) {
  // The two zero fields leave the auction without a no_cancel stage while a frozen stage is
  // present, as the checks below confirm.
  static const tidewell_auction_desc_t open{hm(9, 0),  hm(9, 0),  hm(9, 10), 0,        0,
                                            hm(9, 10), hm(9, 20), hm(9, 20), hm(9, 30)};
  tidewell_profile_desc_t s = base_desc();
  // A fractional offset is expected back unchanged.
  s.tz_offset_seconds = 19800.7;
  s.tz_name = "Somewhere/Else";
  s.open_auction = &open;
  exchange_profile_t* p = c_tidewell_profile_new(&s);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->profile_id, "RT");
  EXPECT_STREQ(p->tz_name, "Somewhere/Else");
  // The time zone name is copied, so the description's strings need not outlive the profile.
  EXPECT_NE(p->tz_name, s.tz_name) << "copied";
  EXPECT_EQ(p->tz_offset_seconds, 19800.7);
  EXPECT_EQ(p->session_length_seconds, 14400.0);
  EXPECT_EQ(p->close_call_auction, nullptr);
  ASSERT_NE(p->open_call_auction, nullptr);
  EXPECT_EQ(p->open_call_auction->no_cancel, nullptr);
  ASSERT_NE(p->open_call_auction->frozen, nullptr);
  EXPECT_EQ(p->resolve_auction_phase(hm(9, 15)), AUCTION_PHASE_FROZEN);
  EXPECT_EQ(p->resolve_auction_phase(hm(9, 25)), AUCTION_PHASE_UNCROSSING);
  EXPECT_EQ(p->resolve_session_phase(hm(9, 25)), SESSION_PHASE_OPEN_AUCTION);
  EXPECT_EQ(p->resolve_session_phase(hm(12, 0)), SESSION_PHASE_BREAK);
  EXPECT_EQ(p->resolve_session_phase(hm(10, 0)), SESSION_PHASE_CONTINUOUS);
  EXPECT_EQ(p->resolve_session_type(2024, 1, 6), SESSION_TYPE_NORMINAL) << "no calendar: every day trades";
  EXPECT_EQ(EX_PROFILE_CN.resolve_session_phase(hm(9, 0)), SESSION_PHASE_PREOPEN) << "CN unchanged";
  // An inactive run-time profile is released with 0.
  EXPECT_EQ(c_tidewell_profile_free(p), 0);
}

// Two run-time profiles answer from their own data although their callbacks take no profile.
// Inside its calendar's span a day trades when listed; outside it, weekdays trade.
TEST_F(Tidewell, RuntimeProfilesKeepTheirOwnResolvers) {
  // make is the fixture's helper, and its designated initializers override the default calendar
  // and id.
  exchange_profile_t* a = make({.calendar = {D(2024, 1, 2), D(2024, 1, 4)}, .id = "A"});
  exchange_profile_t* b = make({.calendar = {D(2024, 1, 3), D(2024, 1, 5)}, .id = "B"});
  ASSERT_TRUE(a && b);
  // Each run-time profile gets its own resolver function, since the callback receives only a date.
  EXPECT_NE(a->resolve_session_type, b->resolve_session_type);
  const struct {
    session_date_t d;
    int a, b;
  } cases[] = {
      {D(2024, 1, 1), 1, 1}, {D(2024, 1, 2), 1, 1}, {D(2024, 1, 3), 0, 1},
      {D(2024, 1, 4), 1, 0}, {D(2024, 1, 5), 1, 1}, {D(2024, 1, 6), 0, 0},
  };
  for (const auto& c : cases) {
    // For A, whose span is 2 to 4 January, 2024-01-01 is a Monday before the span and trades,
    // while the 3rd is inside the span but unlisted and does not. The 6th is a Saturday, which
    // does not trade in either profile.
    EXPECT_EQ(a->resolve_session_type(c.d.year, c.d.month, c.d.day), c.a) << "A " << str(c.d);
    EXPECT_EQ(b->resolve_session_type(c.d.year, c.d.month, c.d.day), c.b) << "B " << str(c.d);
  }
  const session_date_t lo = D(2024, 1, 1), hi = D(2024, 1, 7);
  // The first two days trade as weekdays before B's span, the 3rd and 5th are listed, and the
  // weekend of the 6th and 7th is left out.
  ep_test::expect_calendar(b->get_trade_calendar(&lo, &hi),
                           {D(2024, 1, 1), D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 5)}, SESSION_TYPE_NORMINAL, "B");
}

TEST_F(Tidewell, RuntimeCacheAndRelease) {
  exchange_profile_t* p = make();
  // fill_cache refuses a profile that is not the active one.
  EXPECT_EQ(c_tidewell_fill_cache(p), -1) << "not active";
  c_ex_profile_activate(p);
  ASSERT_NE(EX_TRADE_CALENDAR_CACHE, nullptr);
  // make() supplies a three-day calendar whose last entry is 2024-01-05, as the check below shows.
  EXPECT_EQ(EX_TRADE_CALENDAR_CACHE->n_days, 3u);
  free(EX_TRADE_CALENDAR_CACHE);
  EX_TRADE_CALENDAR_CACHE = nullptr;
  EXPECT_EQ(c_tidewell_fill_cache(p), 0);
  ASSERT_NE(EX_TRADE_CALENDAR_CACHE, nullptr);
  EXPECT_EQ(str(EX_TRADE_CALENDAR_CACHE->dates[2]), str(D(2024, 1, 5, 1)));
  // Release is refused for the active profile, the built-in profiles and null.
  EXPECT_EQ(c_tidewell_profile_free(p), -1) << "the active profile is kept";
  EXPECT_EQ(c_tidewell_profile_free(&EX_PROFILE_CN), -1);
  EXPECT_EQ(c_tidewell_profile_free(&EX_PROFILE_DEFAULT), -1);
  EXPECT_EQ(c_tidewell_profile_free(nullptr), -1);

  // Activating a profile without a calendar leaves the cache empty, and filling it fails.
  exchange_profile_t* no_calendar = make({.with_calendar = false});
  c_ex_profile_activate(no_calendar);
  EXPECT_EQ(EX_TRADE_CALENDAR_CACHE, nullptr);
  EXPECT_EQ(c_tidewell_fill_cache(no_calendar), -1);
}

TEST_F(Tidewell, RuntimeSlotsRunOutAndComeBack) {
  std::vector<exchange_profile_t*> made;
  for (;;) {
    exchange_profile_t* p = ep_test::make_test_profile();
    if (!p) break;
    made.push_back(p);
    // The 64 bound stops the loop if creation never fails. The expected limit is 16 slots.
    ASSERT_LE(made.size(), 64u);
  }
  EXPECT_EQ(made.size(), 16u);
  ASSERT_EQ(c_tidewell_profile_free(made.back()), 0);
  // Releasing the same profile a second time returns -1.
  EXPECT_EQ(c_tidewell_profile_free(made.back()), -1) << "already released";
  made.pop_back();
  // The slot freed above can be used again by a new profile.
  exchange_profile_t* again = ep_test::make_test_profile();
  EXPECT_NE(again, nullptr);
  if (again) made.push_back(again);
  for (exchange_profile_t* p : made) EXPECT_EQ(c_tidewell_profile_free(p), 0);
}

}  // namespace
