// What other modules build on from mintrel.env: the configuration-context object layouts, their
// tables of native methods, and the signature texts of the entries mintrel.env publishes.
#pragma once
#include <Python.h>

#include "allocator_protocol/allocator_protocol.h"

// Table of native methods of EnvConfigContext (and, unchanged in shape, AllocatorConfigContext).
// Neither has a result: failure leaves a Python exception pending, which callers test.
struct EnvConfigContextMethods {
  void (*c_activate)(PyObject* self);
  void (*c_deactivate)(PyObject* self);
};

struct EnvConfigContextObject {
  PyObject_HEAD const EnvConfigContextMethods* vtab;
  PyObject* overrides;  // dict (or None if a caller set it so)
  PyObject* originals;  // dict of values saved on activation
};

struct AllocatorConfigContextObject {
  EnvConfigContextObject env;
  allocator_protocol* allocator_schematic;
  // private: `originals` of the activations this one is nested in (a list used as a stack)
  PyObject* outer_originals;
};

// Module and class names.
inline constexpr const char kMintrelEnvModule[] = "mintrel.env";
inline constexpr const char kMintrelPylongModule[] = "mintrel.backports.pylong";

// Entries published by mintrel.env.
//   function c_allocator_config_register_flag: lets a module name one of its process-wide flags
//     under a configuration key, so that entering an AllocatorConfigContext saves the flag's value
//     in `originals` under that key before the context's c_activate runs. 0, or -1 when the table
//     is full or an argument is null.
inline constexpr const char kRegisterFlagSig[] = "int (const char *, bool *)";
typedef int register_flag_fn(const char* key, bool* flag);
//   variable DEFAULT_ALLOCATOR_SCHEMATIC: the base package's allocation template (C runtime back
//     end, unlocked); a new AllocatorConfigContext starts with it as its allocator_schematic.
inline constexpr const char kSchematicSig[] = "allocator_protocol *";
//   variable NO_DEFAULT: the base package's "argument not given" marker object.
inline constexpr const char kPyObjectSig[] = "PyObject *";
