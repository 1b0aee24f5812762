// The pending exception set aside while code that must run anyway (clean-up, logging, a callback
// whose caller cannot take an error) runs with none pending, and put back afterwards.
//
// The interpreter's pending slot is one exception object on 3.12+ (PyErr_GetRaisedException) and a
// type, value and traceback triple on 3.11 (PyErr_Fetch); which one is used is decided here only.
#pragma once
#include <Python.h>

#include "ref.h"

namespace pyrt {

// An exception moved out of the pending slot, or nothing. A plain value that owns its references
// without counting copies: exactly one holder hands it to restore_error() or drop_error().
struct TakenError {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = nullptr;
  bool empty() const noexcept { return exc == nullptr; }
  // The exception's class, null when empty.
  PyTypeObject* error_class() const noexcept { return exc ? Py_TYPE(exc) : nullptr; }
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  bool empty() const noexcept { return type == nullptr; }
  PyTypeObject* error_class() const noexcept { return reinterpret_cast<PyTypeObject*>(type); }
#endif
};

// Moves the pending exception out (nothing is pending afterwards); empty when none was.
TakenError take_error() noexcept;
// Makes `e` the pending exception, dropping whatever is pending now; an empty `e` leaves none pending.
void restore_error(TakenError e) noexcept;
// Releases `e` without raising it.
void drop_error(TakenError e) noexcept;
// The exception object of a non-empty `e` (a new reference); on 3.11 its triple is normalised first.
PyObject* exception_of(TakenError& e) noexcept;

// Where one failure is reported and later ones met while cleaning up are dropped, the first is
// kept, except that an interrupt (an error that is not an Exception subclass) is never dropped for
// an ordinary exception: a Ctrl-C or sys.exit() met during the clean-up must still stop the
// program. Puts `later` in `first` when `first` is empty or `later` outranks it; drops the other.
void keep_first_error(TakenError& first, TakenError later) noexcept;

// Sets the pending exception aside for its lifetime. On restore (explicit or at destruction) the
// state it saved comes back: the saved exception, or none, and whatever is pending then is dropped,
// except an interrupt pending over a saved ordinary exception, which takes its place (the caller is
// failing anyway; see keep_first_error). Deal with what is pending first (report_or_hold,
// hold_interrupt) when it matters, and declare the guard before the references whose release may
// run Python code, so they go first.
class ErrorGuard {
 public:
  ErrorGuard() noexcept : saved_(take_error()) {}
  ~ErrorGuard() {
    stay_if_abandoned();
    restore();
  }
  ErrorGuard(const ErrorGuard&) = delete;
  ErrorGuard& operator=(const ErrorGuard&) = delete;

  // Whether an exception was pending when the guard was made.
  bool saved() const noexcept { return !saved_.empty(); }
  // Puts the saved state back now; the guard then does nothing more.
  void restore() noexcept {
    if (done_) return;
    done_ = true;
    if (!saved_.empty()) keep_first_error(saved_, take_error());
    restore_error(saved_);
  }
  // Drops the saved exception; the guard then does nothing more.
  void discard() noexcept {
    if (done_) return;
    done_ = true;
    drop_error(saved_);
  }

 private:
  TakenError saved_;
  bool done_ = false;
};

}  // namespace pyrt
