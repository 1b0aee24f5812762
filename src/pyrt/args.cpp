/*
 * Parses Python call arguments into an array of references, one slot per parameter name of a
 * Signature, and raises TypeErrors worded like the interpreter's own. Both entry points,
 * parse_args for tuple-and-dict calls and parse_fastcall for vector calls, run the same three
 * steps: start clears the slots and places the positional values, place_keyword puts each keyword
 * in its slot or in the extra dict, and finish checks that required positional and keyword-only
 * parameters arrived. Once start has succeeded, a later failure drops the extra dict but leaves
 * filled slots as they are. The converters at the end turn objects into C numbers, with
 * OverflowError texts naming the target type.
 */
#include "args.h"

#include <cstring>
#include <utility>

#include "ref.h"

namespace pyrt {

// The message names the bound that was broken: too few given reports min, otherwise max. For
// example, min 1, max 3, not exact and 5 given gives "takes at most 3 positional arguments (5
// given)".
void raise_argtuple_invalid(const char* func, bool exact, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given) {
  const char* more_or_less;
  Py_ssize_t expected;
  if (given < min) {
    expected = min;
    more_or_less = exact ? "exactly" : "at least";
  } else {
    expected = max;
    more_or_less = exact ? "exactly" : "at most";
  }
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func, more_or_less,
               expected, expected == 1 ? "" : "s", given);
}

void raise_keyword_required(const char* func, PyObject* kwname) {
  PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", func, kwname);
}

void raise_double_keyword(const char* func, PyObject* kwname) {
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", func, kwname);
}

void raise_unexpected_keyword(const char* func, PyObject* kwname) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, kwname);
}

void raise_expected(const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", expected, Py_TYPE(got)->tp_name);
}

void raise_cannot_convert(const char* prefix, PyObject* obj, const char* target) {
  PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", prefix ? prefix : "", Py_TYPE(obj)->tp_name,
               target);
}

bool check_arg_type(PyObject* obj, PyTypeObject* type, const char* name, bool none_allowed, bool exact,
                    const char* expected) {
  // None is accepted before any type test, so with none_allowed it passes even when exact is set.
  if (none_allowed && obj == Py_None) return true;
  if (exact ? Py_IS_TYPE(obj, type) : PyObject_TypeCheck(obj, type)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
               expected ? expected : type->tp_name, Py_TYPE(obj)->tp_name);
  return false;
}

namespace {

// A null list counts as zero names.
Py_ssize_t count_names(const char* const* names) {
  Py_ssize_t n = 0;
  while (names && names[n]) ++n;
  return n;
}

// Places one keyword argument; returns 0, or -1 with an exception set.
int place_keyword(const Signature& sig, Py_ssize_t n_names, Py_ssize_t nargs, PyObject* key, PyObject* value, Ref* out,
                  Ref* extra) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.func);
    return -1;
  }
  for (Py_ssize_t i = 0; i < n_names; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
      // A slot already filled, by position (i < nargs) or by an earlier keyword, makes this
      // keyword a duplicate.
      if (out[i] || i < nargs) {
        raise_double_keyword(sig.func, key);
        return -1;
      }
      out[i] = Ref::borrow(value);
      return 0;
    }
  }
  if (!extra) {
    raise_unexpected_keyword(sig.func, key);
    return -1;
  }
  // The extra dict is created on the first unknown keyword only, so *extra stays empty when every
  // keyword matched a name.
  if (!*extra && !(*extra = Ref::steal(PyDict_New()))) return -1;
  return PyDict_SetItem(extra->get(), key, value);
}

int finish(const Signature& sig, Py_ssize_t n_names, const Ref* out) {
  // For the message, given counts the leading run of filled positional slots, keyword-filled ones
  // included. Example: names (a, b, c), 2 required, 3 positional, called with only c=1: slot 0 is
  // empty, so "takes at least 2 positional arguments (0 given)".
  for (int i = 0; i < sig.n_required; ++i) {
    if (!out[i]) {
      Py_ssize_t given = 0;
      while (given < sig.n_positional && out[given]) ++given;
      raise_argtuple_invalid(sig.func, sig.n_required == sig.n_positional, sig.n_required, sig.n_positional, given);
      return -1;
    }
  }
  // Required keyword-only names are matched by text against names past n_positional; a listed name
  // that is not among them is never checked.
  for (Py_ssize_t r = 0; sig.required_kwonly && sig.required_kwonly[r]; ++r) {
    for (Py_ssize_t i = sig.n_positional; i < n_names; ++i) {
      if (std::strcmp(sig.names[i], sig.required_kwonly[r]) == 0 && !out[i]) {
        Ref name = Ref::steal(PyUnicode_FromString(sig.names[i]));
        // If the name string cannot be made, its own exception stays pending and -1 is still
        // returned.
        if (name) raise_keyword_required(sig.func, name.get());
        return -1;
      }
    }
  }
  return 0;
}

