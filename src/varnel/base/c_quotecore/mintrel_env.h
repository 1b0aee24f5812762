// What this package relies on of the sibling base package's configuration contexts
// (mintrel.env.EnvConfigContext): the object layout and the two-slot native method table that
// subclasses replace. Entering a context calls slot 0 through the table, leaving it slot 1.
#pragma once
#include <Python.h>

namespace mintrel {

inline constexpr const char kEnvModule[] = "mintrel.env";
inline constexpr const char kPylongModule[] = "mintrel.backports.pylong";
inline constexpr const char kPyObjectSig[] = "PyObject *";

struct EnvConfigContextObject;

// Each slot returns a new reference (None) or null with an exception set.
struct EnvConfigContextMethods {
  PyObject* (*c_activate)(EnvConfigContextObject* self);
  PyObject* (*c_deactivate)(EnvConfigContextObject* self);
};

struct EnvConfigContextObject {
  PyObject_HEAD
  const EnvConfigContextMethods* vtab;
  PyObject* overrides;  // dict
  PyObject* originals;  // dict
};

}  // namespace mintrel
