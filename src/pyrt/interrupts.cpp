#include "interrupts.h"

#include <new>

namespace pyrt {

namespace {

struct Error {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

thread_local Error held;

int raise_in_main_thread(void* arg) {
  Error* e = static_cast<Error*>(arg);
  PyErr_Restore(e->type, e->value, e->traceback);
  delete e;
  return -1;
}

}  // namespace

bool interrupt_pending() { return PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception); }

bool hold_interrupt() {
  if (!interrupt_pending()) return false;
  if (held.type) {
    PyErr_Clear();
    return true;
  }
  PyErr_Fetch(&held.type, &held.value, &held.traceback);
  return true;
}

void report_or_hold(PyObject* where) {
  if (!hold_interrupt() && PyErr_Occurred()) PyErr_WriteUnraisable(where);
}

bool interrupt_held() { return held.type != nullptr; }

bool raise_held() {
  if (!held.type) return false;
  Error e = held;
  held = Error{};
  PyErr_Restore(e.type, e.value, e.traceback);
  return true;
}

void report_without_caller(PyObject* where) {
  if (!interrupt_pending()) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(where);
    return;
  }
  if (auto* e = new (std::nothrow) Error) {
    PyErr_Fetch(&e->type, &e->value, &e->traceback);
    if (Py_AddPendingCall(raise_in_main_thread, e) == 0) return;
    PyErr_Restore(e->type, e->value, e->traceback);
    delete e;
  }
  PyErr_Clear();
  PyErr_SetInterrupt();
}

}  // namespace pyrt
