// mintrel.env: the configuration-context base classes.
//
// EnvConfigContext keeps the constructor's keyword arguments in `overrides` and saved values in
// `originals`; entering calls the c_activate slot of the object's table, leaving calls c_deactivate,
// so a subclass's slots run.
//
// AllocatorConfigContext adds `allocator_schematic`. Its subclasses apply overrides to process-wide
// flags in their c_activate before calling the base's, so the base cannot read the values to restore
// there. Instead a module registers each flag under its configuration key
// (c_allocator_config_register_flag), and entering saves, for every registered key present in
// `overrides`, the flag's current value in a fresh `originals` before c_activate runs. Leaving runs
// c_deactivate (which restores from `originals`) and then puts back the `originals` of the enclosing
// activation of the same object, so nested and repeated use of one context restores correctly.
#include <cstring>

#include "mintrel/env_api.h"
#include "pyrt/pyrt.h"

namespace {

// Registered flags.
struct FlagEntry {
  char key[32];
  bool* flag;
};
constexpr int kMaxFlags = 16;
FlagEntry g_flags[kMaxFlags];
int g_nflags = 0;

int c_allocator_config_register_flag(const char* key, bool* flag) {
  if (!key || !flag || std::strlen(key) >= sizeof(g_flags[0].key)) return -1;
  for (int i = 0; i < g_nflags; ++i)
    if (std::strcmp(g_flags[i].key, key) == 0) {
      g_flags[i].flag = flag;
      return 0;
    }
  if (g_nflags == kMaxFlags) return -1;
  std::strcpy(g_flags[g_nflags].key, key);
  g_flags[g_nflags].flag = flag;
  ++g_nflags;
  return 0;
}

allocator_protocol g_default_schematic_record{};
allocator_protocol* DEFAULT_ALLOCATOR_SCHEMATIC = &g_default_schematic_record;
PyObject* NO_DEFAULT = nullptr;

EnvConfigContextObject* env_of(PyObject* self) { return reinterpret_cast<EnvConfigContextObject*>(self); }
AllocatorConfigContextObject* alloc_of(PyObject* self) { return reinterpret_cast<AllocatorConfigContextObject*>(self); }

// "'NoneType' object is not iterable" for a dict field that was set to None.
bool require_dict(PyObject* field) {
  if (field && PyDict_Check(field)) return true;
  PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(field ? field : Py_None)->tp_name);
  return false;
}

// EnvConfigContext -----------------------------------------------------------------------------

// The base slots check the bookkeeping they are given; the work is the subclasses'.
void env_c_activate(PyObject* self) { require_dict(env_of(self)->overrides); }
void env_c_deactivate(PyObject* self) { require_dict(env_of(self)->originals); }

const EnvConfigContextMethods env_methods{env_c_activate, env_c_deactivate};

PyObject* env_new(PyTypeObject* type, PyObject*, PyObject*) {
  pyrt::Ref o = pyrt::Ref::steal(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  EnvConfigContextObject* e = env_of(o.get());
  e->vtab = &env_methods;
  if (!(e->overrides = PyDict_New()) || !(e->originals = PyDict_New())) return nullptr;
  return o.release();
}

int env_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n != 0) {
    pyrt::raise_argtuple_invalid(Py_TYPE(self)->tp_name, true, 0, 0, n);
    return -1;
  }
  pyrt::Ref overrides = pyrt::Ref::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
  if (!overrides) return -1;
  pyrt::set_field(env_of(self)->overrides, overrides.get());
  return 0;
}

int env_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(env_of(self)->overrides);
  Py_VISIT(env_of(self)->originals);
  return 0;
}

int env_clear(PyObject* self) {
  Py_CLEAR(env_of(self)->overrides);
  Py_CLEAR(env_of(self)->originals);
  return 0;
}

void env_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  type->tp_clear(self);
  type->tp_free(self);
}

PyObject* env_enter(PyObject* self, PyObject*) {
  env_of(self)->vtab->c_activate(self);
  if (PyErr_Occurred()) return nullptr;
  return Py_NewRef(self);
}

PyObject* env_exit(PyObject* self, PyObject*) {
  env_of(self)->vtab->c_deactivate(self);
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_FALSE;
}

// Pickles as its class plus (overrides, originals).
PyObject* env_reduce(PyObject* self, PyObject*) {
  EnvConfigContextObject* e = env_of(self);
  return Py_BuildValue("(O()(OO))", reinterpret_cast<PyObject*>(Py_TYPE(self)), e->overrides ? e->overrides : Py_None,
                       e->originals ? e->originals : Py_None);
}

// A value the dict fields accept: a dict or None; TypeError otherwise.
bool dict_or_none(PyObject* value) {
  if (value == Py_None || PyDict_Check(value)) return true;
  pyrt::raise_expected("dict", value);
  return false;
}

int set_dict_or_none(PyObject** field, PyObject* value, const char* name) {
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "cannot delete %s", name);
    return -1;
  }
  if (!dict_or_none(value)) return -1;
  pyrt::set_field(*field, value);
  return 0;
}

