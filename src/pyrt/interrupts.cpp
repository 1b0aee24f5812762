#include "interrupts.h"

#include <new>

#include "errors.h"

namespace pyrt {

namespace {

// A plain value (no destructor runs at thread exit, when the interpreter may be gone).
thread_local TakenError held;

int raise_in_main_thread(void* arg) {
  TakenError* e = static_cast<TakenError*>(arg);
  restore_error(*e);
  delete e;
  return -1;
}

}  // namespace

bool interrupt_pending() { return PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception); }

bool hold_interrupt() {
  if (!interrupt_pending()) return false;
  if (!held.empty()) {
    PyErr_Clear();
    return true;
  }
  held = take_error();
  return true;
}

void report_or_hold(PyObject* where) {
  if (!hold_interrupt() && PyErr_Occurred()) PyErr_WriteUnraisable(where);
}

bool interrupt_held() { return !held.empty(); }

bool raise_held() {
  if (held.empty()) return false;
  TakenError e = held;
  held = TakenError{};
  restore_error(e);
  return true;
}

void report_without_caller(PyObject* where) {
  if (!interrupt_pending()) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(where);
    return;
  }
  if (auto* e = new (std::nothrow) TakenError(take_error())) {
    if (Py_AddPendingCall(raise_in_main_thread, e) == 0) return;
    restore_error(*e);
    delete e;
  }
  PyErr_Clear();
  PyErr_SetInterrupt();
}

}  // namespace pyrt
