// The class both probe modules share: what _pyrt_probe_a defines and _pyrt_probe_b imports.
#pragma once
#include <Python.h>

struct ProbeBase;
struct ProbeBaseMethods {
  double (*scale)(ProbeBase* self, double x, int skip_dispatch);
};
struct ProbeBase {
  PyObject_HEAD const ProbeBaseMethods* vtab;
  double factor;
};

inline constexpr const char kCounterSig[] = "long";
inline constexpr const char kTwiceSig[] = "double (double)";
