#include "dispatch.h"

#include "args.h"
#include "ref.h"

namespace pyrt {

PyObject* find_override(PyObject* self, PyObject* name, PyTypeObject* native_type, void* wrapper) {
  PyTypeObject* type = Py_TYPE(self);
  if (type == native_type) {
    // A native class's own instances can only be overridden through their instance dict.
    // Our native classes place their dict at a fixed positive offset.
    if (type->tp_dictoffset <= 0) return nullptr;
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + type->tp_dictoffset);
    if (!dict || PyDict_GET_SIZE(dict) == 0) return nullptr;
  }
  Ref attr = Ref::steal(PyObject_GetAttr(self, name));
  if (!attr) return nullptr;
  if (PyCFunction_Check(attr.get()) && reinterpret_cast<void*>(PyCFunction_GET_FUNCTION(attr.get())) == wrapper)
    return nullptr;
  return attr.release();
}

int call_override(PyObject* self, PyObject* name, PyTypeObject* native_type, void* wrapper, PyObject* const* args,
                  size_t nargs, PyTypeObject* result_type, const char* result_name, PyObject** result) {
  *result = nullptr;
  if (!name) return -1;
  Ref over = Ref::steal(find_override(self, name, native_type, wrapper));
  if (!over) return PyErr_Occurred() ? -1 : 0;
  Ref r = Ref::steal(PyObject_Vectorcall(over.get(), args, nargs, nullptr));
  if (!r) return -1;
  if (r.get() != Py_None && !PyObject_TypeCheck(r.get(), result_type)) {
    raise_cannot_convert("", r.get(), result_name);
    return -1;
  }
  *result = r.release();
  return 1;
}

}  // namespace pyrt
