// Module start-up: one module object per process, one interpreter per process.
//
// Every extension module uses multi-phase initialisation with a create slot and an exec slot that
// go through these helpers:
//   create: refuses an interpreter other than the first one that loaded the module;
//   exec:   refuses to run the set-up a second time on another module object, and is a no-op on
//           the module object that was already set up (reload), so no step ever runs twice.
#pragma once
#include <Python.h>

#include <cstdint>

namespace pyrt {

struct ModuleGuard {
  const char* short_name;        // e.g. "c_sessiongrid", used in the refusal text
  int64_t interpreter_id = -1;   // interpreter that first created the module
  PyObject* module = nullptr;    // the module object the set-up ran on (borrowed; lives forever)
};

// Py_mod_create helper. New module object, or null with ImportError
// "Interpreter change detected - this module can only be loaded into one interpreter per process."
PyObject* module_create(ModuleGuard& guard, PyObject* spec);

// Start of Py_mod_exec. Returns 1 when this module object was already set up (the caller returns 0
// at once), 0 when the set-up should run, -1 with RuntimeError
// "Module '<short name>' has already been imported. Re-initialisation is not supported.".
// When 0 is returned, also runs the runtime preparation: the version warning and the entry of the
// module into sys.modules under its full name.
int module_exec_begin(ModuleGuard& guard, PyObject* module);

// Call at the end of a failed set-up so the module may be imported again later.
void module_exec_failed(ModuleGuard& guard);

// Warns "compile time Python version %d.%d of module '%.100s' does not match runtime version %d.%d"
// when the interpreter running differs from the one the module was compiled for.
// Returns -1 if the warning was turned into an exception.
int check_version(const char* module_name, int compiled_major, int compiled_minor);

// Adds a traceback entry named `function_name` to the pending exception (for set-up failures).
void add_traceback(const char* function_name, const char* file_name, int line);

// Module-level `from .<relative> import <name>` run for `module` (relative "" is the module's own
// package), storing the object under the same name in it. A missing name raises ImportError
// "cannot import name %S". Returns 0 or -1.
int import_from(PyObject* module, const char* relative, const char* name);

}  // namespace pyrt
