// Session records shared by the exchange-profile code, the profile library (c_tidewell) and
// every market-data record header. They are binary interfaces: each layout is fixed to the
// byte and checked below, so a change that moves a field fails to compile.
#ifndef VARNEL_SESSION_CORE_SESSION_RECORDS_H
#define VARNEL_SESSION_CORE_SESSION_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <assert.h>
#include <stdalign.h>
#include <stdbool.h>
#endif

// The time units are doubles, so timestamp arithmetic that uses them stays in floating point.
#define SECONDS_PER_DAY 86400.0
#define SECONDS_PER_HOUR 3600.0
#define SECONDS_PER_MINUTE 60.0
#define NANOS_PER_SECOND 1e9
#define MICROS_PER_SECOND 1e6
// Ordinal of 1970-01-01, with 0001-01-01 as day 1: 1969 * 365 + 492 - 19 + 4 = 719162 days lie
// before 1970, so 1970-01-01 is day 719163.
#define UNIX_EPOCH_ORDINAL 719163
#define EX_PROFILE_MIN_YEAR 1
#define EX_PROFILE_MAX_YEAR 9999
// Ordinal of 9999-12-31: 9999 * 365 + 2499 - 99 + 24 = 3652059. c_ex_profile_split_local and
// c_ex_profile_date_from_ordinal refuse any day above it.
#define EX_PROFILE_MAX_ORDINAL 3652059
// The size of the inline profile_id array, which puts session_start at offset 64.
#define EX_PROFILE_ID_SIZE 64

static_assert(SECONDS_PER_DAY == 24 * SECONDS_PER_HOUR && SECONDS_PER_HOUR == 60 * SECONDS_PER_MINUTE,
              "time units disagree");
static_assert(NANOS_PER_SECOND == 1000 * MICROS_PER_SECOND, "sub-second units disagree");

