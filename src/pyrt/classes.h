// Native classes across modules: method tables travel with their class, and a class imported from
// another module is checked against the object size this module was built for.
#pragma once
#include <Python.h>

#include <cstddef>
#include <initializer_list>

#include "ref.h"

namespace pyrt {

// Key in the class __dict__ under which the class's table of native methods is stored (a capsule).
inline constexpr const char kMethodTableKey[] = "__native_methods__";

// Attaches `table` (static storage, lives as long as the module) to a readied class.
int set_method_table(PyTypeObject* type, const void* table);
// The table of a class (looked up along the MRO, so a Python subclass finds its base's table),
// or null with an exception set.
const void* get_method_table(PyTypeObject* type);

template <class Table>
const Table* method_table(PyTypeObject* type) {
  return static_cast<const Table*>(get_method_table(type));
}

// The table an object's class carries; callers use it to call native methods by position.
template <class Table>
const Table* method_table_of(PyObject* obj) {
  return method_table<Table>(Py_TYPE(obj));
}

// Imports `module_name`.`class_name` and checks its basic size: smaller than `built_size` raises
// ValueError, larger only warns (a later version of the exporting module may have added fields
// after the ones we use). The class, or empty with an exception set.
TypeRef import_type(const char* module_name, const char* class_name, Py_ssize_t built_size);

// As import_type, also reading the class's method table into *table.
template <class Table>
TypeRef import_type(const char* module_name, const char* class_name, Py_ssize_t built_size, const Table** table) {
  TypeRef t = import_type(module_name, class_name, built_size);
  if (t && !(*table = method_table<Table>(t.get()))) return TypeRef();
  return t;
}

// A class imported only to check that it is there and of the size this module was built for (and,
// with `has_table`, that it carries a method table).
struct ClassCheck {
  const char* module_name;
  const char* class_name;
  Py_ssize_t built_size;
  bool has_table = false;
};

// import_type for each class, in order, keeping none of them: 0, or -1 at the first failure.
int check_classes(std::initializer_list<ClassCheck> classes);

// check_classes for the datetime classes (date, time, datetime, timedelta, tzinfo) at the sizes
// this module was compiled against.
int check_datetime_classes();

// A zero-filled static type object with its name, basic size and flags; the caller fills the slots
// before readying it. (Aggregate initialisation of PyTypeObject names every field, so it is done once
// here.)
inline PyTypeObject static_type(const char* name, Py_ssize_t basicsize, unsigned long flags) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
  t.tp_name = name;
  t.tp_basicsize = basicsize;
  t.tp_flags = flags;
  return t;
}

// Readies a static type (PyType_Ready) and stores it as a module attribute.
int add_type(PyObject* module, PyTypeObject* type, const char* attr_name);

}  // namespace pyrt
