// Members of a module's enumeration, read by code on hot paths.
//
// The class is the module attribute of its name at every read (replacing it on the module takes
// effect at once); while that attribute is still the class seen at set-up, a code below kCodes is
// answered from the members cached then, without calling into Python.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "ref.h"

namespace pyrt {

class EnumMembers {
 public:
  static constexpr int32_t kCodes = 64;
  // `attr`: the module attribute naming the class. `strict`: a code without a member raises the
  // class's ValueError (else the plain int comes back).
  constexpr EnumMembers(const char* attr, bool strict) : attr_(attr), strict_(strict) {}

  // Caches the members of the class now stored in `module`; the module and the members are held
  // for the life of the process.
  // Returns 0, or -1 with an exception set.
  int cache(PyObject* module);
  // The member for `code` (new reference), or null with an exception set.
  PyObject* member(long code);

 private:
  PyObject* call_class(long code);

  const char* attr_;
  bool strict_;
  PyObject* module_ = nullptr;
  PyObject* key_ = nullptr;
  PyObject* cls_ = nullptr;
  PyObject* members_[kCodes] = {};
};

// An IntEnum class `name` of the module named `module_name` whose members come from a native
// code table: entry_at(i) gives the i-th entry, null past the end, with `code`, `member` and
// `alias` (a second name of the same member, or null). Aliases follow every member, so the
// members keep their own names. The class, or empty with an exception set.
Ref int_enum(const char* name, const char* module_name, PyObject* members);
template <class EntryAt>
Ref int_enum(const char* name, const char* module_name, EntryAt entry_at) {
  Ref members = Ref::steal(PyList_New(0));
  if (!members) return Ref();
  for (int aliases = 0; aliases < 2; ++aliases) {
    for (size_t i = 0; const auto* e = entry_at(i); ++i) {
      const char* member = aliases ? e->alias : e->member;
      if (!member) continue;
      Ref pair = Ref::steal(Py_BuildValue("(sl)", member, static_cast<long>(e->code)));
      if (!pair || PyList_Append(members.get(), pair.get()) < 0) return Ref();
    }
  }
  return int_enum(name, module_name, members.get());
}

// Adds to the class `cls` a read-only property named def->ml_name whose getter is the native
// function `def` (METH_O: it receives the object). `def` has static storage. Returns 0 or -1.
int add_property(PyObject* cls, PyMethodDef* def);
// Adds to the class `cls` the native method `def` (static storage). Returns 0 or -1.
int add_method(PyObject* cls, PyMethodDef* def);

}  // namespace pyrt
