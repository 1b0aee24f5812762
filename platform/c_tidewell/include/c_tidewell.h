// c_tidewell: the process-wide exchange-profile records and pointers (C ABI).
//
// Two profiles are built in:
// - EX_PROFILE_DEFAULT, id "DEFAULT": session 00:00 to the end of the day (session_end_ts
//   86400, its record 23:59:59.999999, as datetime.time.max), no breaks or auctions, the machine's UTC offset at
//   promotion, no zone name, every day NORMINAL, CONTINUOUS all day, never a calendar cache.
// - EX_PROFILE_CN, id "CN": UTC+8 "Asia/Shanghai"; session 09:30-15:00 with a break
//   11:30-13:00 (14400 trading seconds); open call auction 09:15-09:30 (orders accepted
//   09:15-09:20, no cancels 09:20-09:25, uncross 09:25) and close call auction 14:57-15:00
//   (no cancels, uncross at 15:00). Phases PREOPEN, OPEN_AUCTION, CONTINUOUS, BREAK,
//   CLOSE_AUCTION, CLOSED. Its calendar is the Shanghai Stock Exchange's for 2005-2026 (the
//   holidays are shipped as data, cn_holidays.inc); outside those years weekdays count as
//   trading days and weekends do not. The cache is filled when CN becomes active and by
//   c_ex_profile_cn_get_calendar.
// Auction phase resolvers give the running auction's stage, AUCTION_PHASE_DONE once an
// auction has ended and none runs, and 0 (no AuctionPhase member) before the first auction of
// the day or in a profile without auctions.
//
// Further profiles can be built at run time for tests with c_tidewell_profile_new; they never
// change the two built-in ones.
//
// Every variable here is unguarded: all users hold the Python interpreter lock.
#ifndef C_TIDEWELL_H
#define C_TIDEWELL_H

#include <stddef.h>

#include "session_core/session_records.h"

#define TIDEWELL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// The active profile; NULL until c_ex_profile_promote_globals succeeds. Written only by
// c_ex_profile_activate.
TIDEWELL_API extern exchange_profile_t* EX_PROFILE;
TIDEWELL_API extern exchange_profile_t EX_PROFILE_DEFAULT;
TIDEWELL_API extern exchange_profile_t EX_PROFILE_CN;
// Trading calendar of the active profile (calloc'd) or NULL. Every profile switch frees it.
TIDEWELL_API extern session_date_range_t* EX_TRADE_CALENDAR_CACHE;
// Head of the activation-listener list; nodes are made and freed by the exchange-profile core.
TIDEWELL_API extern profile_listener_t* EX_PROFILE_ACTIVATION_LISTENERS;

// Readies the variables and makes the default profile active: 0 on success. The default
// profile's zone offset is the machine's at the first call; later calls change nothing.
TIDEWELL_API int c_ex_profile_promote_globals(void);

// Fills the calendar cache with the CN calendar when the CN profile is active and the cache is
// empty. Returns the cache (borrowed: never free it) when CN is active, else NULL.
TIDEWELL_API session_date_range_t* c_ex_profile_cn_get_calendar(void);

// ---- Profiles built at run time (test fixtures) ----

// Times are seconds since local midnight, within [0, 86400].
typedef struct tidewell_break_desc_t {
  double start;
  double end;
} tidewell_break_desc_t;

// One call auction. A stage whose end is not after its start is absent (NULL in the record).
typedef struct tidewell_auction_desc_t {
  double auction_start;
  double active_start, active_end;
  double no_cancel_start, no_cancel_end;
  double frozen_start, frozen_end;
  double uncross;
  double auction_end;
} tidewell_auction_desc_t;

typedef struct tidewell_profile_desc_t {
  const char* profile_id;  // required, shorter than EX_PROFILE_ID_SIZE bytes; copied
  double session_start;    // 0 <= start < end <= 86400
  double session_end;
  const tidewell_break_desc_t* breaks;  // n_breaks entries, ascending, inside the session
  size_t n_breaks;
  double tz_offset_seconds;                      // taken as given (any value, NaN included)
  const char* tz_name;                           // NULL for none; copied
  const tidewell_auction_desc_t* open_auction;   // NULL for none; copied
  const tidewell_auction_desc_t* close_auction;  // NULL for none; copied
  // With has_calendar set, `calendar` (n_calendar valid dates, strictly ascending; copied) is
  // the profile's trading calendar: it fills the cache on activation (n_calendar may be 0 for
  // an empty cache), answers get_trade_calendar, and gives the session type (a date inside
  // the calendar's span is NORMINAL when listed and NON_TRADING otherwise; outside the span
  // weekdays are NORMINAL and weekends NON_TRADING). Without it every day is NORMINAL, every
  // day is a trading day and the profile never fills the cache.
  int has_calendar;
  const session_date_t* calendar;
  size_t n_calendar;
} tidewell_profile_desc_t;

// A new profile record built from `desc`, or NULL when the description is invalid, all run-time
// slots are taken (16), or memory runs out. Its session phase is PREOPEN before the session,
// OPEN_AUCTION / CLOSE_AUCTION inside an auction, BREAK inside a break, CONTINUOUS elsewhere in
// the session and CLOSED from its end on.
TIDEWELL_API exchange_profile_t* c_tidewell_profile_new(const tidewell_profile_desc_t* desc);

// Releases a profile made by c_tidewell_profile_new: 0, or -1 when `profile` is not one of
// those or is the active profile. Views of the record must be gone before this is called.
TIDEWELL_API int c_tidewell_profile_free(exchange_profile_t* profile);

// Fills the cache from the calendar of `profile` when it is the active profile, has a calendar
// and the cache is empty (the cache only ever holds the active profile's calendar). 0 when
// the cache is set afterwards; -1 when `profile` is not active, has no calendar or memory runs
// out.
TIDEWELL_API int c_tidewell_fill_cache(exchange_profile_t* profile);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
