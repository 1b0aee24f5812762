// varnel.exchange_profile.c_venue_switch: PROFILE, the profile object that follows whichever
// exchange profile is active.
#include "preset_module.h"

namespace {
int exec_module(PyObject* m) { return presets::export_profile(m, "PROFILE"); }
}  // namespace

PYRT_DEFINE_MODULE(c_venue_switch, "The bound exchange profile of c_sessiongrid, following the active profile.",
                   nullptr, exec_module);
