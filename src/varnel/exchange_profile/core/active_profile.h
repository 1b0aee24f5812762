// Conversions between Unix time and session records through the active profile (EX_PROFILE
// of c_tidewell): its zone offset, session shape, breaks, resolvers and calendar cache.
// No routine here allocates except the two that return a new block, which the caller
// releases with free.
#ifndef VARNEL_EXCHANGE_PROFILE_ACTIVE_PROFILE_H
#define VARNEL_EXCHANGE_PROFILE_ACTIVE_PROFILE_H

#include "session_core/session_records.h"
#include "session_core/session_math.h"

#ifdef __cplusplus
extern "C" {
#endif

double c_ex_profile_break_adjusted(double seconds_since_midnight);
int c_ex_profile_session_time_from_ts(double seconds_since_midnight, session_time_t* out);
session_date_t* c_ex_profile_session_date_new(uint16_t year, uint8_t month, uint8_t day);
int c_ex_profile_session_date_from_unix(double unix_seconds, session_date_t* out);
double c_ex_profile_session_date_to_unix(const session_date_t* date);
session_date_range_t* c_ex_profile_trade_calendar_between(const session_date_t* a, const session_date_t* b);
bool c_ex_profile_is_trading_day(const session_date_t* date);
int c_ex_profile_session_datetime_from_unix(double unix_seconds, session_datetime_t* out);

// Local seconds since midnight of a Unix time under the active profile's offset, in
// [0, 86400), consistent with the date c_ex_profile_session_date_from_unix gives; -1 when the
// time is not finite or its local day lies outside years 1..9999.
int c_ex_profile_local_seconds_of_day(double unix_seconds, double* out);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
