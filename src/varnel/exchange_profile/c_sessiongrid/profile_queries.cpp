// ExchangeProfile's questions: session and auction tests, phases and session types, seconds of the
// trading day, trading time between two instants, trading calendars and trading-day counts.
//
// Two sources meet here on purpose: the instance's own record gives the resolvers and the session
// length, while Unix times become local time, and break adjustment and the calendar cache are
// read, through the active profile. For PROFILE both are the same profile.
#include <cmath>

#include "c_tidewell.h"
#include "exchange_profile/core/active_profile.h"
#include "session_core/calendar.h"
#include "profile.h"

namespace sessiongrid {

namespace {

using pyrt::Ref;
using Profile = ExchangeProfileObject;

// ---- shared helpers -----------------------------------------------------------------------------

double seconds_of_time(PyObject* t) {
  return PyDateTime_TIME_GET_HOUR(t) * 3600.0 + PyDateTime_TIME_GET_MINUTE(t) * 60.0 + PyDateTime_TIME_GET_SECOND(t) +
         (PyDateTime_TIME_GET_MICROSECOND(t) * 1000) / NANOS_PER_SECOND;
}

double seconds_of_datetime(PyObject* t) {
  return PyDateTime_DATE_GET_HOUR(t) * 3600.0 + PyDateTime_DATE_GET_MINUTE(t) * 60.0 + PyDateTime_DATE_GET_SECOND(t) +
         (PyDateTime_DATE_GET_MICROSECOND(t) * 1000) / NANOS_PER_SECOND;
}

// The date value stored in a datetime.date (or subclass: a SessionDate's inherited value).
session_date_t date_fields(PyObject* d) {
  session_date_t r{};
  r.year = static_cast<uint16_t>(PyDateTime_GET_YEAR(d));
  r.month = static_cast<uint8_t>(PyDateTime_GET_MONTH(d));
  r.day = static_cast<uint8_t>(PyDateTime_GET_DAY(d));
  return r;
}

PyObject* plain_date(const session_date_t& d) {
  return DATETIME->Date_FromDate(d.year, d.month, d.day, DATETIME->DateType);
}

double active_offset() {
  const exchange_profile_t* p = EX_PROFILE;
  return p ? p->tz_offset_seconds : 0.0;
}

// Local seconds since midnight of a Unix time under the active profile's offset, in [0, 86400).
double local_time_of_day(double unix_ts) {
  double t = std::fmod(unix_ts + active_offset(), SECONDS_PER_DAY);
  return t < 0 ? t + SECONDS_PER_DAY : t;
}

// An instant as a wall clock: a local date and the seconds since its midnight.
struct WallClock {
  session_date_t date;
  double seconds;
};

// A datetime's own fields, its tzinfo left aside.
WallClock wall_clock_fields(PyObject* dt) { return {date_fields(dt), seconds_of_datetime(dt)}; }

// Moves a wall clock by `shift` seconds (less than a few days); false when its day would leave
// years 1..9999. The shift is split on its own so the seconds of day keep their precision.
bool shift_wall_clock(WallClock* w, double shift) {
  uint32_t ordinal;
  double seconds;
  if (c_ex_profile_split_local(w->seconds + shift, &ordinal, &seconds) != 0) return false;
  int64_t day = int64_t(c_ex_profile_date_to_ordinal(&w->date)) + (int64_t(ordinal) - UNIX_EPOCH_ORDINAL);
  if (day < 1 || day > EX_PROFILE_MAX_ORDINAL) return false;
  c_ex_profile_date_from_ordinal(static_cast<uint32_t>(day), &w->date);
  w->seconds = seconds;
  return true;
}

int own_phase(Profile* self, double seconds) { return self->header->resolve_session_phase(seconds); }

bool in_continuous(Profile* self, double seconds) { return own_phase(self, seconds) == SESSION_PHASE_CONTINUOUS; }

bool in_auction(Profile* self, double seconds) {
  int phase = own_phase(self, seconds);
  return phase == SESSION_PHASE_OPEN_AUCTION || phase == SESSION_PHASE_CLOSE_AUCTION;
}

PyObject* self_object(Profile* self) { return reinterpret_cast<PyObject*>(self); }

// The active calendar cache, and the calendar search over it: the index of the last entry not
// after d, 0 when d precedes the calendar, -1 when there is none (an empty cache). Every index
// taken from it is in range; callers compare the entry with d where it matters.
const session_date_range_t* cache() { return EX_TRADE_CALENDAR_CACHE; }

int64_t search(const session_date_range_t* c, const session_date_t& d) {
  int64_t k = c_ex_profile_calendar_bisect(&d, c);
  return (k < 0 || static_cast<uint64_t>(k) >= c->n_days) ? -1 : k;
}

// Date order of a cache entry against d: negative before, 0 the same day, positive after.
int order(const session_date_range_t* c, int64_t i, const session_date_t& d) {
  return c_ex_profile_date_compare(&c->dates[i], &d);
}

PyObject* no_trading_date(const char* what, uint64_t days, PyObject* market_date) {
  PyErr_Format(PyExc_ValueError, "Can not locate a trading date %llu days %s %S", static_cast<unsigned long long>(days),
               what, market_date);
  return nullptr;
}

PyObject* days_must_be_positive() {
  PyErr_SetString(PyExc_ValueError, "days must be positive");
  return nullptr;
}

}  // namespace

// ---- native slots -------------------------------------------------------------------------------

int profile_time_in_market_session(Profile* self, PyObject* time) {
  if (!require_record(self_object(self), self->header)) return -1;
  return in_continuous(self, seconds_of_time(time));
}

int profile_timestamp_in_market_session(Profile* self, double unix_ts) {
  if (!require_record(self_object(self), self->header)) return -1;
  return in_continuous(self, local_time_of_day(unix_ts));
}

int profile_timestamp_in_auction_session(Profile* self, double unix_ts) {
  if (!require_record(self_object(self), self->header)) return -1;
  return in_auction(self, local_time_of_day(unix_ts));
}

PyObject* profile_c_trade_calendar(Profile*, PyObject* start_date, PyObject* end_date) {
  auto* date_class = reinterpret_cast<PyObject*>(&SessionDateType);
  Ref a = Ref::steal(PyObject_CallMethod(date_class, "from_pydate", "O", start_date));
  if (!a) return nullptr;
  Ref b = Ref::steal(PyObject_CallMethod(date_class, "from_pydate", "O", end_date));
  if (!b) return nullptr;
  session_date_range_t* c = c_ex_profile_trade_calendar_between(reinterpret_cast<SessionDateObject*>(a.get())->header,
                                                                reinterpret_cast<SessionDateObject*>(b.get())->header);
  if (!c) Py_RETURN_NONE;
  return SESSION_DATE_RANGE_METHODS.c_from_header(c, 1);
}

int profile_is_trading_day(Profile*, PyObject* market_date) {
  session_date_t d = date_fields(market_date);
  return c_ex_profile_is_trading_day(&d);
}

// The wall time is taken under the instance's own offset, as its tzinfo is the instance's own: the
// two together must name the instant unix_ts. (PROFILE is always bound to the active profile.)
PyObject* profile_timestamp_to_datetime(Profile* self, double unix_ts) {
  if (!require_record(self_object(self), self->header)) return nullptr;
  uint32_t ordinal;
  double seconds;
  session_date_t d{};
  session_time_t t{};
  if (c_ex_profile_split_local(unix_ts + self->header->tz_offset_seconds, &ordinal, &seconds) != 0 ||
      c_ex_profile_date_from_ordinal(ordinal, &d) != 0 || c_ex_profile_time_fields(seconds, &t) != 0) {
    Ref f = Ref::steal(PyFloat_FromDouble(unix_ts));
    if (f) PyErr_Format(PyExc_ValueError, "unix_ts: %R out of range.", f.get());
    return nullptr;
  }
  PyObject* tz = self->time_zone ? self->time_zone : Py_None;
  return DATETIME->DateTime_FromDateAndTime(d.year, d.month, d.day, t.hour, t.minute, t.second,
                                            static_cast<int>(t.nanosecond / 1000), tz, DATETIME->DateTimeType);
}

PyObject* profile_timestamp_to_date(Profile*, double unix_ts) {
  session_date_t d{};
  if (c_ex_profile_session_date_from_unix(unix_ts, &d) != 0) {
    Ref f = Ref::steal(PyFloat_FromDouble(unix_ts));
    if (f) PyErr_Format(PyExc_ValueError, "unix_ts: %R out of range.", f.get());
    return nullptr;
  }
  return plain_date(d);
}

double profile_time_to_seconds(Profile*, PyObject* time, int break_adjusted) {
  double s = seconds_of_time(time);
  return break_adjusted ? c_ex_profile_break_adjusted(s) : s;
}

double profile_timestamp_to_seconds(Profile*, double unix_ts, int break_adjusted) {
  double s = local_time_of_day(unix_ts);
  return break_adjusted ? c_ex_profile_break_adjusted(s) : s;
}

double profile_break_adjusted(Profile*, double seconds) { return c_ex_profile_break_adjusted(seconds); }

namespace {

// Trading seconds from wall clock a to wall clock b: whole trading days between their dates, then
// the break-adjusted seconds of b's time of day less those of a's.
double trading_seconds(Profile* self, const WallClock& a, const WallClock& b) {
  double days = 0;
  if (c_ex_profile_date_compare(&a.date, &b.date) != 0) {
    if (const session_date_range_t* c = cache()) {
      int64_t i = search(c, a.date), j = search(c, b.date);
      days = (i < 0 || j < 0) ? 0.0 : static_cast<double>(j - i);
    } else {
      days = static_cast<double>(static_cast<int64_t>(c_ex_profile_date_to_ordinal(&b.date)) -
                                 static_cast<int64_t>(c_ex_profile_date_to_ordinal(&a.date)));
    }
  }
  return days * self->header->session_length_seconds +
         (c_ex_profile_break_adjusted(b.seconds) - c_ex_profile_break_adjusted(a.seconds));
}

}  // namespace

double profile_trading_time_between(Profile* self, PyObject* start, PyObject* end) {
  if (!require_record(self_object(self), self->header)) return -1;
  return trading_seconds(self, wall_clock_fields(start), wall_clock_fields(end));
}

PyObject* profile_trading_days_before(Profile*, PyObject* market_date, uint64_t days) {
  if (days == 0) return days_must_be_positive();
  session_date_t d = date_fields(market_date), out = d;
  const session_date_range_t* c = cache();
  if (!c) {
    if (c_ex_profile_days_before(&d, days, &out) != 0) return no_trading_date("before", days, market_date);
    return plain_date(out);
  }
  int64_t i = search(c, d);
  if (i < 0 || order(c, i, d) > 0) return no_trading_date("before", days, market_date);  // nothing precedes d
  auto k = static_cast<uint64_t>(i);
  // A d that is no trading day counts its preceding trading day as the first step.
  uint64_t steps = order(c, i, d) == 0 ? days : days - 1;
  return plain_date(c->dates[k > steps ? k - steps : 0]);
}

PyObject* profile_trading_days_after(Profile*, PyObject* market_date, uint64_t days) {
  if (days == 0) return days_must_be_positive();
  session_date_t d = date_fields(market_date), out = d;
  const session_date_range_t* c = cache();
  if (!c) {
    if (c_ex_profile_days_after(&d, days, &out) != 0) return no_trading_date("after", days, market_date);
    return plain_date(out);
  }
  if (c->n_days == 0) return no_trading_date("after", days, market_date);
  uint64_t last = c->n_days - 1;
  int64_t i = search(c, d);
  // Before the whole calendar its first entry is the first step.
  bool before_calendar = i < 0 || order(c, i, d) > 0;
  uint64_t from = before_calendar ? 0 : static_cast<uint64_t>(i);
  uint64_t steps = before_calendar ? days - 1 : days;
  return plain_date(c->dates[steps >= last - from ? last : from + steps]);
}

int64_t profile_trading_days_between(Profile*, PyObject* start_date, PyObject* end_date) {
  session_date_t a = date_fields(start_date), b = date_fields(end_date);
  const session_date_range_t* c = cache();
  if (!c)
    return static_cast<int64_t>(c_ex_profile_date_to_ordinal(&b)) -
           static_cast<int64_t>(c_ex_profile_date_to_ordinal(&a));
  int64_t i = search(c, a), j = search(c, b);
  if (i < 0 || j < 0) {
    PyErr_SetString(PyExc_RuntimeError, "c_ex_profile_trading_days_between failed with err code: -1");
    return -1;
  }
  return j - i;
}

PyObject* profile_nearest_trading_date(Profile*, PyObject* market_date, int previous) {
  session_date_t d = date_fields(market_date);
  const session_date_range_t* c = cache();
  if (!c) {
    if (c_ex_profile_date_is_valid(&d)) return plain_date(d);
  } else if (c->n_days > 0) {
    int64_t i = search(c, d);
    if (i >= 0 && order(c, i, d) == 0) return plain_date(d);
    if (i >= 0 && order(c, i, d) < 0) {  // dates[i] is the last trading day before d
      if (previous) return plain_date(c->dates[i]);
      if (static_cast<uint64_t>(i) + 1 < c->n_days) return plain_date(c->dates[i + 1]);
    } else if (!previous) {  // d precedes the calendar
      return plain_date(c->dates[0]);
    }
  }
  PyErr_Format(PyExc_ValueError, "Can not locate a nearest trading date for %S", market_date);
  return nullptr;
}

// ---- Python methods -----------------------------------------------------------------------------

namespace {

bool has_record(PyObject* o) { return require_record(o, reinterpret_cast<Profile*>(o)->header); }

// A SessionDate's record (made first when it has none), or the record of a temporary
// SessionDate.from_pydate of a datetime.date; null with TypeError "Unsupported type for <name>: ".
session_date_t* date_record(PyObject* arg, const char* name, Ref& temporary) {
  if (PyObject_TypeCheck(arg, &SessionDateType)) return session_date_record(arg);
  if (!is_date(arg)) {
    PyErr_Format(PyExc_TypeError, "Unsupported type for %s: %s", name, class_name(Py_TYPE(arg)));
    return nullptr;
  }
  temporary = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&SessionDateType), "from_pydate", "O", arg));
  if (!temporary) return nullptr;
  return session_date_record(temporary.get());
}

