/*
 * Logs text by calling the method named by level on a logger object, either one passed in or the
 * module's LOGGER global.
 */
#include "logging.h"

#include <utility>

namespace pyrt {

int log_to(PyObject* logger, const char* level, Ref text) {
  if (!text) return -1;
  // Keeps the logger alive while the call runs Python code.
  Ref held = Ref::borrow(logger);
  return Ref::steal(PyObject_CallMethod(held.get(), level, "O", text.get())) ? 0 : -1;
}

int log(PyObject* module, const char* level, Ref text) {
  if (!text) return -1;
  PyObject* globals = module ? PyModule_GetDict(module) : nullptr;
  Ref logger = Ref::borrow(globals ? PyDict_GetItemString(globals, "LOGGER") : nullptr);
  if (!logger) {
    PyErr_SetString(PyExc_NameError, "name 'LOGGER' is not defined");
    return -1;
  }
  return log_to(logger.get(), level, std::move(text));
}

}  // namespace pyrt
