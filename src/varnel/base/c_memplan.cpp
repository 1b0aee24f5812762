// varnel.base.c_memplan: the memory market-data records come from. On import it creates the
// process's heap page allocator and shared-memory allocator, three allocation templates over them,
// the three market-data flags, MDConfigContext with its presets and a live read-only view of the
// flags. Other modules bind the templates, allocators, flags and presets by name.
#include "memplan_api.h"
#include "mintrel/env_api.h"
#include "pyrt/pyrt.h"
#include "allocator_protocol/shm_allocator.h"

namespace {

// The flags start as locked off, shared on and freelist on, and module_level sets them back to
// these defaults on each exec. create_allocators reads them when it builds the default template,
// and the contexts change them while active.
bool MD_CFG_LOCKED = false;
bool MD_CFG_SHARED = true;
bool MD_CFG_FREELIST = true;
heap_allocator* HEAP_ALLOCATOR = nullptr;
shm_allocator_ctx* SHM_ALLOCATOR = nullptr;
allocator_protocol* MD_DEFAULT_ALLOCATOR = nullptr;
allocator_protocol* MD_SHM_ALLOCATOR = nullptr;
allocator_protocol* MD_HEAP_ALLOCATOR = nullptr;
// These are the four preset contexts. Each global holds one reference, which release_partial
// clears. publish exposes their addresses before module_level fills them, so binders see the
// presets once they exist.
PyObject* MD_SHARED = nullptr;
PyObject* MD_LOCKED = nullptr;
PyObject* MD_LOCKFREE = nullptr;
PyObject* MD_FREELIST = nullptr;

// MDConfigContext --------------------------------------------------------------------------------

struct MDConfigContextMethods {
  // The base table comes first, so &md_methods.base, which is stored as each object's vtab, starts
  // at the same address as the whole table that set_method_table registers.
  EnvConfigContextMethods base;
  allocator_protocol* (*c_set_allocator_schematic)(PyObject* self, allocator_protocol* schematic);
};

// import_type fills this in ready_md_config_context. md_c_activate and md_c_deactivate forward to
// its slots, so no context may be entered before that step has run.
const EnvConfigContextMethods* base_methods = nullptr;  // AllocatorConfigContext's table
PyTypeObject* base_type = nullptr;

struct FlagKey {
  const char* key;
  bool* flag;
};
// apply_flags and bind_base_package both walk this table. A flag added here is therefore read from
// contexts and registered with the base package.
const FlagKey kFlagKeys[] = {{"locked", &MD_CFG_LOCKED}, {"shared", &MD_CFG_SHARED}, {"freelist", &MD_CFG_FREELIST}};

EnvConfigContextObject* env_of(PyObject* self) { return reinterpret_cast<EnvConfigContextObject*>(self); }

// For each key present in `source`, the flag becomes the truth value of source[key]. Stops at the
// first failing truth test (the exception stays pending). `source` is one of the context's fields:
// a truth test may run Python code that replaces it, so it is held for the whole step.
bool apply_flags(PyObject* field) {
  // A missing or None field raises the TypeError that iterating None would raise, and every flag
  // keeps its value.
  if (!field || field == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return false;
  }
  pyrt::Ref held = pyrt::Ref::borrow(field);
  PyObject* source = held.get();
  for (const FlagKey& f : kFlagKeys) {
    pyrt::Ref key = pyrt::Ref::steal(PyUnicode_FromString(f.key));
    if (!key) return false;
    // A key is looked for with `in` and read by indexing, so a missing key leaves its flag
    // untouched. For example, overrides {"locked": 1} sets MD_CFG_LOCKED to true and leaves shared
    // and freelist as they were.
    int has = PySequence_Contains(source, key.get());
    if (has < 0) return false;
    if (!has) continue;
    pyrt::Ref value = pyrt::Ref::steal(PyObject_GetItem(source, key.get()));
    if (!value) return false;
    int truth = PyObject_IsTrue(value.get());
    if (truth < 0) return false;
    *f.flag = truth != 0;
  }
  return true;
}

void md_c_activate(PyObject* self) {
  // The flags change before the base's activation runs. If a truth test fails, the base is not
  // activated, but any flags set before the failure keep their new values.
  if (!apply_flags(env_of(self)->overrides)) return;
  base_methods->c_activate(self);
}

void md_c_deactivate(PyObject* self) {
  // Leaving applies `originals`, the values saved on entering, before the base's own deactivation
  // runs.
  if (!apply_flags(env_of(self)->originals)) return;
  base_methods->c_deactivate(self);
}

allocator_protocol* md_c_set_allocator_schematic(PyObject* self, allocator_protocol* schematic) {
  auto* a = reinterpret_cast<AllocatorConfigContextObject*>(self);
  // A null schematic falls back to MD_DEFAULT_ALLOCATOR, so after create_allocators has run the
  // context holds a template.
  a->allocator_schematic = schematic ? schematic : MD_DEFAULT_ALLOCATOR;
  return a->allocator_schematic;
}

const MDConfigContextMethods md_methods{{md_c_activate, md_c_deactivate}, md_c_set_allocator_schematic};

PyObject* md_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The base's constructor builds and fills the object. Only the vtab is replaced, so entering and
  // leaving dispatch to md_c_activate and md_c_deactivate.
  PyObject* o = base_type->tp_new(type, args, kwargs);
  if (o) env_of(o)->vtab = &md_methods.base;
  return o;
}