PyObject* py_trade_calendar(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"start_date", "end_date", nullptr};
  pyrt::Params<2> a;
  if (pyrt::parse_fastcall({"trade_calendar", names, 2, 2}, args, nargs, kwnames, a) < 0) return nullptr;
  Ref tmp_start, tmp_end;
  session_date_t* start = date_record(a[0], "start_date", tmp_start);
  if (!start) return nullptr;
  session_date_t* end = date_record(a[1], "end_date", tmp_end);
  if (!end) return nullptr;
  if (!has_record(o)) return nullptr;
  session_date_range_t* c = reinterpret_cast<Profile*>(o)->header->get_trade_calendar(start, end);
  if (!c) {
    PyErr_Format(PyExc_RuntimeError, "%S failed to get trade calendar from start_date=%S to end_date=%S", o, a[0],
                 a[1]);
    return nullptr;
  }
  return SESSION_DATE_RANGE_METHODS.c_from_header(c, 1);
}

// Seconds since local midnight of a SessionTime (its record) or a datetime.time.
bool session_time_seconds(PyObject* arg, double* out) {
  if (PyObject_TypeCheck(arg, &SessionTimeType)) {
    const session_time_t* t = reinterpret_cast<SessionTimeObject*>(arg)->header;
    if (!require_record(arg, t)) return false;
    *out = t->hour * 3600.0 + t->minute * 60.0 + t->second + t->nanosecond / NANOS_PER_SECOND;
    return true;
  }
  if (is_time(arg)) {
    *out = seconds_of_time(arg);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "Unsupported type for session_time: %s", class_name(Py_TYPE(arg)));
  return false;
}