int start(const Signature& sig, Py_ssize_t nargs, PyObject* const* args, Ref* out, size_t capacity, Ref* extra,
          Py_ssize_t* n_names) {
  *n_names = count_names(sig.names);
  // The capacity test runs before anything is written, so a Params too small for the signature
  // gets a SystemError instead of writes past its end.
  if (static_cast<size_t>(*n_names) > capacity) {
    PyErr_Format(PyExc_SystemError, "%s(): %zd parameters, room for %zu", sig.func, *n_names, capacity);
    return -1;
  }
  // Every slot is cleared so that values from an earlier parse cannot count as given.
  for (Py_ssize_t i = 0; i < *n_names; ++i) out[i].reset();
  if (extra) extra->reset();
  // Too many positionals are reported before keywords are read; the wording is "exactly" only when
  // every positional parameter is required.
  if (nargs > sig.n_positional) {
    raise_argtuple_invalid(sig.func, sig.n_required == sig.n_positional, sig.n_required, sig.n_positional, nargs);
    return -1;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = Ref::borrow(args[i]);
  return 0;
}

}  // namespace

int parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, Ref* out, size_t capacity, Ref* extra) {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  Py_ssize_t n_names;
  // The tuple's own item array is passed; with no items null is passed and never read.
  if (start(sig, nargs, nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr, out, capacity, extra, &n_names) < 0) return -1;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (place_keyword(sig, n_names, nargs, key, value, out, extra) < 0) goto fail;
    }
  }
  if (finish(sig, n_names, out) < 0) goto fail;
  return 0;
fail:
  if (extra) extra->reset();
  return -1;
}

int parse_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref* out,
                   size_t capacity, Ref* extra) {
  Py_ssize_t n_names;
  if (start(sig, nargs, args, out, capacity, extra, &n_names) < 0) return -1;
  if (kwnames) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      // In a vector call the keyword values follow the positional ones, so the k-th name pairs
      // with args[nargs + k].
      if (place_keyword(sig, n_names, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out, extra) < 0) goto fail;
    }
  }
  if (finish(sig, n_names, out) < 0) goto fail;
  return 0;
fail:
  if (extra) extra->reset();
  return -1;
}

Ref parse_one(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One positional and no keywords skips parsing entirely, returning that argument.
  if (nargs == 1 && !kwnames && sig.n_positional >= 1) return Ref::borrow(args[0]);
  Params<1> out;
  if (parse_fastcall(sig, args, nargs, kwnames, out) < 0) return Ref();
  // Moving hands the slot's reference to the caller instead of letting out release it.
  return std::move(out.value[0]);
}

Ref parse_one(const char* func, const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const char* const names[] = {name, nullptr};
  return parse_one({func, names, 1, 1}, args, nargs, kwnames);
}

bool to_int64(PyObject* obj, int64_t* out, const char* type_name) {
  // An exact int needs no __index__ call and no new reference.
  Ref idx = PyLong_CheckExact(obj) ? Ref::borrow(obj) : Ref::steal(PyNumber_Index(obj));
  if (!idx) return false;
  int overflow = 0;
  // This variant reports out-of-range values through the flag instead of raising, so overflow gets
  // its own text naming the target type.
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (overflow) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type_name);
    return false;
  }
  // -1 is a valid value; it means failure only with an exception pending.
  if (v == -1 && PyErr_Occurred()) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool to_uint64(PyObject* obj, uint64_t* out, const char* type_name) {
  Ref idx = Ref::steal(PyNumber_Index(obj));
  if (!idx) return false;
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (small == -1 && !overflow && PyErr_Occurred()) return false;
  // Negative values are caught whether they fit in long long (small < 0) or lie below it (overflow
  // -1): -5 gives "can't convert negative value". 2**63 sets overflow 1 and goes on to the
  // unsigned read.
  if (overflow < 0 || (!overflow && small < 0)) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", type_name);
    return false;
  }
  if (!overflow) {
    *out = static_cast<uint64_t>(small);
    return true;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Errors other than overflow pass through; an overflow, such as 2**64, is replaced by the text
    // naming type_name.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type_name);
    return false;
  }
  *out = static_cast<uint64_t>(v);
  return true;
}

bool to_double(PyObject* obj, double* out) {
  double v = PyFloat_AsDouble(obj);
  // -1.0 is a valid value; it means failure only with an exception pending.
  if (v == -1.0 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

}  // namespace pyrt