// The whole state is checked before anything is written, so a refused state leaves the context as
// it was. The replaced dicts are dropped only after both fields hold their new values: dropping one
// may run a finaliser, which must not find the context half restored.
PyObject* env_setstate(PyObject* self, PyObject* state) {
  // Checked here: the tuple parser takes no other sequence and says so only as an internal error.
  if (!PyTuple_Check(state)) {
    pyrt::raise_expected("tuple", state);
    return nullptr;
  }
  PyObject *overrides, *originals;
  if (!PyArg_ParseTuple(state, "OO", &overrides, &originals)) return nullptr;
  if (!dict_or_none(overrides) || !dict_or_none(originals)) return nullptr;
  EnvConfigContextObject* e = env_of(self);
  pyrt::Ref old_overrides = pyrt::Ref::steal(e->overrides);
  pyrt::Ref old_originals = pyrt::Ref::steal(e->originals);
  e->overrides = Py_NewRef(overrides);
  e->originals = Py_NewRef(originals);
  Py_RETURN_NONE;
}

PyObject* get_overrides(PyObject* self, void*) {
  return Py_NewRef(env_of(self)->overrides ? env_of(self)->overrides : Py_None);
}
int set_overrides(PyObject* self, PyObject* v, void*) {
  return set_dict_or_none(&env_of(self)->overrides, v, "overrides");
}
PyObject* get_originals(PyObject* self, void*) {
  return Py_NewRef(env_of(self)->originals ? env_of(self)->originals : Py_None);
}
int set_originals(PyObject* self, PyObject* v, void*) {
  return set_dict_or_none(&env_of(self)->originals, v, "originals");
}

