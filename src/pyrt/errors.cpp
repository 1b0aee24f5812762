#include "errors.h"

#include <unistd.h>

namespace pyrt {

bool exiting = false;

void stop_if_abandoned() {
  // The interpreter finalises: only the thread that holds its lock may go on.
  if (PyGILState_Check()) return;
  for (;;) pause();
}

// Most guards are made and ended with no error pending: looking first costs less than moving an
// empty slot out and back.

#if PY_VERSION_HEX >= 0x030C0000

TakenError take_error() noexcept { return TakenError{PyErr_Occurred() ? PyErr_GetRaisedException() : nullptr}; }

void restore_error(TakenError e) noexcept {
  if (e.exc)
    PyErr_SetRaisedException(e.exc);
  else if (PyErr_Occurred())
    PyErr_Clear();
}

void drop_error(TakenError e) noexcept { Py_XDECREF(e.exc); }

PyObject* exception_of(TakenError& e) noexcept { return Py_NewRef(e.exc); }

#else

TakenError take_error() noexcept {
  TakenError e;
  if (PyErr_Occurred()) PyErr_Fetch(&e.type, &e.value, &e.traceback);
  return e;
}

void restore_error(TakenError e) noexcept {
  if (e.type)
    PyErr_Restore(e.type, e.value, e.traceback);
  else if (PyErr_Occurred())
    PyErr_Clear();
}

void drop_error(TakenError e) noexcept {
  Py_XDECREF(e.type);
  Py_XDECREF(e.value);
  Py_XDECREF(e.traceback);
}

PyObject* exception_of(TakenError& e) noexcept {
  PyErr_NormalizeException(&e.type, &e.value, &e.traceback);
  return Py_NewRef(e.value);
}

#endif

namespace {

bool is_interrupt(const TakenError& e) noexcept {
  return !e.empty() && !PyType_IsSubtype(e.error_class(), reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

}  // namespace

void keep_first_error(TakenError& first, TakenError later) noexcept {
  if (first.empty() || (is_interrupt(later) && !is_interrupt(first))) {
    drop_error(first);
    first = later;
  } else {
    drop_error(later);
  }
}

}  // namespace pyrt
