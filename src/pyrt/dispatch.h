// Dispatching native methods: a native call of a Python-visible method runs a Python subclass's
// override (or an instance-dict entry) of the same name instead of the native code.
//
// Each such method has a Python-visible wrapper (a PyMethodDef function) and a native slot taking a
// `skip_dispatch` flag. The wrapper calls the slot with skip_dispatch = true (so `super().m()` in an
// override reaches the native code); other native callers pass false, and the slot asks its
// Overridable first:
//
//   pyrt::Overridable m_clear{"clear", &ThingType, py_clear};  // static storage, one per method
//   void thing_clear(ThingObject* self, int skip_dispatch) {
//     if (!skip_dispatch && m_clear.ran(as_obj(self))) return;
//     ... the native body ...
//   }
#pragma once
#include <Python.h>

#include <cstddef>
#include <initializer_list>

#include "ref.h"

namespace pyrt {

// The arguments of an override, as vectorcall takes them: `count` values, the last ones those of
// the keywords named in `kwnames` (a tuple of str, or null for none). Either a few positional
// values listed in place ({a, b}: at most kInPlace, copied in), or an array the caller keeps for
// the call.
class Args {
 public:
  static constexpr size_t kInPlace = 4;
  Args() noexcept = default;
  Args(std::initializer_list<PyObject*> positional) noexcept;
  Args(PyObject* const* values, size_t count, PyObject* kwnames = nullptr) noexcept
      : array_(values), count_(count), kwnames_(kwnames) {}

  PyObject* const* values() const noexcept { return array_ ? array_ : in_place_; }
  size_t count() const noexcept { return count_; }
  size_t positional() const noexcept;
  PyObject* kwnames() const noexcept { return kwnames_; }

 private:
  PyObject* in_place_[kInPlace] = {};
  PyObject* const* array_ = nullptr;
  size_t count_ = 0;
  PyObject* kwnames_ = nullptr;
};

// What an override must return: an instance of `type` (exactly `type` when `exact`), None when
// `none_too`, or with no `type` None only. Anything else raises TypeError "Expected <name>, got
// <class>", or with `cannot_convert` "Cannot convert <class> to <name>"; <name> is `type`'s tp_name
// unless given.
struct Expect {
  PyTypeObject* type = nullptr;
  bool none_too = false;
  bool exact = false;
  const char* name = nullptr;
  bool cannot_convert = false;
};

// One dispatching method of a native class: its name, the class that defines it (whose exact
// instances without instance-dict entries cannot override anything) and its Python wrapper (what
// the class's own attribute holds, so an override can be told from it). Static storage; the name
// is interned at its first use.
class Overridable {
 public:
  template <class F>
  Overridable(const char* name, PyTypeObject* native_type, F* wrapper) noexcept
      : text_(name), native_type_(native_type), wrapper_(reinterpret_cast<void*>(wrapper)) {}
  Overridable(const Overridable&) = delete;
  Overridable& operator=(const Overridable&) = delete;

  // False when `self` cannot have an override: an exact instance of the native class with an empty
  // or no instance dict. Lets a caller skip making an override's arguments on a hot path.
  bool possible(PyObject* self) const noexcept;

  // Runs the override of this method on `self`, when there is one, with `args`. Returns 1 with
  // *result set to what it returned (unchecked: the caller converts it), 0 when there is no
  // override (nothing else happened), -1 with an exception set.
  int call(PyObject* self, Args args, Ref* result);
  // The same, with the result checked by `expect`.
  int call(PyObject* self, Args args, const Expect& expect, Ref* result);

  // For a method without a result: true when the native body must not run, because an override ran
  // (its failure, or TypeError "Expected None, got <class>" for a result other than None, left
  // pending) or looking for one failed (exception pending); false when there is no override.
  bool ran(PyObject* self, Args args = {});

 private:
  // The override of `self`: a new reference, or empty (with an exception set when the lookup
  // failed, none when there is no override).
  Ref find(PyObject* self);

  const char* text_;
  PyTypeObject* native_type_;
  void* wrapper_;
  PyObject* name_ = nullptr;  // interned text_, kept for the life of the process
};

}  // namespace pyrt