template <bool Auction>
PyObject* py_resolve_phase(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"session_time", nullptr};
  pyrt::Params<1> a;
  if (pyrt::parse_fastcall({Auction ? "resolve_auction_phase" : "resolve_session_phase", names, 1, 1}, args, nargs,
                           kwnames, a) < 0)
    return nullptr;
  double s;
  if (!session_time_seconds(a[0], &s) || !has_record(o)) return nullptr;
  const exchange_profile_t* r = reinterpret_cast<Profile*>(o)->header;
  return Auction ? enum_member("AuctionPhase", r->resolve_auction_phase(s))
                 : enum_member("SessionPhase", r->resolve_session_phase(s));
}

PyObject* py_resolve_session_type(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"session_date", nullptr};
  pyrt::Params<1> a;
  if (pyrt::parse_fastcall({"resolve_session_type", names, 1, 1}, args, nargs, kwnames, a) < 0) return nullptr;
  session_date_t d;
  if (PyObject_TypeCheck(a[0], &SessionDateType)) {
    const session_date_t* r = session_date_record(a[0]);
    if (!r) return nullptr;
    d = *r;
  } else if (is_date(a[0])) {
    d = date_fields(a[0]);
  } else {
    PyErr_Format(PyExc_TypeError, "Unsupported type for date: %s", class_name(Py_TYPE(a[0])));
    return nullptr;
  }
  if (!has_record(o)) return nullptr;
  return enum_member("SessionType",
                     reinterpret_cast<Profile*>(o)->header->resolve_session_type(d.year, d.month, d.day));
}

