/*
 * Holds interrupts met by call-outs in a per-thread slot until a boundary raises them, and lets a
 * boundary set an outer held interrupt aside for the length of its run. Interrupts with no caller
 * are handed to the main thread through the pending-call queue.
 */
#include "interrupts.h"

#include <new>

#include "errors.h"

namespace pyrt {

// A plain value: no destructor runs at thread exit, when the interpreter may be gone.
constinit thread_local TakenError detail::held_here;

namespace {

using detail::held_here;

int raise_in_main_thread(void* arg) {
  TakenError* e = static_cast<TakenError*>(arg);
  restore_error(*e);
  delete e;
  // Restoring the error and returning -1 makes the main thread raise it at its next check.
  return -1;
}

bool raise_from(TakenError& slot) {
  if (slot.empty()) return false;
  TakenError e = slot;
  slot = TakenError{};
  restore_error(e);
  return true;
}

}  // namespace

// Exception subclasses match PyExc_Exception, so only classes outside it, such as
// KeyboardInterrupt, count.
bool interrupt_pending() { return PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception); }

bool hold_interrupt() {
  if (!interrupt_pending()) return false;
  if (!held_here.empty()) {
    PyErr_Clear();
    return true;
  }
  held_here = take_error();
  return true;
}

void report_or_hold(PyObject* where) {
  if (!hold_interrupt() && PyErr_Occurred()) PyErr_WriteUnraisable(where);
}

bool interrupt_held() { return !held_here.empty(); }

bool raise_held() { return raise_from(held_here); }

void HeldInterruptScope::set_outer_aside() noexcept {
  outer_ = *slot_;
  *slot_ = TakenError{};
}

bool HeldInterruptScope::raise_own() noexcept { return raise_from(*slot_); }

void HeldInterruptScope::hold_outer_again() noexcept {
  TakenError own = *slot_;
  *slot_ = *outer_;
  outer_.reset();
  drop_error(own);  // last: releasing it may run Python code, which finds the slot as it was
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
  // When allocation or queuing fails, the interrupt is cleared and a simulated SIGINT makes the
  // main thread stop instead.
  PyErr_Clear();
  PyErr_SetInterrupt();
}

}  // namespace pyrt
