// The two preset modules of varnel.exchange_profile (c_venue_std, c_venue_switch): each checks
// that c_sessiongrid matches what it was built against, then re-exports one of its profiles.
#pragma once
#include <Python.h>

#include "pyrt/pyrt.h"

namespace presets {

// Imports and size-checks the classes this module was built against (builtins.type, the datetime
// classes and the nine c_sessiongrid classes with their method tables), then binds the named
// variables PROFILE, PROFILE_CN and PROFILE_DEFAULT. Importing c_sessiongrid runs its set-up.
int bind_sessiongrid();

// Module definition of a preset: Short is the module's short name, Name the re-exported object.
template <const char* Short, const char* Name, const char* Doc>
struct PresetModule {
  static inline pyrt::ModuleGuard guard{Short};

  static PyObject* create(PyObject* spec, PyModuleDef*) { return pyrt::module_create(guard, spec); }

  static int exec(PyObject* m) {
    int state = pyrt::module_exec_begin(guard, m);
    if (state != 0) return state < 0 ? -1 : 0;
    if (bind_sessiongrid() < 0 || pyrt::import_from(m, "c_sessiongrid", Name) < 0) {
      pyrt::module_exec_failed(guard);
      return -1;
    }
    return 0;
  }

  static inline PyModuleDef_Slot slots[] = {{Py_mod_create, reinterpret_cast<void*>(create)},
                                            {Py_mod_exec, reinterpret_cast<void*>(exec)},
                                            {0, nullptr}};
  static inline PyModuleDef def = {PyModuleDef_HEAD_INIT, Short, Doc, 0, nullptr, slots, nullptr, nullptr, nullptr};
};

}  // namespace presets
