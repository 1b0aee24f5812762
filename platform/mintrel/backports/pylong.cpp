// mintrel.backports.pylong: the 128-bit integer bounds, as module attributes and as named native
// variables (signature "PyObject *") that other modules bind.
#include "mintrel/env_api.h"
#include "pyrt/pyrt.h"

namespace {

PyObject* _UINT128_MAX = nullptr;  // 2**128 - 1
PyObject* _INT128_MIN = nullptr;   // -2**127

// Gives a new reference to 2**exponent - minus, negated on request, or null with the error set:
// (128, 1, false) gives 2**128 - 1 and (127, 0, true) gives -2**127.
PyObject* power_of_two_minus(int exponent, long minus, bool negate) {
  pyrt::Ref two = pyrt::Ref::steal(PyLong_FromLong(2));
  pyrt::Ref exp = pyrt::Ref::steal(PyLong_FromLong(exponent));
  if (!two || !exp) return nullptr;
  // Py_None as the third argument means no modulus.
  pyrt::Ref p = pyrt::Ref::steal(PyNumber_Power(two.get(), exp.get(), Py_None));
  pyrt::Ref m = pyrt::Ref::steal(PyLong_FromLong(minus));
  if (!p || !m) return nullptr;
  pyrt::Ref v = pyrt::Ref::steal(PyNumber_Subtract(p.get(), m.get()));
  if (!v || !negate) return v.release();
  return PyNumber_Negative(v.get());
}

int exec_module(PyObject* module) {
  // The globals are published by their addresses, before they are given values.
  if (pyrt::publish_variable(module, "_UINT128_MAX", &_UINT128_MAX, kPyObjectSig) < 0 ||
      pyrt::publish_variable(module, "_INT128_MIN", &_INT128_MIN, kPyObjectSig) < 0)
    return -1;
  if (!(_UINT128_MAX = power_of_two_minus(128, 1, false))) return -1;
  if (!(_INT128_MIN = power_of_two_minus(127, 0, true))) return -1;
  // PyModule_AddObjectRef takes a reference of its own, so each global keeps the reference it was
  // given.
  if (PyModule_AddObjectRef(module, "_UINT128_MAX", _UINT128_MAX) < 0 ||
      PyModule_AddObjectRef(module, "_INT128_MIN", _INT128_MIN) < 0)
    return -1;
  return 0;
}

}  // namespace

PYRT_DEFINE_MODULE(pylong, nullptr, nullptr, exec_module);
