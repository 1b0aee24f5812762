// Argument handling with the interpreter-style error texts used by every module.
#pragma once
#include <Python.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "ref.h"

namespace pyrt {

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void raise_argtuple_invalid(const char* func, bool exact, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given);
// "%s() needs keyword-only argument %U"
void raise_keyword_required(const char* func, PyObject* kwname);
// "%s() got multiple values for keyword argument '%U'"
void raise_double_keyword(const char* func, PyObject* kwname);
// "%s() got an unexpected keyword argument '%U'"
void raise_unexpected_keyword(const char* func, PyObject* kwname);
// "Expected %.42s, got %.200s"
void raise_expected(const char* expected, PyObject* got);
// "%.1sCannot convert %.200s to %.200s" (prefix is at most one character, usually empty)
void raise_cannot_convert(const char* prefix, PyObject* obj, const char* target);

// Parameter typed as a class: instances of `type` or a subclass (exactly `type` when `exact`);
// None passes only when `none_allowed`. Otherwise TypeError
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", naming the class as
// `expected` when given, else by its tp_name. Returns false on error.
bool check_arg_type(PyObject* obj, PyTypeObject* type, const char* name, bool none_allowed, bool exact = false,
                    const char* expected = nullptr);

// Keyword-aware argument parsing.
//   names[0 .. n_positional) may come by position or keyword; the rest are keyword-only.
//   The first n_required of the positional names and every name listed in required_kwonly must be
//   given. Unknown keywords go into *extra (a new dict, left empty when there are none) when extra
//   is given, else TypeError.
struct Signature {
  const char* func;
  const char* const* names;  // null-terminated
  int n_positional;
  int n_required;
  const char* const* required_kwonly = nullptr;  // null-terminated, optional
};

// The values parse_args / parse_fastcall place: one owning reference per name of the signature,
// in its order (N at least the number of names), empty for a parameter not given.
template <size_t N>
struct Params {
  Ref value[N];
  // The value of parameter i as a plain pointer (this object holds it), null when not given.
  PyObject* operator[](size_t i) const noexcept { return value[i].get(); }
};

// The parsers behind the templates below: `out` has room for `capacity` values. 0 or -1.
int parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, Ref* out, size_t capacity, Ref* extra);
int parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* out,
                   size_t capacity, Ref* extra);

// A tp_call / tp_init / METH_VARARGS | METH_KEYWORDS call. Returns 0, or -1 with an exception set.
template <size_t N>
int parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, Params<N>& out, Ref* extra = nullptr) {
  return parse_args(sig, args, kwargs, out.value, N, extra);
}
// A METH_FASTCALL | METH_KEYWORDS call. Returns 0, or -1 with an exception set.
template <size_t N>
int parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Params<N>& out,
                   Ref* extra = nullptr) {
  return parse_fastcall(sig, args, nargs, kwnames, out.value, N, extra);
}

// The value of a signature with one parameter, by position or keyword: empty with an exception set
// when parsing failed, and without one when an optional parameter was not given.
Ref parse_one(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The same for a function `func` whose one parameter `name` is required: empty means failure.
Ref parse_one(const char* func, const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Integer conversions with range checks and their texts:
// OverflowError "can't convert negative value to <T>" / "value too large to convert to <T>".
template <class T>
struct int_name;
#define PYRT_INT_NAME(T, text)                 \
  template <>                                  \
  struct int_name<T> {                         \
    static constexpr const char* value = text; \
  };
PYRT_INT_NAME(int8_t, "int8_t")
PYRT_INT_NAME(uint8_t, "uint8_t")
PYRT_INT_NAME(int16_t, "int16_t")
PYRT_INT_NAME(uint16_t, "uint16_t")
PYRT_INT_NAME(int32_t, "int32_t")
PYRT_INT_NAME(uint32_t, "uint32_t")
PYRT_INT_NAME(long, "int64_t")
PYRT_INT_NAME(unsigned long, "uint64_t")
#undef PYRT_INT_NAME

bool to_int64(PyObject* obj, int64_t* out, const char* type_name);
bool to_uint64(PyObject* obj, uint64_t* out, const char* type_name);

template <class T>
bool to_int(PyObject* obj, T* out, const char* type_name = int_name<T>::value) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::is_signed_v<T>) {
    int64_t v;
    if (!to_int64(obj, &v, type_name)) return false;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type_name);
      return false;
    }
    *out = static_cast<T>(v);
  } else {
    uint64_t v;
    if (!to_uint64(obj, &v, type_name)) return false;
    if (v > std::numeric_limits<T>::max()) {
      PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type_name);
      return false;
    }
    *out = static_cast<T>(v);
  }
  return true;
}

// Parameter typed as a double: whatever converts to a float.
bool to_double(PyObject* obj, double* out);

}  // namespace pyrt
