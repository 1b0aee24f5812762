// Members of a module's enumeration, read by code on hot paths.
//
// The class is the module attribute of its name at every read (replacing it on the module takes
// effect at once); while that attribute is still the class seen at set-up, a code below kCodes is
// answered from the members cached then, without calling into Python.
#pragma once
#include <Python.h>

#include <cstdint>

namespace pyrt {

class EnumMembers {
 public:
  static constexpr int32_t kCodes = 64;
  // `attr`: the module attribute naming the class. `strict`: a code without a member raises the
  // class's ValueError (else the plain int comes back).
  constexpr EnumMembers(const char* attr, bool strict) : attr_(attr), strict_(strict) {}

  // Caches the members of the class now stored in `module` (kept for the life of the process).
  // Returns 0, or -1 with an exception set.
  int cache(PyObject* module);
  // The member for `code` (new reference), or null with an exception set.
  PyObject* member(long code);

 private:
  PyObject* call_class(long code);

  const char* attr_;
  bool strict_;
  PyObject* module_ = nullptr;  // borrowed: modules live as long as the process here
  PyObject* key_ = nullptr;
  PyObject* cls_ = nullptr;
  PyObject* members_[kCodes] = {};
};

}  // namespace pyrt
