// varnel.exchange_profile.c_venue_switch: PROFILE, the profile object that follows whichever
// exchange profile is active.
#include "preset_module.h"

namespace {
constexpr const char kShort[] = "c_venue_switch";
constexpr const char kName[] = "PROFILE";
constexpr const char kDoc[] = "The bound exchange profile of c_sessiongrid, following the active profile.";
using Module = presets::PresetModule<kShort, kName, kDoc>;
}  // namespace

PyMODINIT_FUNC PyInit_c_venue_switch() { return PyModuleDef_Init(&Module::def); }
