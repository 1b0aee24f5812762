// The object layouts and native method tables of c_sessiongrid, as other modules see them.
//
// Modules that import these classes are compiled against this header: the field order and the
// table order are fixed (other modules read fields directly and call table slots by position),
// and an importer checks tp_basicsize against sizeof of the struct it was built with.
//
// Views: an object with owner 0 reads a record that something else owns. Its `keepalive` field (a
// private field after the listed ones) holds a strong reference to whatever keeps that record
// alive, so no view can read freed memory. c_from_header cannot know that owner, so a caller that
// builds a view over a record owned by a Python object stores that object with set_keepalive().
#pragma once
#include <Python.h>

#include <cstdint>

#include "session_core/session_records.h"

namespace sessiongrid {

inline constexpr const char kModule[] = "varnel.exchange_profile.c_sessiongrid";

struct SessionTimeObject;
struct SessionTimeRangeObject;
struct SessionDateObject;
struct SessionDateExObject;
struct SessionDateRangeObject;
struct SessionDateTimeObject;
struct CallAuctionObject;
struct SessionBreakObject;
struct ExchangeProfileObject;

// ---- SessionTime / SessionTimeRange -------------------------------------------------------------
struct SessionTimeMethods {
  PyObject* (*c_from_header)(session_time_t* header, int owner);
};
struct SessionTimeObject {
  PyObject_HEAD const SessionTimeMethods* vtab;
  session_time_t* header;
  int owner;
  PyObject* keepalive;
};

struct SessionTimeRangeMethods {
  PyObject* (*c_from_header)(session_time_range_t* header, int owner);
};
struct SessionTimeRangeObject {
  PyObject_HEAD const SessionTimeRangeMethods* vtab;
  session_time_range_t* header;
  int owner;
  PyObject* start_time;  // SessionTime view of header->start_time
  PyObject* end_time;    // SessionTime view of header->end_time
  PyObject* keepalive;
};

// ---- SessionDate / SessionDateEx ----------------------------------------------------------------
// The object head of datetime.date (PyDateTime_Date), mirrored so that this header does not pull in
// datetime.h (whose C API pointer is per translation unit); the module checks the two agree.
struct DateHead {
  PyObject_HEAD Py_hash_t hashcode;
  char hastzinfo;
  unsigned char data[4];
};

struct SessionDateMethods {
  PyObject* (*c_from_header)(session_date_t* header, int owner);
  session_date_t* (*c_sync)(SessionDateObject* self);
  PyObject* (*fork)(SessionDateObject* self, int skip_dispatch);
};
struct SessionDateObject {
  DateHead base;  // the inherited datetime.date value
  const SessionDateMethods* vtab;
  session_date_t* header;
  int owner;
  PyObject* keepalive;
};

struct SessionDateExMethods {
  PyObject* (*c_from_header)(session_date_t* header, int owner);
  PyObject* (*fork)(SessionDateExObject* self, int skip_dispatch);
};
struct SessionDateExObject {
  PyObject_HEAD const SessionDateExMethods* vtab;
  session_date_t* header;
  int owner;
  PyObject* keepalive;
};

// ---- SessionDateRange / SessionDateTime ---------------------------------------------------------
struct SessionDateRangeMethods {
  PyObject* (*c_from_header)(session_date_range_t* header, int owner);
  PyObject* (*to_list)(SessionDateRangeObject* self, int skip_dispatch);
};
struct SessionDateRangeObject {
  PyObject_HEAD const SessionDateRangeMethods* vtab;
  session_date_range_t* header;
  int owner;
  PyObject* start_date;  // SessionDate view or None
  PyObject* end_date;    // SessionDate view or None
  PyObject* dates;       // tuple of SessionDate views or None
  PyObject* keepalive;
};

struct SessionDateTimeMethods {
  PyObject* (*c_from_header)(session_datetime_t* header, int owner);
};
struct SessionDateTimeObject {
  PyObject_HEAD const SessionDateTimeMethods* vtab;
  session_datetime_t* header;
  int owner;
  PyObject* time;  // SessionTime view of header->time or None
  PyObject* date;  // SessionDateEx view of header->date or None
  PyObject* keepalive;
};

// ---- CallAuction / SessionBreak -----------------------------------------------------------------
struct CallAuctionMethods {
  PyObject* (*c_from_header)(call_auction_t* header);
};
struct CallAuctionObject {
  PyObject_HEAD const CallAuctionMethods* vtab;
  call_auction_t* header;
};

struct SessionBreakMethods {
  PyObject* (*c_from_header)(session_break_t* header);
};
struct SessionBreakObject {
  PyObject_HEAD const SessionBreakMethods* vtab;
  session_break_t* header;
};

// ---- ExchangeProfile ----------------------------------------------------------------------------
// Results: object slots return null with an exception set; int slots that test something return
// 0/1, or -1 with an exception set; double and int64 slots leave an exception set that the caller
// tests with PyErr_Occurred().
struct ExchangeProfileMethods {
  PyObject* (*c_new_bound_instance)();
  PyObject* (*c_from_header)(exchange_profile_t* record);
  void (*c_listener_adapter)(exchange_profile_t* old_profile, exchange_profile_t* new_profile, void* user_data);
  void (*c_bind)(ExchangeProfileObject* self, exchange_profile_t* record);
  int (*c_time_in_market_session)(ExchangeProfileObject* self, PyObject* time);
  int (*c_timestamp_in_market_session)(ExchangeProfileObject* self, double unix_ts);
  int (*c_timestamp_in_auction_session)(ExchangeProfileObject* self, double unix_ts);
  PyObject* (*c_trade_calendar)(ExchangeProfileObject* self, PyObject* start_date, PyObject* end_date);
  int (*c_is_trading_day)(ExchangeProfileObject* self, PyObject* market_date);
  PyObject* (*c_timestamp_to_datetime)(ExchangeProfileObject* self, double unix_ts);
  PyObject* (*c_timestamp_to_date)(ExchangeProfileObject* self, double unix_ts);
  double (*c_time_to_seconds)(ExchangeProfileObject* self, PyObject* time, int break_adjusted);
  double (*c_timestamp_to_seconds)(ExchangeProfileObject* self, double unix_ts, int break_adjusted);
  double (*c_break_adjusted)(ExchangeProfileObject* self, double seconds);
  double (*c_trading_time_between)(ExchangeProfileObject* self, PyObject* start, PyObject* end);
  PyObject* (*c_trading_days_before)(ExchangeProfileObject* self, PyObject* market_date, uint64_t days);
  PyObject* (*c_trading_days_after)(ExchangeProfileObject* self, PyObject* market_date, uint64_t days);
  int64_t (*c_trading_days_between)(ExchangeProfileObject* self, PyObject* start_date, PyObject* end_date);
  PyObject* (*c_nearest_trading_date)(ExchangeProfileObject* self, PyObject* market_date, int previous);
};
struct ExchangeProfileObject {
  PyObject_HEAD const ExchangeProfileMethods* vtab;
  exchange_profile_t* header;
  uint64_t listener_id;
  PyObject* profile_id;          // str
  PyObject* session_start;       // SessionTime view
  PyObject* session_end;         // SessionTime view
  PyObject* open_call_auction;   // CallAuction or None
  PyObject* close_call_auction;  // CallAuction or None
  PyObject* session_breaks;      // tuple of SessionBreak
  PyObject* time_zone;           // datetime.timezone or None
};

// ---- Named entries published by c_sessiongrid ---------------------------------------------------
// Variables PROFILE, PROFILE_CN, PROFILE_DEFAULT: the address of a module global holding the
// object (None until the module's set-up makes the profiles).
inline constexpr const char kProfileSig[] = "ExchangeProfileObject *";
// Functions.
using UnixToDatetimeFn = PyObject* (*)(double unix_ts);
inline constexpr const char kUnixToDatetimeSig[] = "PyObject *(double)";
using LocalUtcOffsetFn = double (*)();
inline constexpr const char kLocalUtcOffsetSig[] = "double (void)";
using SessionDatetimeFromUnixFn = int (*)(double unix_ts, session_datetime_t* out);
inline constexpr const char kSessionDatetimeFromUnixSig[] = "int (double, session_datetime_t *)";

// Stores a strong reference to the object that owns the record a view reads. Values that refer
// to nothing are left out of the cycle collector's tracking (see untrack_plain_value); once one
// refers to an owner it is tracked, since the owner may in turn refer back to it.
template <class View>
inline void set_keepalive(PyObject* view, PyObject* owner) {
  auto* v = reinterpret_cast<View*>(view);
  PyObject* old = v->keepalive;
  Py_XINCREF(owner);
  v->keepalive = owner;
  if (owner && PyType_IS_GC(Py_TYPE(view)) && !PyObject_GC_IsTracked(view)) PyObject_GC_Track(view);
  Py_XDECREF(old);
}

}  // namespace sessiongrid