#ifdef __cplusplus
extern "C" {
#endif

// The codes of the three enumerations, each one list of (member, code) in the order the Python
// enumerations show them. The C enums below and the Python enumerations of the exchange-profile
// module are both made from these lists, so the two cannot drift apart.

// Kind of trading day (session_date_t.session_type).
#define SESSION_TYPE_CODES(X) \
  X(NON_TRADING, 0)           \
  X(NORMINAL, 1)              \
  X(SUSPENDED, 2)             \
  X(HALF_DAY, 4)              \
  X(CIRCUIT_BREAK, 16)

// Phase of a time of day (session_time_t.session_phase).
#define SESSION_PHASE_CODES(X) \
  X(UNKNOWN, 0)                \
  X(PREOPEN, 64)               \
  X(OPEN_AUCTION, 128)         \
  X(CONTINUOUS, 208)           \
  X(BREAK, 16)                 \
  X(SUSPENDED, 32)             \
  X(CLOSE_AUCTION, 192)        \
  X(CLOSED, 48)

// Stage of a call auction.
#define AUCTION_PHASE_CODES(X) \
  X(ACTIVE, 1)                 \
  X(NO_CANCEL, 2)              \
  X(FROZEN, 3)                 \
  X(UNCROSSING, 4)             \
  X(DONE, 5)

// Each code list is expanded with a macro that adds a prefix, so X(HALF_DAY, 4) becomes
// SESSION_TYPE_HALF_DAY = 4. The macros are undefined afterwards, so the short names do not leak
// to includers.
#define VARNEL_SESSION_TYPE_ENUMERATOR(name, code) SESSION_TYPE_##name = code,
#define VARNEL_SESSION_PHASE_ENUMERATOR(name, code) SESSION_PHASE_##name = code,
#define VARNEL_AUCTION_PHASE_ENUMERATOR(name, code) AUCTION_PHASE_##name = code,
// Session type codes are not contiguous (0, 1, 2, 4, 16). Phase codes go up to 208, which still
// fits the uint8_t session_phase field.
enum session_type_code { SESSION_TYPE_CODES(VARNEL_SESSION_TYPE_ENUMERATOR) };
enum session_phase_code { SESSION_PHASE_CODES(VARNEL_SESSION_PHASE_ENUMERATOR) };
enum auction_phase_code { AUCTION_PHASE_CODES(VARNEL_AUCTION_PHASE_ENUMERATOR) };
#undef VARNEL_SESSION_TYPE_ENUMERATOR
#undef VARNEL_SESSION_PHASE_ENUMERATOR
#undef VARNEL_AUCTION_PHASE_ENUMERATOR

// With 2-byte alignment the record is 6 bytes and holds no padding, so an array of dates has a
// 6-byte stride.
typedef struct session_date_t {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  // Holds a SESSION_TYPE code.
  int16_t session_type;
} session_date_t;

// The 8-byte double comes first and the four single bytes fill the tail, so the record is exactly
// 16 bytes.
typedef struct session_time_t {
  double elapsed_seconds;
  uint32_t nanosecond;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t session_phase;
} session_time_t;

// Two 16-byte times plus one double make 40 bytes with no padding.
typedef struct session_time_range_t {
  session_time_t start_time;
  session_time_t end_time;
  double elapsed_seconds;
} session_time_range_t;

// One calloc'd block of 24 + 6 * n_days bytes, released with free.
typedef struct session_date_range_t {
  // c_ex_profile_calendar_bisect compares a date with these two bounds before it searches, and
  // clamps to the first or last index when the date falls outside them.
  session_date_t start_date;
  session_date_t end_date;
  // Two 6-byte dates end at offset 12; these 4 bytes make that gap explicit so that n_days lands
  // 8-aligned at 16.
  uint32_t padding;
  // The bisection assumes dates[0..n_days) is sorted in ascending date order.
  uint64_t n_days;
  // A flexible array that starts right after the 24-byte header. c_ex_profile_calendar_alloc
  // checks that 24 + 6 * n_days fits size_t before it allocates.
  session_date_t dates[];
} session_date_range_t;

// The padding fields keep timestamp 8-aligned at offset 24 and round the record up to 48 bytes.
// ordinal uses the same day numbering as calendar.cpp.
typedef struct session_datetime_t {
  session_time_t time;
  session_date_t date;
  uint16_t padding0;
  double timestamp;
  double ts;
  uint32_t ordinal;
  uint32_t padding1;
} session_datetime_t;

// The three stage ranges are held by pointer and the other times inline: 16 + 3 * 8 + 16 + 16 = 72
// bytes.
typedef struct call_auction_t {
  session_time_t auction_start;
  session_time_range_t* active;
  session_time_range_t* no_cancel;
  session_time_range_t* frozen;
  session_time_t uncross;
  session_time_t auction_end;
} call_auction_t;

// c_ex_profile_break_adjusted_of walks next_break and stops at the first break that starts at or
// after x, so the list must be in time order. Example: start 34200, one break 41400..46800 of 5400
// s; for x = 50400 it gives 50400 - 5400 - 34200 = 10800.
typedef struct session_break_t {
  session_time_t break_start;
  session_time_t break_end;
  // These are on the same seconds-since-midnight scale as the x passed to
  // c_ex_profile_break_adjusted_of.
  double break_start_ts;
  double break_end_ts;
  double break_length_seconds;
  struct session_break_t* next_break;
} session_break_t;

// Declared ahead of the struct so that the callback types below can name it.
typedef struct exchange_profile_t exchange_profile_t;

typedef void (*ex_profile_hook_t)(exchange_profile_t* profile);
typedef session_date_range_t* (*ex_profile_calendar_fn_t)(const session_date_t* start, const session_date_t* end);
// Maps seconds since midnight to a phase code.
typedef int (*ex_profile_phase_fn_t)(double seconds_since_midnight);
typedef int (*ex_profile_session_type_fn_t)(uint16_t year, uint8_t month, uint8_t day);

// One exchange's session shape, zone and resolvers. The last four callbacks are always set.
struct exchange_profile_t {
  char profile_id[EX_PROFILE_ID_SIZE];
  session_time_t session_start;
  session_time_t session_end;
  // At or before session_start_ts, c_ex_profile_break_adjusted_of returns a zero or negative
  // offset from it. At or after session_end_ts it returns x + session_length_seconds -
  // session_end_ts, which equals session_length_seconds exactly at the close.
  double session_start_ts;
  double session_end_ts;
  double session_length_seconds;
  call_auction_t* open_call_auction;
  call_auction_t* close_call_auction;
  session_break_t* session_breaks;
  char* tz_name;
  double tz_offset_seconds;
  ex_profile_hook_t on_activate;
  ex_profile_hook_t on_deactivate;
  ex_profile_calendar_fn_t get_trade_calendar;
  ex_profile_phase_fn_t resolve_auction_phase;
  ex_profile_phase_fn_t resolve_session_phase;
  ex_profile_session_type_fn_t resolve_session_type;
};

// user_data is passed back unchanged from the listener node.
typedef void (*ex_profile_listener_fn_t)(exchange_profile_t* old_profile, exchange_profile_t* new_profile,
                                         void* user_data);

// A node of the activation-listener list. The first four fields are the shared layout; the
// last two are private to the list code (a node unlinked while listeners are being called is
// parked until the walk ends, see activation.cpp).
typedef struct profile_listener_t {
  uintptr_t id;
  ex_profile_listener_fn_t callback;
  void* user_data;
  struct profile_listener_t* next;
  // The list code sets these when it unlinks a node during a walk.
  struct profile_listener_t* retired_next;
  int retired;
} profile_listener_t;

#ifdef __cplusplus
}  // extern "C"
#endif