PyObject* py_timestamp_to_datetime(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"unix_ts", nullptr};
  pyrt::Params<1> a;
  if (pyrt::parse_fastcall({"timestamp_to_datetime", names, 1, 1}, args, nargs, kwnames, a) < 0) return nullptr;
  double u;
  if (!pyrt::to_double(a[0], &u)) return nullptr;
  return profile_timestamp_to_datetime(reinterpret_cast<Profile*>(o), u);
}

// break_adjusted argument by truth value, default True.
bool adjusted_flag(PyObject* arg, int* out) {
  *out = arg ? PyObject_IsTrue(arg) : 1;
  return *out >= 0;
}

PyObject* py_time_to_seconds(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"t", "break_adjusted", nullptr};
  pyrt::Params<2> a;
  if (pyrt::parse_fastcall({"time_to_seconds", names, 2, 1}, args, nargs, kwnames, a) < 0) return nullptr;
  int adjusted;
  if (!pyrt::check_arg_type(a[0], DATETIME->TimeType, "t", false) || !adjusted_flag(a[1], &adjusted)) return nullptr;
  if (!has_record(o)) return nullptr;
  auto* self = reinterpret_cast<Profile*>(o);
  if (pyrt::debug_enabled() && !in_continuous(self, seconds_of_time(a[0]))) {
    PyErr_Format(PyExc_AssertionError, "%S not in continuous trading session", a[0]);
    return nullptr;
  }
  return PyFloat_FromDouble(profile_time_to_seconds(self, a[0], adjusted));
}

