/*
 * Lets native classes share their method tables across modules, and checks classes imported from
 * other modules against the object sizes this module was compiled with. A table is stored as a
 * capsule in the class dict under kMethodTableKey and found again by walking the MRO, so a
 * subclass reaches its base's table. import_type imports one class and compares sizes;
 * check_classes runs it over a list, also asking for a table where flagged; add_type readies a
 * static type and publishes it on a module.
 */
#include "classes.h"

#include <datetime.h>

#include <utility>

#include "ref.h"

namespace pyrt {

int set_method_table(PyTypeObject* type, const void* table) {
  // The capsule has no destructor, so the table must outlive the class; it is named with the key
  // so that only a lookup with the same name gets the pointer back.
  Ref cap = Ref::steal(PyCapsule_New(const_cast<void*>(table), kMethodTableKey, nullptr));
  if (!cap) return -1;
  if (PyDict_SetItemString(type->tp_dict, kMethodTableKey, cap.get()) < 0) return -1;
  // tp_dict was written directly, so the type's attribute cache must be told it changed.
  PyType_Modified(type);
  return 0;
}

const void* get_method_table(PyTypeObject* type) {
  // _PyType_Lookup is private; walk the MRO ourselves (borrowed references throughout).
  PyObject* mro = type->tp_mro;
  // A class not yet readied has no MRO and falls through to the TypeError.
  if (mro && PyTuple_Check(mro)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
      PyObject* base = PyTuple_GET_ITEM(mro, i);
      PyObject* dict = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
      PyObject* cap = dict ? PyDict_GetItemString(dict, kMethodTableKey) : nullptr;
      // The first class along the MRO holding the key wins, so a subclass's own table shadows its
      // base's.
      if (cap) return PyCapsule_GetPointer(cap, kMethodTableKey);
    }
  }
  PyErr_Format(PyExc_TypeError, "class %.200s has no native method table", type->tp_name);
  return nullptr;
}

TypeRef import_type(const char* module_name, const char* class_name, Py_ssize_t built_size) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  if (!module) return TypeRef();
  Ref obj = Ref::steal(PyObject_GetAttrString(module.get(), class_name));
  if (!obj) return TypeRef();
  if (!PyType_Check(obj.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    return TypeRef();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(obj.get());
  Py_ssize_t size = type->tp_basicsize;
  // Example: built for 48 bytes, a class of 40 raises ValueError, one of 56 only warns, and that
  // warning fails the import only when warnings are turned into errors.
  if (size < built_size) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s is smaller than this module was built for: "
                 "expected %zd bytes, got %zd (binary incompatibility)",
                 module_name, class_name, built_size, size);
    return TypeRef();
  }
  if (size > built_size) {
    char text[512];
    PyOS_snprintf(text, sizeof text,
                  "%.200s.%.200s is larger than this module was built for: "
                  "expected %zd bytes, got %zd",
                  module_name, class_name, built_size, size);
    if (PyErr_WarnEx(nullptr, text, 0) < 0) return TypeRef();
  }
  return std::move(obj).cast<PyTypeObject>();
}

int check_classes(std::initializer_list<ClassCheck> classes) {
  for (const ClassCheck& c : classes) {
    TypeRef type = import_type(c.module_name, c.class_name, c.built_size);
    // Stops at the first failure; each checked class is released as the loop moves on.
    if (!type || (c.has_table && !get_method_table(type.get()))) return -1;
  }
  return 0;
}

int check_datetime_classes() {
  return check_classes({{"datetime", "date", sizeof(PyDateTime_Date)},
                        {"datetime", "time", sizeof(PyDateTime_Time)},
                        {"datetime", "datetime", sizeof(PyDateTime_DateTime)},
                        {"datetime", "timedelta", sizeof(PyDateTime_Delta)},
                        {"datetime", "tzinfo", sizeof(PyDateTime_TZInfo)}});
}

int add_type(PyObject* module, PyTypeObject* type, const char* attr_name) {
  if (PyType_Ready(type) < 0) return -1;
  // PyModule_AddObject takes the reference only when it succeeds, so it is added beforehand and
  // given back on failure.
  Py_INCREF(type);
  if (PyModule_AddObject(module, attr_name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

}  // namespace pyrt