PyTypeObject MDConfigContextType = [] {
  // The class adds no fields, so its instances have the base's size.
  PyTypeObject t = pyrt::static_type("varnel.base.c_memplan.MDConfigContext", sizeof(AllocatorConfigContextObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);  // GC support is inherited
  t.tp_doc =
      "MDConfigContext(**overrides)\n\nOverrides the market-data allocation flags while active: "
      "keys 'locked', 'shared' and 'freelist'.";
  t.tp_new = md_new;
  return t;
}();

int ready_md_config_context(PyObject* module) {
  // This fills base_methods with the base class's table. exec_module runs this step before
  // module_level, whose presets call md_new and may later be entered.
  base_type = pyrt::import_type(kMintrelEnvModule, "AllocatorConfigContext", sizeof(AllocatorConfigContextObject),
                                &base_methods)
                  .release();  // the base class of ours, kept for the life of the process
  if (!base_type) return -1;
  // The base is set before add_type readies the type, so the base's slots are inherited.
  MDConfigContextType.tp_base = base_type;
  if (pyrt::add_type(module, &MDConfigContextType, "MDConfigContext") < 0) return -1;
  return pyrt::set_method_table(&MDConfigContextType, &md_methods);
}

// _RuntimeAllocatorConfig ---------------------------------------------------------------------

template <bool* Flag>
PyObject* get_flag(PyObject*, void*) {
  // The flag is read on every access, so a change made by an active context shows at once.
  return pyrt::boolean(*Flag).release();
}

PyGetSetDef runtime_getset[] = {{"MD_CFG_LOCKED", get_flag<&MD_CFG_LOCKED>, nullptr,
                                 "bool: market-data allocations take the allocator's lock", nullptr},
                                {"MD_CFG_SHARED", get_flag<&MD_CFG_SHARED>, nullptr,
                                 "bool: market-data allocations come from shared memory", nullptr},
                                {"MD_CFG_FREELIST", get_flag<&MD_CFG_FREELIST>, nullptr,
                                 "bool: market-data allocations come from the heap free lists", nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject RuntimeAllocatorConfigType = [] {
  PyTypeObject t =
      pyrt::static_type("varnel.base.c_memplan._RuntimeAllocatorConfig", sizeof(PyObject), Py_TPFLAGS_DEFAULT);
  t.tp_doc =
      "Property-based accessor for live MD_CFG_* globals.\n\n"
      "    Unlike the compile-time CONFIG mappingproxy, these properties read the\n"
      "    CURRENT value, which may change when an MDConfigContext is active.\n    ";
  t.tp_new = PyType_GenericNew;
  t.tp_getset = runtime_getset;
  return t;
}();

// Set-up ----------------------------------------------------------------------------------------

int publish(PyObject* module) {
  struct Entry {
    const char* name;
    void* address;
    const char* signature;
  };
  // The addresses of the variables are published, not their values. Binders therefore see the
  // allocators and presets that create_allocators and module_level write after this step.
  const Entry entries[] = {
      {"MD_DEFAULT_ALLOCATOR", &MD_DEFAULT_ALLOCATOR, kAllocatorProtocolPtrSig},
      {"MD_HEAP_ALLOCATOR", &MD_HEAP_ALLOCATOR, kAllocatorProtocolPtrSig},
      {"MD_SHM_ALLOCATOR", &MD_SHM_ALLOCATOR, kAllocatorProtocolPtrSig},
      {"MD_CFG_FREELIST", &MD_CFG_FREELIST, kBoolSig},
      {"MD_CFG_LOCKED", &MD_CFG_LOCKED, kBoolSig},
      {"MD_CFG_SHARED", &MD_CFG_SHARED, kBoolSig},
      {"HEAP_ALLOCATOR", &HEAP_ALLOCATOR, kHeapAllocatorPtrSig},
      {"SHM_ALLOCATOR", &SHM_ALLOCATOR, kShmAllocatorCtxPtrSig},
      {"MD_FREELIST", &MD_FREELIST, kMDConfigContextPtrSig},
      {"MD_LOCKED", &MD_LOCKED, kMDConfigContextPtrSig},
      {"MD_LOCKFREE", &MD_LOCKFREE, kMDConfigContextPtrSig},
      {"MD_SHARED", &MD_SHARED, kMDConfigContextPtrSig},
  };
  for (const Entry& e : entries)
    if (pyrt::publish_variable(module, e.name, e.address, e.signature) < 0) return -1;
  return 0;
}

// The base package saves the flags' values on entering a configuration context.
int bind_base_package() {
  register_flag_fn* register_flag = nullptr;
  // The binding fails when the base package lacks the function or its signature does not match
  // kRegisterFlagSig.
  if (pyrt::bind_function(kMintrelEnvModule, "c_allocator_config_register_flag", &register_flag, kRegisterFlagSig) < 0)
    return -1;
  for (const FlagKey& f : kFlagKeys)
    if (register_flag(f.key, f.flag) != 0) {
      PyErr_Format(PyExc_ImportError, "cannot register the configuration flag '%s' with %s", f.key, kMintrelEnvModule);
      return -1;
    }
  return 0;
}

int create_allocators() {
  HEAP_ALLOCATOR = c_heap_allocator_new(AP_SHM_INITIAL_PAGE_SIZE, AP_SHM_MAX_PAGE_SIZE, AP_SHM_PAGE_ALIGN);
  if (!HEAP_ALLOCATOR) {
    PyErr_SetString(PyExc_OSError, "Initialize MD heap allocator failed");
    return -1;
  }
  SHM_ALLOCATOR = c_nt_shm_allocator_new(kMDShmPrefix);
  if (!SHM_ALLOCATOR) {
    PyErr_Format(PyExc_OSError, "Initialize MD SHM allocator failed (prefix='%s')", kMDShmPrefix);
    return -1;
  }
  // The default template combines both allocators under the current flags. The shared-memory
  // template has no heap allocator and all flags on. The heap template has no shared-memory
  // allocator and shared off.
  MD_DEFAULT_ALLOCATOR =
      c_ap_template_new(SHM_ALLOCATOR, HEAP_ALLOCATOR, MD_CFG_LOCKED, MD_CFG_SHARED, MD_CFG_FREELIST);
  MD_SHM_ALLOCATOR = c_ap_template_new(SHM_ALLOCATOR, nullptr, true, true, true);
  MD_HEAP_ALLOCATOR = c_ap_template_new(nullptr, HEAP_ALLOCATOR, true, false, true);
  // Templates made before the failing one stay set until release_partial frees them.
  if (!MD_DEFAULT_ALLOCATOR || !MD_SHM_ALLOCATOR || !MD_HEAP_ALLOCATOR) {
    PyErr_SetString(PyExc_MemoryError, "Initialize MD allocator templates failed");
    return -1;
  }
  return 0;
}

// Undoes what a failed set-up created, so that a later import can start over. (The shared-memory
// allocator, once made, stays: its names would collide with a second one of this process.)
void release_partial() {
  for (allocator_protocol** t : {&MD_DEFAULT_ALLOCATOR, &MD_SHM_ALLOCATOR, &MD_HEAP_ALLOCATOR}) {
    // Each template is freed with std::free and its global is nulled, so a second call frees
    // nothing twice.
    std::free(*t);
    *t = nullptr;
  }
  c_heap_allocator_release(HEAP_ALLOCATOR);
  HEAP_ALLOCATOR = nullptr;
  // Py_CLEAR nulls each preset, so module_level can make them again on a later exec.
  for (PyObject** p : {&MD_SHARED, &MD_LOCKED, &MD_LOCKFREE, &MD_FREELIST}) Py_CLEAR(*p);
}

PyObject* make_preset(PyObject* module, const char* name, const char* key, bool value) {
  // Each preset is an MDConfigContext built with one keyword. For example, MD_LOCKFREE is
  // MDConfigContext(locked=False).
  pyrt::Ref kwargs = pyrt::Ref::steal(Py_BuildValue("{sO}", key, value ? Py_True : Py_False));
  if (!kwargs) return nullptr;
  pyrt::Ref args = pyrt::Ref::steal(PyTuple_New(0));
  if (!args) return nullptr;
  pyrt::Ref ctx =
      pyrt::Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&MDConfigContextType), args.get(), kwargs.get()));
  if (!ctx || PyModule_AddObjectRef(module, name, ctx.get()) < 0) return nullptr;
  // The module keeps its own reference from AddObjectRef. The returned reference goes to the
  // preset's global.
  return ctx.release();
}

