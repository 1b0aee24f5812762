// Shared helpers of the exchange-profile native tests.
#ifndef VARNEL_TESTS_EXCHANGE_PROFILE_FIXTURES_H
#define VARNEL_TESTS_EXCHANGE_PROFILE_FIXTURES_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "c_tidewell.h"
#include "exchange_profile/core/activation.h"
#include "exchange_profile/core/active_profile.h"
#include "session_core/calendar.h"

namespace ep_test {

inline session_date_t D(int y, int m, int d, int type = 0) {
  return session_date_t{static_cast<uint16_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d),
                        static_cast<int16_t>(type)};
}

inline std::string str(const session_date_t& d) {
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d/%d", d.year, d.month, d.day, d.session_type);
  return buf;
}

inline bool same_day(const session_date_t& a, const session_date_t& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

// Checks a calendar returned by a lookup against the expected days (none: no calendar at all)
// and frees it. `type` is the session type every entry must carry, or -1 to skip that check.
inline void expect_calendar(session_date_range_t* r, const std::vector<session_date_t>& days, int type,
                            const std::string& what) {
  if (days.empty()) {
    EXPECT_EQ(r, nullptr) << what;
    free(r);
    return;
  }
  ASSERT_NE(r, nullptr) << what;
  ASSERT_EQ(r->n_days, days.size()) << what;
  for (size_t i = 0; i < days.size(); ++i) {
    EXPECT_TRUE(same_day(r->dates[i], days[i])) << what << ": entry " << i << " is " << str(r->dates[i]);
    if (type >= 0) {
      EXPECT_EQ(r->dates[i].session_type, type) << what << ": entry " << i;
    }
  }
  EXPECT_TRUE(same_day(r->start_date, days.front())) << what;
  EXPECT_TRUE(same_day(r->end_date, days.back())) << what;
  EXPECT_NE(r, EX_TRADE_CALENDAR_CACHE) << what << ": a copy, never the cache";
  free(r);
}

constexpr double hm(int h, int m, double s = 0) { return h * 3600.0 + m * 60.0 + s; }

// Promotes the library once and makes sure the default profile is active with no cache.
inline void reset_to_default() {
  ASSERT_EQ(c_ex_profile_promote_globals(), 0);
  c_ex_profile_activate(&EX_PROFILE_DEFAULT);
  ASSERT_EQ(EX_PROFILE, &EX_PROFILE_DEFAULT);
  free(EX_TRADE_CALENDAR_CACHE);
  EX_TRADE_CALENDAR_CACHE = nullptr;
}

struct profile_options {
  double tz_offset = 0.0;
  bool with_calendar = true;
  std::vector<session_date_t> calendar = {D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 5)};
  const char* id = "TEST";
};

// A session 09:30-15:00 with a break 11:30-13:00 (14400 trading seconds), built at run time.
inline exchange_profile_t* make_test_profile(const profile_options& o = {}) {
  static const tidewell_break_desc_t lunch{hm(11, 30), hm(13, 0)};
  tidewell_profile_desc_t s{};
  s.profile_id = o.id;
  s.session_start = hm(9, 30);
  s.session_end = hm(15, 0);
  s.breaks = &lunch;
  s.n_breaks = 1;
  s.tz_offset_seconds = o.tz_offset;
  s.has_calendar = o.with_calendar;
  s.calendar = o.calendar.data();
  s.n_calendar = o.calendar.size();
  return c_tidewell_profile_new(&s);
}

// Each test starts from the default profile and leaves it active again, releasing the
// run-time profiles it made.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_to_default(); }
  void TearDown() override { reset(); }
  // Back to the default profile, releasing every run-time profile made so far.
  void reset() {
    reset_to_default();
    for (exchange_profile_t* p : made_) EXPECT_EQ(c_tidewell_profile_free(p), 0);
    made_.clear();
  }
  exchange_profile_t* make(const profile_options& o = {}) {
    exchange_profile_t* p = make_test_profile(o);
    EXPECT_NE(p, nullptr);
    if (p) made_.push_back(p);
    return p;
  }
  // Makes a test profile active; its calendar (if any) fills the cache on activation.
  exchange_profile_t* activate_test(const profile_options& o = {}) {
    exchange_profile_t* p = make(o);
    if (p) c_ex_profile_activate(p);
    return p;
  }

 private:
  std::vector<exchange_profile_t*> made_;
};

// Runs a block with no active profile and no cache, restoring both afterwards.
class NoActiveProfile {
 public:
  NoActiveProfile() : saved_(EX_PROFILE), cache_(EX_TRADE_CALENDAR_CACHE) {
    EX_PROFILE = nullptr;
    EX_TRADE_CALENDAR_CACHE = nullptr;
  }
  ~NoActiveProfile() {
    EX_PROFILE = saved_;
    EX_TRADE_CALENDAR_CACHE = cache_;
  }

 private:
  exchange_profile_t* saved_;
  session_date_range_t* cache_;
};

// Sets TZ for the lifetime of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace ep_test

#endif
