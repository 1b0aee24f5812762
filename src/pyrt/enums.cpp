/*
 * Caches the members of a module's enum class for codes 0 to kCodes-1 and answers lookups from
 * that cache while the module attribute is still the cached class; otherwise it calls whatever
 * class is there now. Also builds IntEnum classes and attaches native properties and methods to
 * classes.
 */
#include "enums.h"

#include "ref.h"

namespace pyrt {

int EnumMembers::cache(PyObject* module) {
  Py_XSETREF(module_, Py_NewRef(module));
  if (!key_ && !(key_ = PyUnicode_InternFromString(attr_))) return -1;
  Ref cls = Ref::steal(PyObject_GetAttr(module, key_));
  if (!cls) return -1;
  for (int32_t code = 0; code < kCodes; ++code) {
    Ref value = Ref::steal(PyLong_FromLong(code));
    Ref m = value ? Ref::steal(PyObject_CallOneArg(cls.get(), value.get())) : Ref();
    if (!m) {
      // A ValueError means the class has no member for this code, so the slot stays null and
      // member() falls back to calling the class; any other error aborts set-up.
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
      PyErr_Clear();
    }
    Py_XSETREF(members_[code], m.release());
  }
  // cls_ is replaced only after every code has succeeded, so a failed set-up leaves member()
  // comparing against the class cached before.
  Py_XSETREF(cls_, cls.release());
  return 0;
}

PyObject* EnumMembers::call_class(long code) {
  Ref cls = Ref::steal(module_ ? PyObject_GetAttr(module_, key_) : nullptr);
  if (!cls) {
    if (!module_) PyErr_Format(PyExc_RuntimeError, "%s is not set up", attr_);
    return nullptr;
  }
  Ref value = Ref::steal(PyLong_FromLong(code));
  PyObject* m = value ? PyObject_CallOneArg(cls.get(), value.get()) : nullptr;
  // When not strict, a code without a member comes back as the plain int: code 99 gives 99 rather
  // than a ValueError.
  if (m || strict_ || !PyErr_ExceptionMatches(PyExc_ValueError)) return m;
  PyErr_Clear();
  return value.release();
}

PyObject* EnumMembers::member(long code) {
  if (module_ && code >= 0 && code < kCodes && members_[code]) {
    // Borrowed and only compared: no Python code runs between the lookup and the comparison.
    PyObject* current = PyDict_GetItemWithError(PyModule_GetDict(module_), key_);
    if (current == cls_) return Py_NewRef(members_[code]);
    // When the attribute is missing or has been replaced, call_class reads it again and either
    // calls what is there now or raises.
    if (!current && PyErr_Occurred()) return nullptr;
  }
  return call_class(code);
}

Ref int_enum(const char* name, const char* module_name, PyObject* members) {
  Ref enum_module = Ref::steal(PyImport_ImportModule("enum"));
  Ref int_enum_class = enum_module ? Ref::steal(PyObject_GetAttrString(enum_module.get(), "IntEnum")) : Ref();
  Ref args = int_enum_class ? Ref::steal(Py_BuildValue("(sO)", name, members)) : Ref();
  Ref kwargs = args ? Ref::steal(Py_BuildValue("{ss}", "module", module_name)) : Ref();
  // Each step runs only when the one before it succeeded, so the caller sees the first failure's
  // exception; the call made is IntEnum(name, members, module=module_name).
  return kwargs ? Ref::steal(PyObject_Call(int_enum_class.get(), args.get(), kwargs.get())) : Ref();
}

// property(getter) takes the getter's docstring as its own.
int add_property(PyObject* cls, PyMethodDef* def) {
  Ref getter = Ref::steal(PyCFunction_New(def, nullptr));
  Ref prop =
      getter ? Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get())) : Ref();
  return prop ? PyObject_SetAttrString(cls, def->ml_name, prop.get()) : -1;
}

int add_method(PyObject* cls, PyMethodDef* def) {
  if (!PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "add_method needs a class");
    return -1;
  }
  Ref method = Ref::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls), def));
  return method ? PyObject_SetAttrString(cls, def->ml_name, method.get()) : -1;
}

}  // namespace pyrt
