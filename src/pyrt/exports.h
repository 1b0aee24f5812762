// Named native entry points and variables shared between modules.
//
// A module publishes a dict under the module attribute kExportsAttr mapping each entry's name to a
// capsule. The capsule's name is the entry's signature text and its pointer is the function's
// address, or the address of the module global for a variable, so that an importer that binds a
// variable sees every later assignment to it.
#pragma once
#include <Python.h>

namespace pyrt {

inline constexpr const char kExportsAttr[] = "__native_exports__";

// Publishing (during module set-up). Return 0, or -1 with an exception set.
int publish_function(PyObject* module, const char* name, void (*fn)(), const char* signature);
int publish_variable(PyObject* module, const char* name, void* address, const char* signature);

template <class F>
int publish_function(PyObject* module, const char* name, F* fn, const char* signature) {
  return publish_function(module, name, reinterpret_cast<void (*)()>(fn), signature);
}

// Binding (importer side). `module_name` is the dotted name imported with PyImport_ImportModule.
// Missing entry: ImportError "%.200s does not export expected C %.8s %.200s";
// wrong signature: TypeError "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)".
int bind_function_raw(const char* module_name, const char* name, void (**out)(), const char* signature);
int bind_variable_raw(const char* module_name, const char* name, void** out, const char* signature);

// Private variables: published for other native modules only. The capsule goes into the
// interpreter's own dict (PyInterpreterState_GetDict) under "<module name>:<name>", which no Python
// code reaches and no module attribute lists; binding imports the exporting module first, then
// takes the capsule with the same checks and error texts as a named entry.
int publish_private_variable(PyObject* module, const char* name, void* address, const char* signature);
int bind_private_variable_raw(const char* module_name, const char* name, void** out, const char* signature);

template <class T>
int bind_private_variable(const char* module_name, const char* name, T** out, const char* signature) {
  void* p = nullptr;
  if (bind_private_variable_raw(module_name, name, &p, signature) < 0) return -1;
  *out = static_cast<T*>(p);
  return 0;
}

// Binds a function entry into a typed function pointer.
template <class F>
int bind_function(const char* module_name, const char* name, F** out, const char* signature) {
  void (*fn)() = nullptr;
  if (bind_function_raw(module_name, name, &fn, signature) < 0) return -1;
  *out = reinterpret_cast<F*>(fn);
  return 0;
}

// Binds a variable entry: *out receives the address of the exporter's global (T is its type).
template <class T>
int bind_variable(const char* module_name, const char* name, T** out, const char* signature) {
  void* p = nullptr;
  if (bind_variable_raw(module_name, name, &p, signature) < 0) return -1;
  *out = static_cast<T*>(p);
  return 0;
}

}  // namespace pyrt
