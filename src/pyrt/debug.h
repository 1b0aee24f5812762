// Assertion-style checks that run only while the interpreter's __debug__ is true (read at call
// time, so `python -O` switches them off without a rebuild).
#pragma once
#include <Python.h>

namespace pyrt {

inline bool debug_enabled() noexcept {
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  if (!builtins) return true;
  PyObject* v = PyDict_GetItemString(builtins, "__debug__");  // borrowed
  return v == nullptr || v == Py_True;
}

// Raises AssertionError with the given text and returns false when the debug check fails.
inline bool debug_check(bool ok, const char* text) noexcept {
  if (ok || !debug_enabled()) return true;
  PyErr_SetString(PyExc_AssertionError, text);
  return false;
}

}  // namespace pyrt
