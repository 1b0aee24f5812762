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

// The set-up of a preset module: bind_sessiongrid, then `from .c_sessiongrid import <name>` into m.
int export_profile(PyObject* m, const char* name);

}  // namespace presets
