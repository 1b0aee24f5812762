// Module start-up: one module object per process, one interpreter per process.
//
// Every extension module uses multi-phase initialisation with a create slot and an exec slot that
// go through these helpers (PYRT_DEFINE_MODULE below writes the whole definition):
//   create: refuses every interpreter but the main one (so the main interpreter can always import);
//   exec:   refuses to run the set-up a second time on another module object, and is a no-op on
//           the module object that was already set up (reload), so no step ever runs twice.
#pragma once
#include <Python.h>

#include <cstdint>

namespace pyrt {

struct ModuleGuard {
  const char* short_name;  // e.g. "c_sessiongrid", used in the refusal text
  // The module object the set-up ran on, owned from then on: native code reads it (and what it
  // holds) for as long as the process runs, also after sys.modules and its package let it go.
  PyObject* module = nullptr;
};

// Py_mod_create helper. New module object in the main interpreter, or null with ImportError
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

// The whole Py_mod_exec of a module: module_exec_begin, then `body` on the module object, with
// *module_slot (when given) holding the module object while the set-up runs and after it succeeded
// (the guard's reference keeps it alive, so the slot may be read for the life of the process).
// On failure: a traceback entry `traceback_name` (when given; file name is the guard's short name,
// line 1), then on_failure() (when given; undoes partial state), module_exec_failed and a reset of
// *module_slot. Returns 0, or -1 with the exception set.
int module_exec(ModuleGuard& guard, PyObject* m, int (*body)(PyObject*), PyObject** module_slot = nullptr,
                const char* traceback_name = nullptr, void (*on_failure)() = nullptr);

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

// Defines, at global scope, the module NAME (its short name: the guard's name, the PyModuleDef name
// and the PyInit_NAME suffix) with its docstring DOC (or nullptr) and method table METHODS (or
// nullptr): the guard, the create and exec slots, the PyModuleDef and PyInit_NAME. The exec slot runs
// pyrt::module_exec(guard, m, BODY, ...); the optional trailing arguments are module_exec's
// MODULE_SLOT, TRACEBACK and ON_FAILURE, in that order. BODY must not be named create or exec.
// Written as a statement: PYRT_DEFINE_MODULE(c_example, "Doc.", methods, exec_module);
#define PYRT_DEFINE_MODULE(NAME, DOC, METHODS, BODY, ...)                                                              \
  namespace {                                                                                                          \
  namespace pyrt_module_##NAME {                                                                                       \
    pyrt::ModuleGuard guard{#NAME};                                                                                    \
    PyObject* create(PyObject* spec, PyModuleDef*) { return pyrt::module_create(guard, spec); }                        \
    int exec(PyObject* m) { return pyrt::module_exec(guard, m, BODY __VA_OPT__(, ) __VA_ARGS__); }                     \
    PyModuleDef_Slot slots[] = {                                                                                       \
        {Py_mod_create, reinterpret_cast<void*>(create)}, {Py_mod_exec, reinterpret_cast<void*>(exec)}, {0, nullptr}}; \
    PyModuleDef def = {PyModuleDef_HEAD_INIT, #NAME, DOC, 0, METHODS, slots, nullptr, nullptr, nullptr};               \
  }                                                                                                                    \
  }                                                                                                                    \
  PyMODINIT_FUNC PyInit_##NAME() { return PyModuleDef_Init(&pyrt_module_##NAME::def); }                                \
  static_assert(true)
