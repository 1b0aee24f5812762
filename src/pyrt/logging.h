// Logging through the package logger: each module holds its package's logger as the module global
// LOGGER (read at each use, so replacing it takes effect) and calls one of its methods with one text.
#pragma once
#include <Python.h>

#include "ref.h"

namespace pyrt {

// LOGGER.<level>(text) with LOGGER read from `module`'s globals (NameError "name 'LOGGER' is not
// defined" when absent). `text` may be empty (its making failed: its exception is pending). Returns
// 0, or -1 with an exception set.
int log(PyObject* module, const char* level, Ref text);

// logger.<level>(text) for a logger object the caller holds; as log() otherwise.
int log_to(PyObject* logger, const char* level, Ref text);

}  // namespace pyrt
