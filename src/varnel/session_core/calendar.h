// Proleptic Gregorian arithmetic on session_date_t: pure, allocation-free, stateless.
// Every routine checks all its inputs before its first store, so a failing call leaves its
// output record as it was.
#ifndef VARNEL_SESSION_CORE_CALENDAR_H
#define VARNEL_SESSION_CORE_CALENDAR_H

#include "session_core/session_records.h"

#ifdef __cplusplus
extern "C" {
#endif

bool c_ex_profile_is_leap_year(uint16_t year);
uint8_t c_ex_profile_days_in_month(uint16_t year, uint8_t month);
bool c_ex_profile_date_is_valid(const session_date_t* date);
uint32_t c_ex_profile_date_to_ordinal(const session_date_t* date);
int c_ex_profile_date_from_ordinal(uint32_t ordinal, session_date_t* out);
int c_ex_profile_date_from_year_day(uint16_t year, uint32_t day_of_year, session_date_t* out);
int c_ex_profile_next_day(const session_date_t* date, session_date_t* out);
int c_ex_profile_days_after(const session_date_t* date, uint64_t days, session_date_t* out);
int c_ex_profile_days_before(const session_date_t* date, uint64_t days, session_date_t* out);

// Date order: year, then month, then day; session_type takes no part. Negative, 0 or positive.
int c_ex_profile_date_compare(const session_date_t* a, const session_date_t* b);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
