// Small helpers shared by every class of the module: class names in messages and the failure of an
// object without a record.
#include <cstring>

#include "internal.h"

namespace sessiongrid {

const char* class_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

std::nullptr_t raise_no_record(PyObject* self) {
  PyErr_Format(PyExc_ValueError, "%s object has no record", class_name_of(self));
  return nullptr;
}

std::nullptr_t raise_alloc_failed(PyTypeObject* type) {
  PyErr_Format(PyExc_MemoryError, "Failed to allocate memory for %s", class_name(type));
  return nullptr;
}

}  // namespace sessiongrid