PyGetSetDef env_getset[] = {
    {"overrides", get_overrides, set_overrides, "dict: the keyword arguments given to the constructor", nullptr},
    {"originals", get_originals, set_originals, "dict: values saved on activation", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef env_py_methods[] = {{"__enter__", env_enter, METH_NOARGS, "__enter__(self)"},
                                {"__exit__", env_exit, METH_VARARGS, "__exit__(self, *args)"},
                                {"__reduce__", env_reduce, METH_NOARGS, nullptr},
                                {"__setstate__", env_setstate, METH_O, nullptr},
                                {nullptr, nullptr, 0, nullptr}};

PyTypeObject EnvConfigContextType = [] {
  PyTypeObject t = pyrt::static_type("mintrel.env.EnvConfigContext", sizeof(EnvConfigContextObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_doc = "EnvConfigContext(**overrides)";
  t.tp_new = env_new;
  t.tp_init = env_init;
  t.tp_traverse = env_traverse;
  t.tp_clear = env_clear;
  t.tp_dealloc = env_dealloc;
  t.tp_methods = env_py_methods;
  t.tp_getset = env_getset;
  return t;
}();

// AllocatorConfigContext -----------------------------------------------------------------------

void alloc_c_activate(PyObject* self) { env_c_activate(self); }
void alloc_c_deactivate(PyObject* self) { env_c_deactivate(self); }

const EnvConfigContextMethods alloc_methods{alloc_c_activate, alloc_c_deactivate};

PyObject* alloc_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  pyrt::Ref o = pyrt::Ref::steal(env_new(type, args, kwargs));
  if (!o) return nullptr;
  AllocatorConfigContextObject* a = alloc_of(o.get());
  a->env.vtab = &alloc_methods;
  a->allocator_schematic = DEFAULT_ALLOCATOR_SCHEMATIC;
  if (!(a->outer_originals = PyList_New(0))) return nullptr;
  return o.release();
}

int alloc_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(alloc_of(self)->outer_originals);
  return env_traverse(self, visit, arg);
}

int alloc_clear(PyObject* self) {
  Py_CLEAR(alloc_of(self)->outer_originals);
  return env_clear(self);
}

// The values of the registered flags named in `overrides` (the context's field), as they are now.
// Looking a key up may run Python code (a str subclass's __eq__) that replaces the field, so the
// dict is held for the whole step.
PyObject* snapshot_flags(PyObject* field) {
  if (!require_dict(field)) return nullptr;
  pyrt::Ref held = pyrt::Ref::borrow(field);
  PyObject* overrides = held.get();
  pyrt::Ref saved = pyrt::Ref::steal(PyDict_New());
  if (!saved) return nullptr;
  for (int i = 0; i < g_nflags; ++i) {
    pyrt::Ref key = pyrt::Ref::steal(PyUnicode_FromString(g_flags[i].key));
    if (!key) return nullptr;
    int has = PyDict_Contains(overrides, key.get());
    if (has < 0) return nullptr;
    if (has && PyDict_SetItem(saved.get(), key.get(), *g_flags[i].flag ? Py_True : Py_False) < 0) return nullptr;
  }
  return saved.release();
}

// Sets each registered flag named in `saved` back to its saved value.
void restore_flags(PyObject* saved) {
  for (int i = 0; i < g_nflags; ++i) {
    PyObject* v = PyDict_GetItemString(saved, g_flags[i].key);
    if (v) *g_flags[i].flag = v == Py_True;
  }
}

// Puts back the `originals` of the enclosing activation.
int pop_originals(AllocatorConfigContextObject* a) {
  PyObject* stack = a->outer_originals;
  Py_ssize_t n = stack ? PyList_GET_SIZE(stack) : 0;
  if (n == 0) return 0;
  pyrt::set_field(a->env.originals, PyList_GET_ITEM(stack, n - 1));
  return PyList_SetSlice(stack, n - 1, n, nullptr);
}

PyObject* alloc_enter(PyObject* self, PyObject*) {
  AllocatorConfigContextObject* a = alloc_of(self);
  pyrt::Ref saved = pyrt::Ref::steal(snapshot_flags(a->env.overrides));
  if (!saved) return nullptr;
  if (PyList_Append(a->outer_originals, a->env.originals ? a->env.originals : Py_None) < 0) return nullptr;
  pyrt::set_field(a->env.originals, saved.get());
  a->env.vtab->c_activate(self);
  if (PyErr_Occurred()) {
    // Not entered: the `with` body will not run and __exit__ will not be called, so flags that the
    // failed activation already changed go back to their saved values here.
    pyrt::ErrorGuard failure;  // comes back whatever the restoring raises
    restore_flags(saved.get());
    pop_originals(a);
    return nullptr;
  }
  return Py_NewRef(self);
}

PyObject* alloc_exit(PyObject* self, PyObject*) {
  AllocatorConfigContextObject* a = alloc_of(self);
  a->env.vtab->c_deactivate(self);
  pyrt::ErrorGuard failure;  // the deactivation's error, if any, wins over the pop's
  int rc = pop_originals(a);
  if (failure.saved()) return nullptr;
  failure.discard();  // nothing was saved: what the pop left pending stands
  if (rc < 0) return nullptr;
  Py_RETURN_FALSE;
}

PyObject* alloc_no_pickle(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "self.allocator_schematic cannot be converted to a Python object for pickling");
  return nullptr;
}

PyMethodDef alloc_py_methods[] = {{"__enter__", alloc_enter, METH_NOARGS, "__enter__(self)"},
                                  {"__exit__", alloc_exit, METH_VARARGS, "__exit__(self, *args)"},
                                  {"__reduce__", alloc_no_pickle, METH_NOARGS, nullptr},
                                  {"__setstate__", alloc_no_pickle, METH_O, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

PyTypeObject AllocatorConfigContextType = [] {
  PyTypeObject t = pyrt::static_type("mintrel.env.AllocatorConfigContext", sizeof(AllocatorConfigContextObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_doc = "AllocatorConfigContext(**overrides)";
  t.tp_base = &EnvConfigContextType;
  t.tp_new = alloc_new;
  t.tp_traverse = alloc_traverse;
  t.tp_clear = alloc_clear;
  t.tp_dealloc = env_dealloc;
  t.tp_methods = alloc_py_methods;
  return t;
}();

// Module ---------------------------------------------------------------------------------------

// The registered keys, for tests and introspection.
PyObject* registered_flags(PyObject*, PyObject*) {
  pyrt::Ref out = pyrt::Ref::steal(PyDict_New());
  if (!out) return nullptr;
  for (int i = 0; i < g_nflags; ++i)
    if (PyDict_SetItemString(out.get(), g_flags[i].key, *g_flags[i].flag ? Py_True : Py_False) < 0) return nullptr;
  return out.release();
}

PyMethodDef module_methods[] = {
    {"registered_flags", registered_flags, METH_NOARGS,
     "registered_flags() -> dict: each registered configuration key with its flag's current value"},
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) {
  if (pyrt::publish_variable(module, "DEFAULT_ALLOCATOR_SCHEMATIC", &DEFAULT_ALLOCATOR_SCHEMATIC, kSchematicSig) < 0 ||
      pyrt::publish_variable(module, "NO_DEFAULT", &NO_DEFAULT, kPyObjectSig) < 0 ||
      pyrt::publish_function(module, "c_allocator_config_register_flag", &c_allocator_config_register_flag,
                             kRegisterFlagSig) < 0)
    return -1;
  if (pyrt::add_type(module, &EnvConfigContextType, "EnvConfigContext") < 0 ||
      pyrt::set_method_table(&EnvConfigContextType, &env_methods) < 0 ||
      pyrt::add_type(module, &AllocatorConfigContextType, "AllocatorConfigContext") < 0 ||
      pyrt::set_method_table(&AllocatorConfigContextType, &alloc_methods) < 0)
    return -1;
  if (!NO_DEFAULT && !(NO_DEFAULT = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))) return -1;
  if (PyModule_AddObjectRef(module, "NO_DEFAULT", NO_DEFAULT) < 0) return -1;
  return 0;
}

}  // namespace

PYRT_DEFINE_MODULE(env, nullptr, module_methods, exec_module);
