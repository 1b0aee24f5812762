/*
 * Lets a native method defer to a Python override: Overridable cheaply rules out instances that
 * cannot have one, looks the override up by attribute name, and tells it from the class's own
 * wrapper by its C function pointer. It then calls the override by vectorcall with the values
 * packed in Args, and can check the result against an Expect.
 */
#include "dispatch.h"

#include "args.h"

namespace pyrt {

namespace {

bool accepted(PyObject* r, const Expect& expect) {
  if (r == Py_None) return expect.none_too || !expect.type;
  if (!expect.type) return false;
  return expect.exact ? Py_IS_TYPE(r, expect.type) : PyObject_TypeCheck(r, expect.type);
}

bool check_result(PyObject* r, const Expect& expect) {
  if (accepted(r, expect)) return true;
  // The name in the error is expect.name, else the type's tp_name, else "None" when no type is
  // set, since then only None is accepted.
  const char* name = expect.name ? expect.name : expect.type ? expect.type->tp_name : "None";
  if (expect.cannot_convert)
    raise_cannot_convert("", r, name);
  else
    raise_expected(name, r);
  return false;
}

}  // namespace

Args::Args(std::initializer_list<PyObject*> positional) noexcept {
  for (PyObject* value : positional)
    if (count_ < kInPlace) in_place_[count_++] = value;
}

size_t Args::positional() const noexcept {
  // Keyword values sit last in the array, so the positional count is the total minus the keyword
  // names: with count_ 3 and one keyword name, it is 2.
  return count_ - (kwnames_ ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames_)) : 0);
}

bool Overridable::possible(PyObject* self) const noexcept {
  PyTypeObject* type = Py_TYPE(self);
  if (type != native_type_) return true;
  // A native class's own instances can only be overridden through their instance dict, which our
  // native classes place at a fixed positive offset.
  if (type->tp_dictoffset <= 0) return false;
  PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + type->tp_dictoffset);
  return dict && PyDict_GET_SIZE(dict) > 0;
}

Ref Overridable::find(PyObject* self) {
  if (!possible(self)) return Ref();
  if (!name_ && !(name_ = PyUnicode_InternFromString(text_))) return Ref();
  Ref attr = Ref::steal(PyObject_GetAttr(self, name_));
  if (!attr) return Ref();
  // A bound built-in whose C function is this method's wrapper is the class's own method, not an
  // override.
  if (PyCFunction_Check(attr.get()) && reinterpret_cast<void*>(PyCFunction_GET_FUNCTION(attr.get())) == wrapper_)
    return Ref();
  return attr;
}

int Overridable::call(PyObject* self, Args args, Ref* result) {
  // Holds self while the override runs, since the override runs arbitrary Python code.
  Ref keep = Ref::borrow(self);
  Ref over = find(self);
  if (!over) return PyErr_Occurred() ? -1 : 0;
  *result = Ref::steal(PyObject_Vectorcall(over.get(), args.values(), args.positional(), args.kwnames()));
  return *result ? 1 : -1;
}

int Overridable::call(PyObject* self, Args args, const Expect& expect, Ref* result) {
  int found = call(self, args, result);
  if (found <= 0 || check_result(result->get(), expect)) return found;
  result->reset();
  return -1;
}

bool Overridable::ran(PyObject* self, Args args) {
  Ref r;
  // An empty Expect accepts only None; both 1 and -1 mean the native body is skipped.
  return call(self, args, Expect{}, &r) != 0;
}

}  // namespace pyrt