int module_level(PyObject* module) {
  // Each exec starts from the defaults, whatever a context left set before.
  MD_CFG_LOCKED = false;
  MD_CFG_SHARED = true;
  MD_CFG_FREELIST = true;
  // Allocators left by an earlier exec are reused. create_allocators runs only while one of them
  // is missing.
  if (!SHM_ALLOCATOR || !HEAP_ALLOCATOR) {
    if (create_allocators() < 0) return -1;
  }
  // The chain stops at the first failed preset and leaves the later globals null.
  if (!(MD_SHARED = make_preset(module, "MD_SHARED", "shared", true)) ||
      !(MD_LOCKED = make_preset(module, "MD_LOCKED", "locked", true)) ||
      !(MD_LOCKFREE = make_preset(module, "MD_LOCKFREE", "locked", false)) ||
      !(MD_FREELIST = make_preset(module, "MD_FREELIST", "freelist", true)))
    return -1;
  if (pyrt::add_type(module, &RuntimeAllocatorConfigType, "_RuntimeAllocatorConfig") < 0) return -1;
  // The single instance is published as RUNTIME_ALLOCATOR_CONFIG. Its properties read the flags at
  // the moment they are accessed.
  pyrt::Ref runtime = pyrt::Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&RuntimeAllocatorConfigType)));
  if (!runtime || PyModule_AddObjectRef(module, "RUNTIME_ALLOCATOR_CONFIG", runtime.get()) < 0) return -1;
  return 0;
}

int exec_module(PyObject* module) {
  // The steps run in a fixed order: publishing first, then the context type with base_methods,
  // then flag registration, and last module_level, which calls the finished type to make the
  // presets.
  if (publish(module) < 0 || ready_md_config_context(module) < 0 || bind_base_package() < 0 || module_level(module) < 0)
    return -1;
  return 0;
}

}  // namespace

PYRT_DEFINE_MODULE(c_memplan, nullptr, nullptr, exec_module, nullptr, nullptr, release_partial);