// Stringizing makes the message name the field, as in "session_date_t.day moved".
#define VARNEL_CHECK_FIELD(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " moved")

// An alignment of 2 is what allows the 6-byte stride of dates[].
static_assert(sizeof(session_date_t) == 6 && alignof(session_date_t) == 2, "session_date_t layout");
VARNEL_CHECK_FIELD(session_date_t, year, 0);
VARNEL_CHECK_FIELD(session_date_t, month, 2);
VARNEL_CHECK_FIELD(session_date_t, day, 3);
VARNEL_CHECK_FIELD(session_date_t, session_type, 4);

static_assert(sizeof(session_time_t) == 16 && alignof(session_time_t) == 8, "session_time_t layout");
VARNEL_CHECK_FIELD(session_time_t, elapsed_seconds, 0);
VARNEL_CHECK_FIELD(session_time_t, nanosecond, 8);
VARNEL_CHECK_FIELD(session_time_t, hour, 12);
VARNEL_CHECK_FIELD(session_time_t, minute, 13);
VARNEL_CHECK_FIELD(session_time_t, second, 14);
VARNEL_CHECK_FIELD(session_time_t, session_phase, 15);

static_assert(sizeof(session_time_range_t) == 40, "session_time_range_t layout");
VARNEL_CHECK_FIELD(session_time_range_t, start_time, 0);
VARNEL_CHECK_FIELD(session_time_range_t, end_time, 16);
VARNEL_CHECK_FIELD(session_time_range_t, elapsed_seconds, 32);

// The flexible array adds nothing to sizeof, so this is the header alone.
static_assert(sizeof(session_date_range_t) == 24, "session_date_range_t header layout");
VARNEL_CHECK_FIELD(session_date_range_t, start_date, 0);
VARNEL_CHECK_FIELD(session_date_range_t, end_date, 6);
VARNEL_CHECK_FIELD(session_date_range_t, padding, 12);
VARNEL_CHECK_FIELD(session_date_range_t, n_days, 16);
VARNEL_CHECK_FIELD(session_date_range_t, dates, 24);

