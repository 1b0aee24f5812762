/*
 * Publishes native functions and variables as named capsules, either in a dict stored as a module
 * attribute or in the interpreter's private dict under a "module:name" key. On the importer side,
 * it imports the module, finds the capsule and checks its name against the expected signature
 * before handing out the pointer. The raw entry points all go through publish, bind and take, so
 * both kinds get the same checks and error texts.
 */
#include "exports.h"

#include "ref.h"

namespace pyrt {
namespace {

// The module's exports dict, created on first publish.
PyObject* exports_dict(PyObject* module) {
  PyObject* d = PyObject_GetAttrString(module, kExportsAttr);
  if (d) {
    // Returns the existing attribute as a new reference; anything that is not a dict is refused
    // rather than overwritten.
    if (PyDict_Check(d)) return d;
    Py_DECREF(d);
    PyErr_Format(PyExc_TypeError, "%s of module is not a dict", kExportsAttr);
    return nullptr;
  }
  // Only a missing attribute leads to a fresh dict; any other lookup error propagates.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  d = PyDict_New();
  if (!d) return nullptr;
  if (PyObject_SetAttrString(module, kExportsAttr, d) < 0) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

int publish(PyObject* module, const char* name, void* pointer, const char* signature) {
  Ref dict = Ref::steal(exports_dict(module));
  if (!dict) return -1;
  // The capsule name must outlive the capsule; signatures are string literals of the exporter,
  // which lives as long as the process keeps the module loaded.
  Ref cap = Ref::steal(PyCapsule_New(pointer, signature, nullptr));
  if (!cap) return -1;
  return PyDict_SetItemString(dict.get(), name, cap.get());
}

// Takes the capsule found for module_name.name (null: none found) into *out.
int take(PyObject* cap, const char* module_name, const char* name, void** out, const char* signature,
         const char* kind) {
  if (!cap) {
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_name, kind, name);
    return -1;
  }
  // PyCapsule_IsValid requires a capsule whose name equals signature and whose pointer is
  // non-null; the name found is reported only for an exact capsule, otherwise "(none)".
  if (!PyCapsule_IsValid(cap, signature)) {
    const char* got = PyCapsule_CheckExact(cap) ? PyCapsule_GetName(cap) : nullptr;
    PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", kind,
                 module_name, name, signature, got ? got : "(none)");
    return -1;
  }
  *out = PyCapsule_GetPointer(cap, signature);
  return *out ? 0 : -1;
}

int bind(const char* module_name, const char* name, void** out, const char* signature, const char* kind) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  if (!module) return -1;
  Ref dict = Ref::steal(PyObject_GetAttrString(module.get(), kExportsAttr));
  // A module without the exports dict is treated like one missing the entry, so take raises
  // ImportError.
  if (!dict) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
  }
  // The capsule is borrowed from the dict, which the dict Ref keeps alive until take returns; a
  // non-dict attribute also counts as having no entry.
  PyObject* cap = dict && PyDict_Check(dict.get()) ? PyDict_GetItemString(dict.get(), name) : nullptr;
  return take(cap, module_name, name, out, signature, kind);
}

// The interpreter's own dict (borrowed), where private variables are kept.
PyObject* private_dict() {
  PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!d) PyErr_SetString(PyExc_RuntimeError, "this interpreter keeps no dict for native modules");
  return d;
}

}  // namespace

int publish_function(PyObject* module, const char* name, void (*fn)(), const char* signature) {
  return publish(module, name, reinterpret_cast<void*>(fn), signature);
}

int publish_variable(PyObject* module, const char* name, void* address, const char* signature) {
  return publish(module, name, address, signature);
}

int bind_function_raw(const char* module_name, const char* name, void (**out)(), const char* signature) {
  void* p = nullptr;
  if (bind(module_name, name, &p, signature, "function") < 0) return -1;
  *out = reinterpret_cast<void (*)()>(p);
  return 0;
}

int bind_variable_raw(const char* module_name, const char* name, void** out, const char* signature) {
  return bind(module_name, name, out, signature, "variable");
}

int publish_private_variable(PyObject* module, const char* name, void* address, const char* signature) {
  const char* module_name = PyModule_GetName(module);
  PyObject* dict = module_name ? private_dict() : nullptr;
  // The key joins the module and entry names: module "pkg.core" with name "state" gives
  // "pkg.core:state".
  Ref key = dict ? Ref::steal(PyUnicode_FromFormat("%s:%s", module_name, name)) : Ref();
  // As for named entries, the signature is a string literal of the exporter, which stays loaded.
  Ref cap = key ? Ref::steal(PyCapsule_New(address, signature, nullptr)) : Ref();
  return cap ? PyDict_SetItem(dict, key.get(), cap.get()) : -1;
}

int bind_private_variable_raw(const char* module_name, const char* name, void** out, const char* signature) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  // Importing first lets the exporter's set-up publish the capsule before the lookup.
  PyObject* dict = module ? private_dict() : nullptr;
  Ref key = dict ? Ref::steal(PyUnicode_FromFormat("%s:%s", module_name, name)) : Ref();
  if (!key) return -1;
  PyObject* cap = PyDict_GetItemWithError(dict, key.get());
  // An absent entry and a failed lookup are told apart: only absence goes on to take's
  // ImportError.
  if (!cap && PyErr_Occurred()) return -1;
  return take(cap, module_name, name, out, signature, "variable");
}

}  // namespace pyrt
