// Owning references to Python objects. Every new, borrowed or stolen reference is made explicit
// at the point it enters one, so function bodies carry no manual Py_DECREF bookkeeping.
//
// TypedRef<T> owns a T (PyObject, PyTypeObject or an object struct that begins with a PyObject
// header); Ref is TypedRef<PyObject>, the common case.
#pragma once
#include <Python.h>

#include <utility>

namespace pyrt {

// Before Python 3.14 a thread that asks for the interpreter lock while the interpreter finalises
// (a daemon thread waking up at exit) is ended with pthread_exit, which unwinds its stack and so
// runs the destructors of C++ frames: without the lock they must not touch Python objects, and
// the interpreter may be freeing them at that very moment. Such a thread is stopped where it
// stands instead, as Python 3.14 stops it; the process's exit ends it. Destructors that touch
// Python objects call stay_if_abandoned() first. `exiting` is set by an exit function (registered
// when a module is set up) just before the interpreter finalises, and costs a load until then.
extern bool exiting;
[[gnu::cold]] void stop_if_abandoned();
inline void stay_if_abandoned() {
#if PY_VERSION_HEX < 0x030E0000
  if (exiting) [[unlikely]]
    stop_if_abandoned();
#endif
}

template <class T>
class TypedRef {
 public:
  TypedRef() noexcept = default;
  TypedRef(const TypedRef& o) noexcept : p_(o.p_) { Py_XINCREF(obj_of(p_)); }
  TypedRef(TypedRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~TypedRef() {
    if (!p_) return;
    stay_if_abandoned();
    Py_DECREF(obj_of(p_));
  }
  TypedRef& operator=(TypedRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Takes over a new reference (the result of most C API calls); null stays null.
  static TypedRef steal(T* p) noexcept { return TypedRef(p); }
  // Adds a reference of its own to a borrowed one.
  static TypedRef borrow(T* p) noexcept {
    Py_XINCREF(obj_of(p));
    return TypedRef(p);
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  // The same object as a plain PyObject pointer (borrowed), for the C API.
  PyObject* obj() const noexcept { return obj_of(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter, stealing APIs, or a
  // module global that keeps it for the life of the process).
  T* release() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // release() as a plain PyObject pointer (what a slot function returns to the interpreter).
  PyObject* release_object() noexcept { return obj_of(release()); }
  // Replaces the held object by a new reference, dropping the old one last (safe if the old
  // object's destructor runs Python code that looks at this slot).
  void reset(T* stolen = nullptr) noexcept {
    T* old = p_;
    p_ = stolen;
    Py_XDECREF(obj_of(old));
  }
  // The same reference as another pointer type, after the caller has checked the object's type.
  template <class U>
  TypedRef<U> cast() && noexcept {
    return TypedRef<U>::steal(reinterpret_cast<U*>(release()));
  }

 private:
  explicit TypedRef(T* p) noexcept : p_(p) {}
  static PyObject* obj_of(T* p) noexcept { return reinterpret_cast<PyObject*>(p); }
  T* p_ = nullptr;
};

using Ref = TypedRef<PyObject>;
using TypeRef = TypedRef<PyTypeObject>;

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
