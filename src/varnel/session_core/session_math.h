// Session arithmetic that reads no process-wide state: everything it needs comes in through
// its arguments. The profile library builds its own records with it, and the active-profile
// conversions (active_profile.h) apply it to EX_PROFILE.
#ifndef VARNEL_SESSION_CORE_SESSION_MATH_H
#define VARNEL_SESSION_CORE_SESSION_MATH_H

#include "session_core/session_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// The machine's current UTC offset in seconds, positive east of Greenwich; read anew each call.
double c_ex_profile_local_utc_offset_seconds(void);

// Trading seconds since the session start of `profile` at `seconds` since local midnight, with
// its breaks removed; 0 for no profile.
double c_ex_profile_break_adjusted_of(const exchange_profile_t* profile, double seconds);

// Writes hour, minute, second and nanosecond of a time of day in [0, 86400) and leaves the
// elapsed seconds and the phase alone. -1 (nothing written) for no output or a time outside.
int c_ex_profile_time_fields(double seconds, session_time_t* out);

// Splits local seconds since the epoch into a day ordinal and the seconds into that day, the
// two always consistent (seconds in [0, 86400) of exactly that day). -1 when the value is not
// finite or its day lies outside 0001-01-01..9999-12-31; nothing is written then.
int c_ex_profile_split_local(double local_seconds, uint32_t* ordinal, double* seconds_of_day);

// Index of the last entry of `calendar` not after `date`; 0 when `date` lies before the
// range's start_date, n_days - 1 after its end_date; -1 for no date, no calendar, no entries,
// or when every entry lies after `date`. Callers must test for -1 before indexing.
int64_t c_ex_profile_calendar_bisect(const session_date_t* date, const session_date_range_t* calendar);

// A zeroed calendar block with room for `n_days` entries and n_days set; NULL when the size
// does not fit or memory runs out. Release it with free.
session_date_range_t* c_ex_profile_calendar_alloc(uint64_t n_days);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
