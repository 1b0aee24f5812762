// Declarations shared by the source files of the c_sessiongrid module (not seen by other modules).
#pragma once
#include <Python.h>
#include <datetime.h>

#include <cstddef>
#include <cstdlib>
#include <initializer_list>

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

// One of the module's enumerations with its members by code, filled once by define_enums. Fields
// that hold a code read their member from here: calling the enumeration runs its lookup in Python
// on every read.
struct EnumTable {
  static constexpr int kCodes = 256;  // every code of the three enumerations is below this
  const char* name;
  PyObject* cls = nullptr;
  PyObject* by_code[kCodes] = {};
  // The member of `code` (new reference), or the enumeration's ValueError for a code that is none.
  PyObject* member(long code) const {
    if (code >= 0 && code < kCodes && by_code[code]) return Py_NewRef(by_code[code]);
    return not_a_member(code);
  }
  PyObject* not_a_member(long code) const;
};
extern EnumTable SESSION_TYPE;
extern EnumTable SESSION_PHASE;
extern EnumTable AUCTION_PHASE;

// Defines SessionType, SessionPhase and AuctionPhase (enum.IntEnum) in the module from the C lists
// of their codes, and fills their tables. 0, or -1 with an exception set.
int define_enums(PyObject* m);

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

// The native method tables of the classes, each defined in the file of its class group, so the
// other group calls the slots directly. Contract of every c_from_header: called with owner 1 it
// takes the record over, also when it fails (the record is freed then and the caller never frees
// it again); called with owner 0 it makes a view and the caller stores the record's owner with
// set_keepalive<View>() when that owner is a Python object.
extern const SessionTimeMethods SESSION_TIME_METHODS;
extern const SessionTimeRangeMethods SESSION_TIME_RANGE_METHODS;
extern const SessionDateMethods SESSION_DATE_METHODS;
extern const SessionDateExMethods SESSION_DATE_EX_METHODS;
extern const CallAuctionMethods CALL_AUCTION_METHODS;
extern const SessionBreakMethods SESSION_BREAK_METHODS;

// The record a SessionDate operation reads: its own, or for an object made by __new__ alone one made
// from its inherited value (c_sync). Only a missing record is synced: c_sync on an existing record
// writes the inherited value over it, which would undo override() and a repeated initialisation
// for every view of that record. Null with an exception set when no record could be made.
inline session_date_t* session_date_record(PyObject* date) {
  auto* d = reinterpret_cast<SessionDateObject*>(date);
  return d->header ? d->header : SESSION_DATE_METHODS.c_sync(d);
}

// The class's __name__ (the text after the last dot of tp_name; a heap type's tp_name is its name).
const char* class_name(PyTypeObject* type);
inline const char* class_name_of(PyObject* obj) { return class_name(Py_TYPE(obj)); }

// The one failure of every operation that needs a record on an object that has none (made with
// no_alloc, or by __new__ alone): ValueError "<class> object has no record". Returns null.
std::nullptr_t raise_no_record(PyObject* self);

// MemoryError "Failed to allocate memory for <class name>". Returns null.
std::nullptr_t raise_alloc_failed(PyTypeObject* type);

// The object a new view of `self`'s record must keep alive: self when it owns the record, else
// whatever self keeps alive (or self, when it was given nothing to keep alive).
template <class Obj>
inline PyObject* record_root(PyObject* self) {
  auto* o = reinterpret_cast<Obj*>(self);
  return (o->owner || !o->keepalive) ? self : o->keepalive;
}

// A freshly made SessionTime, SessionDate or SessionDateEx of the exact class refers to no other
// object (its keepalive is still empty), so it cannot sit in a reference cycle: leaving it out of
// the collector's tracking keeps bulk creation as cheap as for datetime's own values.
// set_keepalive() tracks it again when it starts referring to an owner. Instances of Python
// subclasses have an instance dict and stay tracked.
inline PyObject* untrack_plain_value(PyObject* obj, PyTypeObject* exact) {
  if (obj && Py_IS_TYPE(obj, exact)) PyObject_GC_UnTrack(obj);
  return obj;
}

// tp_dealloc and tp_traverse of the classes whose only reference is keepalive (a value holding its
// own record, or a view of someone else's). A view has no tp_clear: the cycle it may sit in (owner
// -> view -> keepalive -> owner) is broken by the owner's clear, and a view never reads its record
// on its way out.
template <class Obj>
void record_object_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* o = reinterpret_cast<Obj*>(self);
  if (o->owner) std::free(o->header);
  o->header = nullptr;
  Py_CLEAR(o->keepalive);
  Py_TYPE(self)->tp_free(self);
}
template <class Obj>
int record_object_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<Obj*>(self)->keepalive);
  return 0;
}

// Readies a class, stores it as the module attribute `name` and attaches its native method table.
inline int add_class(PyObject* m, PyTypeObject* type, const char* name, const void* table) {
  return (pyrt::add_type(m, type, name) < 0 || pyrt::set_method_table(type, table) < 0) ? -1 : 0;
}

// Readying, in the set-up order; each stores its classes as module attributes as soon as they are
// ready. Returns 0 or -1 with an exception set.
int ready_session_time(PyObject* m);       // SessionTime, SessionTimeRange
int import_date_class();                   // datetime.date, size-checked (base of SessionDate)
int ready_session_date(PyObject* m);       // SessionDate (datetime.date imported before)
int ready_session_date_ex(PyObject* m);    // SessionDateEx
int ready_date_range(PyObject* m);         // SessionDateRange
int ready_session_datetime(PyObject* m);   // SessionDateTime
int ready_auction_and_break(PyObject* m);  // CallAuction, SessionBreak
int ready_exchange_profile(PyObject* m);   // ExchangeProfile
// Module-level objects PROFILE, PROFILE_DEFAULT, PROFILE_CN (last step of the set-up).
int make_profiles(PyObject* m);

// Module functions, also published as native entry points.
PyObject* unix_to_datetime(double unix_ts);
double local_utc_offset_seconds();
extern PyMethodDef module_functions[];

// ---- Date ranges, date-times and profiles ------------------------------------------------------

// Every operation of these classes that reads or writes a record goes through this check.
inline bool require_record(PyObject* self, const void* record) { return record || raise_no_record(self); }

// A capsule that owns a calloc'd record and frees it when released. An owning object whose views
// outlive it hands its record to one of these, and the views keep it alive (hand_over_record).
PyObject* record_holder(void* record);

// One view field of an owning object and how a view of that class is given a keepalive. A tuple
// field stands for its items.
struct ViewField {
  PyObject* view;
  void (*keep)(PyObject* view, PyObject* holder);
};

// The views of an owning object that are still referenced elsewhere keep its record alive from now
// on: the record moves into a capsule that each view (and the object itself) holds, and the object
// stops owning it. A pending exception is kept.
void hand_over_record(void* record, int& owner, PyObject*& keepalive, std::initializer_list<ViewField> views);

// True when a view stored in an owner's field is also referenced from somewhere else.
inline bool held_elsewhere(PyObject* view) { return view && view != Py_None && Py_REFCNT(view) > 1; }

extern const SessionDateRangeMethods SESSION_DATE_RANGE_METHODS;
extern const SessionDateTimeMethods SESSION_DATETIME_METHODS;
extern const ExchangeProfileMethods EXCHANGE_PROFILE_METHODS;

}  // namespace sessiongrid
