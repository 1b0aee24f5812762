// Entries of method tables (PyMethodDef): the one cast a keyword-taking function needs to sit in
// the table's PyCFunction slot, and the refusal to pickle.
#pragma once
#include <Python.h>

namespace pyrt {

// A METH_FASTCALL | METH_KEYWORDS function as the table stores it. `Self` is the type of the first
// parameter (PyObject, an object struct, or the class for METH_CLASS).
template <class Self>
PyCFunction fastcall(PyObject* (*f)(Self*, PyObject* const*, Py_ssize_t, PyObject*)) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A METH_VARARGS | METH_KEYWORDS function as the table stores it.
template <class Self>
PyCFunction varargs(PyObject* (*f)(Self*, PyObject*, PyObject*)) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// __reduce__ (METH_NOARGS) or __reduce_ex__ (METH_O) of a class whose instances cannot be pickled:
// TypeError "cannot pickle '<class>' object".
PyObject* refuse_pickle(PyObject* self, PyObject* unused);

}  // namespace pyrt
