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
// Interned attribute and keyword names, made once at set-up.
struct Names {
  PyObject* monitor;
  PyObject* monitor_id;
  PyObject* monitor_name;
  PyObject* enabled;
  PyObject* call;
  PyObject* value;
  PyObject* name;
};
extern Names names;
int make_names();

// The market_data parameter: a MarketData (or subclass instance), None only when allowed.
bool check_market_data(PyObject* obj, const char* name, bool none_allowed);

// KeyError carrying `key` as its only argument (also when the key is a tuple).
void raise_key_error(PyObject* key);
// Removes `key` from `dict`: 0, or -1 with KeyError(key) when absent (or the lookup's error). The
// removed value is dropped only after the dict no longer holds it.
int pop_key(PyObject* dict, PyObject* key);

// The ends of the Python wrappers: None, or null with the pending exception.
PyObject* none_or_error();

}  // namespace feedhub
