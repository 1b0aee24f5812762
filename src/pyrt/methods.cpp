/*
 * Raises TypeError naming the instance's class, so that class's instances cannot be pickled.
 */
#include "methods.h"

namespace pyrt {

PyObject* refuse_pickle(PyObject* self, PyObject*) {
  return PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
}

}  // namespace pyrt
