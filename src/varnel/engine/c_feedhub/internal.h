// Declarations shared by the source files of the c_feedhub module (not seen by other modules).
#pragma once
#include <Python.h>

#include "allocator_protocol/allocator_protocol.h"
#include "base/c_quotecore/core/md_wire.h"
#include "base/c_quotecore/quotecore.h"
#include "engine/feedhub.h"
#include "exchange_profile/sessiongrid.h"
#include "pyrt/pyrt.h"
#include "record_kit.h"

namespace feedhub {

// ---- bound at import ----------------------------------------------------------------------------
extern PyTypeObject* InternalDataType;
extern allocator_protocol** MD_DEFAULT_ALLOCATOR;  // template for the copies of kept views

// Whether c_from_header has a constructor for records of type `dtype` (the registry entry of the
// type is set).
bool has_constructor(int32_t dtype);

// ---- published ----------------------------------------------------------------------------------
extern PyObject* MDS;  // the named variable's global (null until the module-level code sets it)
extern PyObject* MODULE;

// ---- classes ------------------------------------------------------------------------------------
extern PyTypeObject MonitorManagerType;
extern PyTypeObject MarketDataServiceType;
int ready_monitor_manager(PyObject* m);
int ready_market_data_service(PyObject* m);

// A new MonitorManager with an empty registry (the service's own manager).
PyObject* new_monitor_manager();

// ---- helpers shared by both classes -------------------------------------------------------------
// Runs a Python override of the method `name` (an interned str) on `self` when there is one:
// 1 with *result set (new reference), 0 without an override, -1 with an exception set.
int dispatch(PyObject* self, PyObject* name, PyTypeObject* native_type, void* wrapper, PyObject* const* args,
             size_t nargs, PyObject* kwnames, pyrt::Ref* result);
// The same for a method without a result: true when an override ran (its failure, or a result
// other than None, is left pending), false when the native body should run.
bool run_override(PyObject* self, PyTypeObject* native_type, PyObject* name, void* wrapper, PyObject* const* args,
                  size_t nargs, PyObject* kwnames = nullptr);
template <class F>
void* wrapper_address(F* f) {
  return reinterpret_cast<void*>(f);
}
// Interned method and attribute names, made once at set-up.
struct Names {
  PyObject* feed_monitor;
  PyObject* on_market_data;
  PyObject* add_monitor;
  PyObject* pop_monitor;
  PyObject* clear_monitors;
  PyObject* start;
  PyObject* stop;
  PyObject* clear;
  PyObject* get_values;
  PyObject* on_internal_data;
  PyObject* get_market_price;
  PyObject* set_manager;
  PyObject* monitor;
  PyObject* monitor_id;
  PyObject* monitor_name;
  PyObject* enabled;
  PyObject* call;
  PyObject* value;
  PyObject* name;
  PyObject* info;
  PyObject* error;
  PyObject* LOGGER;
};
extern Names names;
int make_names();

// Calls LOGGER.<level>(text) with LOGGER looked up as a module global at each use. 0 or -1.
int log(PyObject* level, PyObject* text);

// The market_data parameter: a MarketData (or subclass instance), None only when allowed.
bool check_market_data(PyObject* obj, const char* name, bool none_allowed);

PyObject* refuse_pickle(PyObject* self, PyObject*);

// KeyError carrying `key` as its only argument (also when the key is a tuple).
void raise_key_error(PyObject* key);
// Removes `key` from `dict`: 0, or -1 with KeyError(key) when absent (or the lookup's error). The
// removed value is dropped only after the dict no longer holds it.
int pop_key(PyObject* dict, PyObject* key);

// The ends of the Python wrappers: None, or null with the pending exception.
PyObject* none_or_error();
// A method of one parameter `name`, by position or keyword, with the interpreter's wording for
// wrong counts and keywords.
bool one_arg(const char* func, const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
             PyObject** out);

}  // namespace feedhub
