#include "module.h"

#include <frameobject.h>

#include "errors.h"
#include "ref.h"

namespace pyrt {

PyObject* module_create(ModuleGuard&, PyObject* spec) {
  // The one interpreter is the main one. Letting whichever interpreter comes first own the module
  // would lock the main interpreter out for good once a sub-interpreter had tried, and leave the
  // module's globals holding objects of an interpreter that may already be gone.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  return PyModule_NewObject(name.get());
}

int check_version(const char* module_name, int compiled_major, int compiled_minor) {
  int run_major = static_cast<int>((Py_Version >> 24) & 0xff);
  int run_minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if (run_major == compiled_major && run_minor == compiled_minor) return 0;
  char text[256];
  PyOS_snprintf(text, sizeof text, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                compiled_major, compiled_minor, module_name, "does not match", run_major, run_minor);
  return PyErr_WarnEx(nullptr, text, 1);
}

namespace {

PyObject* note_exiting(PyObject*, PyObject*) {
  exiting = true;
  Py_RETURN_NONE;
}

PyMethodDef note_exiting_def = {"_note_exiting", note_exiting, METH_NOARGS, nullptr};

// Registers the exit function that sets `exiting` (see stay_if_abandoned), once per copy of pyrt.
int watch_exit() {
  static bool registered = false;
  if (registered) return 0;
  Ref note = Ref::steal(PyCFunction_New(&note_exiting_def, nullptr));
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!note || !atexit) return -1;
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", note.get()));
  if (!r) return -1;
  registered = true;
  return 0;
}

// The version warning, the exit function and the module's entry in sys.modules under its full
// name.
int prepare_runtime(PyObject* module) {
  const char* full_name = PyModule_GetName(module);
  if (!full_name || watch_exit() < 0) return -1;
  if (check_version(full_name, PY_MAJOR_VERSION, PY_MINOR_VERSION) < 0) return -1;
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  Ref key = Ref::steal(PyUnicode_FromString(full_name));
  if (!key) return -1;
  int present = PyDict_Contains(modules, key.get());
  if (present < 0) return -1;
  return present ? 0 : PyDict_SetItem(modules, key.get(), module);
}

}  // namespace

int module_exec_begin(ModuleGuard& guard, PyObject* module) {
  if (guard.module == module) return 1;
  if (guard.module != nullptr) {
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 guard.short_name);
    return -1;
  }
  guard.module = Py_NewRef(module);
  if (prepare_runtime(module) < 0) {
    module_exec_failed(guard);  // nothing was set up: a later import may try again
    return -1;
  }
  return 0;
}

void module_exec_failed(ModuleGuard& guard) { Py_CLEAR(guard.module); }

int module_exec(ModuleGuard& guard, PyObject* m, int (*body)(PyObject*), PyObject** module_slot,
                const char* traceback_name, void (*on_failure)()) {
  int state = module_exec_begin(guard, m);
  if (state != 0) return state < 0 ? -1 : 0;
  if (module_slot) *module_slot = m;
  if (body(m) < 0) {
    if (traceback_name) add_traceback(traceback_name, guard.short_name, 1);
    if (on_failure) on_failure();
    module_exec_failed(guard);
    if (module_slot) *module_slot = nullptr;
    return -1;
  }
  return 0;
}

void add_traceback(const char* function_name, const char* file_name, int line) {
  if (!PyErr_Occurred()) return;
  PyCodeObject* code = nullptr;
  PyFrameObject* frame = nullptr;
  {
    ErrorGuard failure;  // the error the entry is added to; what making the frame raises is dropped
    code = PyCode_NewEmpty(file_name, function_name, line);
    Ref globals = Ref::steal(PyDict_New());
    if (code && globals) frame = PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr);
  }
  if (frame) {
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
  }
  Py_XDECREF(code);
}

int import_from(PyObject* module, const char* relative, const char* name) {
  Ref fromlist = Ref::steal(Py_BuildValue("(s)", name));
  if (!fromlist) return -1;
  Ref source = Ref::steal(PyImport_ImportModuleLevel(relative, PyModule_GetDict(module), nullptr, fromlist.get(), 1));
  if (!source) return -1;
  Ref value = Ref::steal(PyObject_GetAttrString(source.get(), name));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      Ref n = Ref::steal(PyUnicode_FromString(name));
      if (n) PyErr_Format(PyExc_ImportError, "cannot import name %S", n.get());
    }
    return -1;
  }
  return PyModule_AddObjectRef(module, name, value.get());
}

}  // namespace pyrt
