#include "errors.h"

namespace pyrt {

#if PY_VERSION_HEX >= 0x030C0000

TakenError take_error() noexcept { return TakenError{PyErr_GetRaisedException()}; }

void restore_error(TakenError e) noexcept {
  if (e.exc)
    PyErr_SetRaisedException(e.exc);
  else
    PyErr_Clear();
}

void drop_error(TakenError e) noexcept { Py_XDECREF(e.exc); }

#else

TakenError take_error() noexcept {
  TakenError e;
  PyErr_Fetch(&e.type, &e.value, &e.traceback);
  return e;
}

void restore_error(TakenError e) noexcept { PyErr_Restore(e.type, e.value, e.traceback); }

void drop_error(TakenError e) noexcept {
  Py_XDECREF(e.type);
  Py_XDECREF(e.value);
  Py_XDECREF(e.traceback);
}

#endif

}  // namespace pyrt
