// Shared by the two files of ExchangeProfile: the class (exchange_profile.cpp) and its session,
// calendar and time queries (profile_queries.cpp).
#pragma once
#include "internal.h"

namespace sessiongrid {

// Native query slots (their table is assembled in exchange_profile.cpp).
int profile_time_in_market_session(ExchangeProfileObject* self, PyObject* time);
int profile_timestamp_in_market_session(ExchangeProfileObject* self, double unix_ts);
int profile_timestamp_in_auction_session(ExchangeProfileObject* self, double unix_ts);
PyObject* profile_c_trade_calendar(ExchangeProfileObject* self, PyObject* start_date, PyObject* end_date);
int profile_is_trading_day(ExchangeProfileObject* self, PyObject* market_date);
PyObject* profile_timestamp_to_datetime(ExchangeProfileObject* self, double unix_ts);
PyObject* profile_timestamp_to_date(ExchangeProfileObject* self, double unix_ts);
double profile_time_to_seconds(ExchangeProfileObject* self, PyObject* time, int break_adjusted);
double profile_timestamp_to_seconds(ExchangeProfileObject* self, double unix_ts, int break_adjusted);
double profile_break_adjusted(ExchangeProfileObject* self, double seconds);
double profile_trading_time_between(ExchangeProfileObject* self, PyObject* start, PyObject* end);
PyObject* profile_trading_days_before(ExchangeProfileObject* self, PyObject* market_date, uint64_t days);
PyObject* profile_trading_days_after(ExchangeProfileObject* self, PyObject* market_date, uint64_t days);
int64_t profile_trading_days_between(ExchangeProfileObject* self, PyObject* start_date, PyObject* end_date);
PyObject* profile_nearest_trading_date(ExchangeProfileObject* self, PyObject* market_date, int previous);

// The Python methods and properties of the queries, added to the class when it is readied.
extern PyMethodDef profile_query_methods[];
extern PyGetSetDef profile_query_getset[];

}  // namespace sessiongrid