PyObject* py_timestamp_to_seconds(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"t", "break_adjusted", nullptr};
  pyrt::Params<2> a;
  if (pyrt::parse_fastcall({"timestamp_to_seconds", names, 2, 1}, args, nargs, kwnames, a) < 0) return nullptr;
  double u;
  int adjusted;
  if (!pyrt::to_double(a[0], &u) || !adjusted_flag(a[1], &adjusted)) return nullptr;
  if (!has_record(o)) return nullptr;
  auto* self = reinterpret_cast<Profile*>(o);
  if (pyrt::debug_enabled() && !in_continuous(self, local_time_of_day(u))) {
    Ref f = Ref::steal(PyFloat_FromDouble(u));
    if (f) PyErr_Format(PyExc_AssertionError, "%R not in continuous trading session", f.get());
    return nullptr;
  }
  return PyFloat_FromDouble(profile_timestamp_to_seconds(self, u, adjusted));
}

PyObject* py_break_adjusted(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"elapsed_seconds", nullptr};
  pyrt::Params<1> a;
  if (pyrt::parse_fastcall({"break_adjusted", names, 1, 1}, args, nargs, kwnames, a) < 0) return nullptr;
  double s;
  if (!pyrt::to_double(a[0], &s)) return nullptr;
  return PyFloat_FromDouble(profile_break_adjusted(reinterpret_cast<Profile*>(o), s));
}

bool is_number(PyObject* x) { return PyFloat_Check(x) || PyLong_Check(x); }

// The UTC offset of a datetime in seconds through datetime's own utcoffset() (a subclass's
// override plays no part, as in datetime's arithmetic): 1 with *out set, 0 for a naive value,
// -1 with an exception set. The tzinfo's utcoffset is Python code and may do anything, switching
// the active profile included, so callers read the profile only after this.
int utc_offset_seconds(PyObject* dt, double* out) {
  if (PyDateTime_DATE_GET_TZINFO(dt) == Py_None) return 0;
  Ref offset =
      Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(DATETIME->DateTimeType), "utcoffset", "O", dt));
  if (!offset) return -1;
  if (offset.get() == Py_None) return 0;
  if (!is_timedelta(offset.get())) {
    PyErr_Format(PyExc_TypeError, "utcoffset() returned %.200s, not a timedelta", Py_TYPE(offset.get())->tp_name);
    return -1;
  }
  *out = PyDateTime_DELTA_GET_DAYS(offset.get()) * SECONDS_PER_DAY + PyDateTime_DELTA_GET_SECONDS(offset.get()) +
         PyDateTime_DELTA_GET_MICROSECONDS(offset.get()) / 1e6;
  return 1;
}

// What a session test or trading_time_between is given, read as the active profile's wall clock.
enum class Instant { kNamed, kOutOfRange, kOtherType, kError };

