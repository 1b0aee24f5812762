// The exported variables, promotion and the CN calendar entry.
#include <stdlib.h>

#include "cn_profile.h"
#include "session_core/session_math.h"
#include "tidewell_internal.h"

extern "C" {
TIDEWELL_API exchange_profile_t* EX_PROFILE = nullptr;
TIDEWELL_API exchange_profile_t EX_PROFILE_DEFAULT = {};
TIDEWELL_API exchange_profile_t EX_PROFILE_CN = {};
TIDEWELL_API session_date_range_t* EX_TRADE_CALENDAR_CACHE = nullptr;
TIDEWELL_API profile_listener_t* EX_PROFILE_ACTIVATION_LISTENERS = nullptr;
}

namespace {

// Once set, promotion returns 0 at once, keeping the default profile's zone offset from the first
// call.
bool g_promoted = false;

int build_default() {
  tidewell_profile_desc_t s{};
  s.profile_id = "DEFAULT";
  s.session_start = 0.0;
  s.session_end = SECONDS_PER_DAY;
  s.tz_offset_seconds = c_ex_profile_local_utc_offset_seconds();
  return tidewell::build_profile(tidewell::kDefaultSlot, &EX_PROFILE_DEFAULT, &s, 0, 0);
}

int build_cn() {
  using namespace tidewell;
  cn_calendar_days days = cn_trading_days();
  // Without its trading days CN cannot be built, so promotion fails.
  if (!days.days) return -1;
  const tidewell_profile_desc_t s = cn_desc(&kCnLunchBreak, &kCnOpenAuction, &kCnCloseAuction, days);
  // The fixed 1990-2099 span is passed explicitly, so the per-day table covers every day of it,
  // not just the first to the last listed trading day.
  const int rc = build_profile(kCnSlot, &EX_PROFILE_CN, &s, days.span_first, days.span_last);
  // build_profile keeps its own copy, so the temporary list is freed whatever the outcome.
  free(days.days);
  return rc;
}

}  // namespace

extern "C" {

TIDEWELL_API int c_ex_profile_promote_globals(void) {
  if (g_promoted) return 0;
  // Lets tests see how the system reacts to a library that cannot set its globals up.
  if (getenv("C_TIDEWELL_REFUSE_PROMOTION")) return -1;
  if (build_default() != 0) return -1;
  if (build_cn() != 0) {
    // The default slot is released as well, so a later call rebuilds both profiles from scratch;
    // EX_PROFILE stays NULL.
    tidewell::release_model(tidewell::slot(tidewell::kDefaultSlot));
    return -1;
  }
  EX_PROFILE = &EX_PROFILE_DEFAULT;
  g_promoted = true;
  return 0;
}

TIDEWELL_API session_date_range_t* c_ex_profile_cn_get_calendar(void) {
  if (!g_promoted || EX_PROFILE != &EX_PROFILE_CN) return nullptr;
  // A failed copy leaves the cache NULL, which is what is returned then.
  tidewell::fill_cache_from(tidewell::slot(tidewell::kCnSlot));
  return EX_TRADE_CALENDAR_CACHE;
}

}  // extern "C"
