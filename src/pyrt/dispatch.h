// Dispatching native methods: a native call of a Python-visible method runs a Python subclass's
// override (or an instance-dict entry) of the same name instead of the native code.
//
// Each such method has a Python-visible wrapper (a PyMethodDef function) and a native slot taking a
// `skip_dispatch` flag. The wrapper calls the slot with skip_dispatch = true (so `super().m()` in an
// override reaches the native code); other native callers pass false, and the slot asks
// find_override() first.
#pragma once
#include <Python.h>

namespace pyrt {

// Returns a new reference to the callable that overrides the method `name` of `self`, or null
// when the attribute found is the class's own wrapper `wrapper` (no exception is set then).
// Returns null with an exception set when the lookup itself failed; test PyErr_Occurred().
// `native_type` is the class that defines the method: exact instances without an instance dict
// take a fast path with no lookup.
PyObject* find_override(PyObject* self, PyObject* name, PyTypeObject* native_type, void* wrapper);

// Runs the override of `name`, if any, with the given positional arguments and checks its result:
// None or an instance of `result_type` (else TypeError "Cannot convert <type> to <result_name>").
// Returns 1 with *result set (a new reference), 0 when there is no override, -1 with an exception.
int call_override(PyObject* self, PyObject* name, PyTypeObject* native_type, void* wrapper, PyObject* const* args,
                  size_t nargs, PyTypeObject* result_type, const char* result_name, PyObject** result);

}  // namespace pyrt