// A number is Unix seconds; a naive datetime is the active profile's wall clock already; an aware
// one is moved from its own offset to the active profile's. kOutOfRange for a number that is not
// finite and for any instant whose local day lies outside years 1..9999; kOtherType (nothing set)
// for a value of any other type.
Instant read_instant(PyObject* x, WallClock* out) {
  if (is_number(x)) {
    double u;
    if (!pyrt::to_double(x, &u)) return Instant::kError;
    uint32_t ordinal;
    if (c_ex_profile_split_local(u + active_offset(), &ordinal, &out->seconds) != 0) return Instant::kOutOfRange;
    c_ex_profile_date_from_ordinal(ordinal, &out->date);
    return Instant::kNamed;
  }
  if (!is_datetime(x)) return Instant::kOtherType;
  double offset = 0.0;
  int aware = utc_offset_seconds(x, &offset);
  if (aware < 0) return Instant::kError;
  *out = wall_clock_fields(x);
  if (aware && !shift_wall_clock(out, active_offset() - offset)) return Instant::kOutOfRange;
  return Instant::kNamed;
}

// One end of trading_time_between as the active profile's wall clock. It must lie in continuous
// trading on a trading day: the count of a closed hour or day is no trading time, so the check
// holds also under -O.
bool trading_end(Profile* self, PyObject* arg, const char* name, WallClock* out) {
  switch (read_instant(arg, out)) {
    case Instant::kError:
      return false;
    case Instant::kOtherType:
      // Never read as a date-time. With assertions on, the value's missing time() is what fails.
      if (pyrt::debug_enabled()) {
        Ref t = Ref::steal(PyObject_CallMethod(arg, "time", nullptr));
        if (!t) return false;
      }
      pyrt::check_arg_type(arg, DATETIME->DateTimeType, name, false);
      return false;
    case Instant::kNamed:
      if (c_ex_profile_is_trading_day(&out->date) && in_continuous(self, out->seconds)) return true;
      break;
    case Instant::kOutOfRange:
      break;
  }
  PyErr_Format(PyExc_AssertionError, "%S not in trading session", arg);
  return false;
}

PyObject* py_trading_time_between(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"start_time", "end_time", nullptr};
  pyrt::Params<2> a;
  if (pyrt::parse_fastcall({"trading_time_between", names, 2, 2}, args, nargs, kwnames, a) < 0) return nullptr;
  if (!has_record(o)) return nullptr;
  auto* self = reinterpret_cast<Profile*>(o);
  WallClock start, end;
  if (!trading_end(self, a[0], "start_time", &start) || !trading_end(self, a[1], "end_time", &end)) return nullptr;
  if (pyrt::debug_enabled()) {
    int ordered = PyObject_RichCompareBool(a[1], a[0], Py_GE);
    if (ordered < 0) return nullptr;
    if (!ordered) {
      PyErr_Format(PyExc_AssertionError, "The end_time=%R must not prior to the start_time=%R", a[1], a[0]);
      return nullptr;
    }
  }
  return PyFloat_FromDouble(trading_seconds(self, start, end));
}

// is_market_session / is_auction_session: a number, a datetime.time or a datetime.datetime.
PyObject* invalid_timestamp_type(PyObject* timestamp) {
  PyErr_Format(PyExc_TypeError, "Invalid timestamp type %S, except a datetime, time or numeric.",
               reinterpret_cast<PyObject*>(Py_TYPE(timestamp)));
  return nullptr;
}

// An instant answers for its own day and time (False on a day that does not trade); a
// datetime.time is a time of day on the exchange's clock, with no day to test.
template <bool Auction>
PyObject* py_session_test(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"timestamp", nullptr};
  pyrt::Params<1> a;
  if (pyrt::parse_fastcall({Auction ? "is_auction_session" : "is_market_session", names, 1, 1}, args, nargs, kwnames,
                           a) < 0)
    return nullptr;
  auto* self = reinterpret_cast<Profile*>(o);
  PyObject* x = a[0];
  WallClock w{};
  const bool time_of_day = is_time(x);
  Instant kind = Instant::kNamed;
  if (time_of_day) {
    w.seconds = seconds_of_time(x);
  } else {
    kind = read_instant(x, &w);
    if (kind == Instant::kError) return nullptr;
    if (kind == Instant::kOtherType) return invalid_timestamp_type(x);
  }
  if (!has_record(o)) return nullptr;
  if (kind == Instant::kOutOfRange || (!time_of_day && !c_ex_profile_is_trading_day(&w.date))) Py_RETURN_FALSE;
  return PyBool_FromLong(Auction ? in_auction(self, w.seconds) : in_continuous(self, w.seconds));
}

