// Declarations shared by the source files of the c_sessiongrid module (not seen by other modules).
#pragma once
#include <Python.h>
#include <datetime.h>

#include "exchange_profile/sessiongrid.h"
#include "pyrt/pyrt.h"

namespace sessiongrid {

// The datetime C API, imported once by the module set-up. Files of this module use it through
// this pointer (datetime.h's own PyDateTimeAPI is a separate static in every translation unit).
extern PyDateTime_CAPI* DATETIME;

// The module object, for names looked up at call time (the enumerations, LOGGER).
extern PyObject* MODULE;

// Module globals published as the named variables PROFILE, PROFILE_CN, PROFILE_DEFAULT.
extern PyObject* PROFILE;
extern PyObject* PROFILE_CN;
extern PyObject* PROFILE_DEFAULT;

inline bool is_date(PyObject* o) { return PyObject_TypeCheck(o, DATETIME->DateType); }
inline bool is_datetime(PyObject* o) { return PyObject_TypeCheck(o, DATETIME->DateTimeType); }
inline bool is_time(PyObject* o) { return PyObject_TypeCheck(o, DATETIME->TimeType); }
inline bool is_timedelta(PyObject* o) { return PyObject_TypeCheck(o, DATETIME->DeltaType); }

// A module attribute looked up at call time (new reference, or null with AttributeError set).
PyObject* module_attr(const char* name);

// Calls the module's enumeration `enum_name` with an integer code (new reference or null).
PyObject* enum_member(const char* enum_name, long code);

// The classes, each defined in the file of its group, and their native method tables.
extern PyTypeObject SessionTimeType;
extern PyTypeObject SessionTimeRangeType;
extern PyTypeObject SessionDateType;
extern PyTypeObject SessionDateExType;
extern PyTypeObject SessionDateRangeType;
extern PyTypeObject SessionDateTimeType;
extern PyTypeObject CallAuctionType;
extern PyTypeObject SessionBreakType;
extern PyTypeObject ExchangeProfileType;

// Readying, in the set-up order; each stores its classes as module attributes as soon as they are
// ready. Returns 0 or -1 with an exception set.
int ready_session_time(PyObject* m);             // SessionTime, SessionTimeRange
int ready_session_date(PyObject* m);             // SessionDate (datetime.date imported before)
int ready_session_date_ex(PyObject* m);          // SessionDateEx
int ready_date_range_and_datetime(PyObject* m);  // SessionDateRange, SessionDateTime
int ready_auction_and_break(PyObject* m);        // CallAuction, SessionBreak
int ready_exchange_profile(PyObject* m);         // ExchangeProfile
// Module-level objects PROFILE, PROFILE_DEFAULT, PROFILE_CN (last step of the set-up).
int make_profiles(PyObject* m);

// Module functions, also published as native entry points.
PyObject* unix_to_datetime(double unix_ts);
double local_utc_offset_seconds();
extern PyMethodDef module_functions[];

}  // namespace sessiongrid
