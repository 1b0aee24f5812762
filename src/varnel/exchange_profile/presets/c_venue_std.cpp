// varnel.exchange_profile.c_venue_std: the default exchange profile, PROFILE_DEFAULT.
#include "preset_module.h"

namespace {
constexpr const char kShort[] = "c_venue_std";
constexpr const char kName[] = "PROFILE_DEFAULT";
constexpr const char kDoc[] = "The default exchange profile of c_sessiongrid.";
using Module = presets::PresetModule<kShort, kName, kDoc>;
}  // namespace

PyMODINIT_FUNC PyInit_c_venue_std() { return PyModuleDef_Init(&Module::def); }