// trading_days_before / trading_days_after (market_date, days).
template <bool After>
PyObject* py_trading_days_shift(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"market_date", "days", nullptr};
  pyrt::Params<2> a;
  if (pyrt::parse_fastcall({After ? "trading_days_after" : "trading_days_before", names, 2, 2}, args, nargs, kwnames,
                           a) < 0)
    return nullptr;
  int64_t days;
  if (!pyrt::check_arg_type(a[0], DATETIME->DateType, "market_date", false) || !pyrt::to_int(a[1], &days))
    return nullptr;
  if (!pyrt::debug_check(days >= 1, "days must be positive")) return nullptr;
  if (days < 1) return days_must_be_positive();
  auto* self = reinterpret_cast<Profile*>(o);
  auto n = static_cast<uint64_t>(days);
  return After ? profile_trading_days_after(self, a[0], n) : profile_trading_days_before(self, a[0], n);
}

PyObject* py_trading_days_between(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"start_date", "end_date", nullptr};
  pyrt::Params<2> a;
  if (pyrt::parse_fastcall({"trading_days_between", names, 2, 2}, args, nargs, kwnames, a) < 0) return nullptr;
  if (!pyrt::check_arg_type(a[0], DATETIME->DateType, "start_date", false) ||
      !pyrt::check_arg_type(a[1], DATETIME->DateType, "end_date", false))
    return nullptr;
  if (pyrt::debug_enabled()) {
    int ordered = PyObject_RichCompareBool(a[0], a[1], Py_LE);
    if (ordered < 0) return nullptr;
    if (!ordered) {
      PyErr_Format(PyExc_AssertionError, "The end_date=%R must not prior to the start_date=%R", a[1], a[0]);
      return nullptr;
    }
  }
  int64_t n = profile_trading_days_between(reinterpret_cast<Profile*>(o), a[0], a[1]);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(n);
}

PyObject* py_nearest_trading_date(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"market_date", "method", nullptr};
  pyrt::Params<2> a;
  if (pyrt::parse_fastcall({"nearest_trading_date", names, 2, 1}, args, nargs, kwnames, a) < 0) return nullptr;
  if (!pyrt::check_arg_type(a[0], DATETIME->DateType, "market_date", false) ||
      (a[1] && !pyrt::check_arg_type(a[1], &PyUnicode_Type, "method", true, true)))
    return nullptr;
  int previous;
  if (!a[1] || (a[1] != Py_None && PyUnicode_CompareWithASCIIString(a[1], "previous") == 0)) {
    previous = 1;
  } else if (a[1] != Py_None && PyUnicode_CompareWithASCIIString(a[1], "next") == 0) {
    previous = 0;
  } else {
    PyErr_SetString(PyExc_ValueError, "method must be either 'previous' or 'next'");
    return nullptr;
  }
  return profile_nearest_trading_date(reinterpret_cast<Profile*>(o), a[0], previous);
}

PyObject* py_is_trading_day(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"market_date", nullptr};
  pyrt::Params<1> a;
  if (pyrt::parse_fastcall({"is_trading_day", names, 1, 1}, args, nargs, kwnames, a) < 0) return nullptr;
  if (!pyrt::check_arg_type(a[0], DATETIME->DateType, "market_date", false)) return nullptr;
  return PyBool_FromLong(profile_is_trading_day(reinterpret_cast<Profile*>(o), a[0]));
}

// ---- range_break --------------------------------------------------------------------------------

// hour + minute / 60 of a SessionTime view.
PyObject* hours_of(PyObject* session_time) {
  const session_time_t* t = reinterpret_cast<SessionTimeObject*>(session_time)->header;
  if (!require_record(session_time, t)) return nullptr;
  return PyFloat_FromDouble(t->hour + t->minute / 60.0);
}

int append_bounds(PyObject* list, PyObject* low, PyObject* high) {
  if (!low || !high) return -1;
  Ref bounds = Ref::steal(PyList_New(2));
  if (!bounds) return -1;
  PyList_SET_ITEM(bounds.get(), 0, Py_NewRef(low));
  PyList_SET_ITEM(bounds.get(), 1, Py_NewRef(high));
  Ref entry = Ref::steal(Py_BuildValue("{sOss}", "bounds", bounds.get(), "pattern", "hour"));
  if (!entry) return -1;
  return PyList_Append(list, entry.get());
}

