// Owning reference to a Python object. Every new, borrowed or stolen reference is made explicit
// at the point it enters a Ref, so function bodies carry no manual Py_DECREF bookkeeping.
#pragma once
#include <Python.h>
#include <utility>

namespace pyrt {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~Ref() { Py_XDECREF(p_); }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Takes over a new reference (the result of most C API calls); null stays null.
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference of its own to a borrowed one.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter or stealing APIs).
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  // Replaces the held object by a new reference, dropping the old one last (safe if the old
  // object's destructor runs Python code that looks at this slot).
  void reset(PyObject* stolen = nullptr) noexcept {
    PyObject* old = p_;
    p_ = stolen;
    Py_XDECREF(old);
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Stores a new reference into an object field, releasing the previous value afterwards.
inline void set_field(PyObject*& field, PyObject* value_borrowed) noexcept {
  PyObject* old = field;
  Py_XINCREF(value_borrowed);
  field = value_borrowed;
  Py_XDECREF(old);
}

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }

}  // namespace pyrt