static_assert(sizeof(session_datetime_t) == 48 && alignof(session_datetime_t) == 8, "session_datetime_t layout");
VARNEL_CHECK_FIELD(session_datetime_t, time, 0);
VARNEL_CHECK_FIELD(session_datetime_t, date, 16);
VARNEL_CHECK_FIELD(session_datetime_t, padding0, 22);
VARNEL_CHECK_FIELD(session_datetime_t, timestamp, 24);
VARNEL_CHECK_FIELD(session_datetime_t, ts, 32);
VARNEL_CHECK_FIELD(session_datetime_t, ordinal, 40);
VARNEL_CHECK_FIELD(session_datetime_t, padding1, 44);

static_assert(sizeof(call_auction_t) == 72, "call_auction_t layout");
VARNEL_CHECK_FIELD(call_auction_t, auction_start, 0);
VARNEL_CHECK_FIELD(call_auction_t, active, 16);
VARNEL_CHECK_FIELD(call_auction_t, no_cancel, 24);
VARNEL_CHECK_FIELD(call_auction_t, frozen, 32);
VARNEL_CHECK_FIELD(call_auction_t, uncross, 40);
VARNEL_CHECK_FIELD(call_auction_t, auction_end, 56);

static_assert(sizeof(session_break_t) == 64, "session_break_t layout");
VARNEL_CHECK_FIELD(session_break_t, break_start, 0);
VARNEL_CHECK_FIELD(session_break_t, break_end, 16);
VARNEL_CHECK_FIELD(session_break_t, break_start_ts, 32);
VARNEL_CHECK_FIELD(session_break_t, break_end_ts, 40);
VARNEL_CHECK_FIELD(session_break_t, break_length_seconds, 48);
VARNEL_CHECK_FIELD(session_break_t, next_break, 56);

// The last callback sits at 200, so the size is 208.
static_assert(sizeof(exchange_profile_t) == 208, "exchange_profile_t layout");
VARNEL_CHECK_FIELD(exchange_profile_t, profile_id, 0);
VARNEL_CHECK_FIELD(exchange_profile_t, session_start, 64);
VARNEL_CHECK_FIELD(exchange_profile_t, session_end, 80);
VARNEL_CHECK_FIELD(exchange_profile_t, session_start_ts, 96);
VARNEL_CHECK_FIELD(exchange_profile_t, session_end_ts, 104);
VARNEL_CHECK_FIELD(exchange_profile_t, session_length_seconds, 112);
VARNEL_CHECK_FIELD(exchange_profile_t, open_call_auction, 120);
VARNEL_CHECK_FIELD(exchange_profile_t, close_call_auction, 128);
VARNEL_CHECK_FIELD(exchange_profile_t, session_breaks, 136);
VARNEL_CHECK_FIELD(exchange_profile_t, tz_name, 144);
VARNEL_CHECK_FIELD(exchange_profile_t, tz_offset_seconds, 152);
VARNEL_CHECK_FIELD(exchange_profile_t, on_activate, 160);
VARNEL_CHECK_FIELD(exchange_profile_t, on_deactivate, 168);
VARNEL_CHECK_FIELD(exchange_profile_t, get_trade_calendar, 176);
VARNEL_CHECK_FIELD(exchange_profile_t, resolve_auction_phase, 184);
VARNEL_CHECK_FIELD(exchange_profile_t, resolve_session_phase, 192);
VARNEL_CHECK_FIELD(exchange_profile_t, resolve_session_type, 200);

// Only the four shared fields are pinned here; the parked-node fields stay private to the list
// code.
VARNEL_CHECK_FIELD(profile_listener_t, id, 0);
VARNEL_CHECK_FIELD(profile_listener_t, callback, 8);
VARNEL_CHECK_FIELD(profile_listener_t, user_data, 16);
VARNEL_CHECK_FIELD(profile_listener_t, next, 24);

#endif