// Whether a session time equals a datetime.time as SessionTime compares them (hour, minute,
// second and nanosecond, the time's microseconds taken as whole nanoseconds).
bool is_time_of(PyObject* session_time, int h, int m, int s, uint32_t ns) {
  const session_time_t* t = reinterpret_cast<SessionTimeObject*>(session_time)->header;
  return t && t->hour == h && t->minute == m && t->second == s && t->nanosecond == ns;
}

PyObject* get_range_break(PyObject* o, void*) {
  auto* self = reinterpret_cast<Profile*>(o);
  if (!require_record(o, self->header)) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  if (self->session_breaks && PyTuple_Check(self->session_breaks)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(self->session_breaks); ++i) {
      const session_break_t* b =
          reinterpret_cast<SessionBreakObject*>(PyTuple_GET_ITEM(self->session_breaks, i))->header;
      Ref low = Ref::steal(PyFloat_FromDouble(b->break_start.hour + b->break_start.minute / 60.0));
      Ref high = Ref::steal(PyFloat_FromDouble(b->break_end.hour + b->break_end.minute / 60.0));
      if (append_bounds(list.get(), low.get(), high.get()) < 0) return nullptr;
    }
  }
  // Only a session that does not start at datetime.time.min / end at datetime.time.max has
  // closed hours before / after it.
  if (self->session_start && self->session_start != Py_None && !is_time_of(self->session_start, 0, 0, 0, 0)) {
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref start = Ref::steal(hours_of(self->session_start));
    if (!start || append_bounds(list.get(), zero.get(), start.get()) < 0) return nullptr;
  }
  if (self->session_end && self->session_end != Py_None && !is_time_of(self->session_end, 23, 59, 59, 999999000)) {
    Ref day = Ref::steal(PyLong_FromLong(24));
    Ref end = Ref::steal(hours_of(self->session_end));
    if (!end || append_bounds(list.get(), end.get(), day.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

PyMethodDef profile_query_methods[] = {
    {"trade_calendar", pyrt::fastcall(py_trade_calendar), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.trade_calendar(self, date start_date, date end_date) -> SessionDateRange"},
    {"resolve_auction_phase", pyrt::fastcall(py_resolve_phase<true>), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.resolve_auction_phase(self, session_time) -> AuctionPhase"},
    {"resolve_session_phase", pyrt::fastcall(py_resolve_phase<false>), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.resolve_session_phase(self, session_time) -> SessionPhase"},
    {"resolve_session_type", pyrt::fastcall(py_resolve_session_type), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.resolve_session_type(self, session_date) -> SessionType"},
    {"timestamp_to_datetime", pyrt::fastcall(py_timestamp_to_datetime), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.timestamp_to_datetime(self, double unix_ts) -> datetime"},
    {"time_to_seconds", pyrt::fastcall(py_time_to_seconds), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.time_to_seconds(self, time t, break_adjusted=True) -> double"},
    {"timestamp_to_seconds", pyrt::fastcall(py_timestamp_to_seconds), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.timestamp_to_seconds(self, double t, break_adjusted=True) -> double"},
    {"break_adjusted", pyrt::fastcall(py_break_adjusted), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.break_adjusted(self, double elapsed_seconds) -> double"},
    {"trading_time_between", pyrt::fastcall(py_trading_time_between), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.trading_time_between(self, start_time, end_time) -> double"},
    {"is_market_session", pyrt::fastcall(py_session_test<false>), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.is_market_session(self, timestamp) -> bool"},
    {"is_auction_session", pyrt::fastcall(py_session_test<true>), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.is_auction_session(self, timestamp) -> bool"},
    {"trading_days_before", pyrt::fastcall(py_trading_days_shift<false>), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.trading_days_before(self, date market_date, int64_t days) -> date"},
    {"trading_days_after", pyrt::fastcall(py_trading_days_shift<true>), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.trading_days_after(self, date market_date, int64_t days) -> date"},
    {"trading_days_between", pyrt::fastcall(py_trading_days_between), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.trading_days_between(self, date start_date, date end_date) -> int"},
    {"nearest_trading_date", pyrt::fastcall(py_nearest_trading_date), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.nearest_trading_date(self, date market_date, str method='previous') -> date"},
    {"is_trading_day", pyrt::fastcall(py_is_trading_day), METH_FASTCALL | METH_KEYWORDS,
     "ExchangeProfile.is_trading_day(self, date market_date) -> bool"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef profile_query_getset[] = {
    {"range_break", get_range_break, nullptr, "list of dict: hour bounds of the breaks and the closed hours", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace sessiongrid
