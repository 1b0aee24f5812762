// varnel.exchange_profile.c_venue_std: the default exchange profile, PROFILE_DEFAULT.
#include "preset_module.h"

namespace {
int exec_module(PyObject* m) { return presets::export_profile(m, "PROFILE_DEFAULT"); }
}  // namespace

PYRT_DEFINE_MODULE(c_venue_std, "The default exchange profile of c_sessiongrid.", nullptr, exec_module);
