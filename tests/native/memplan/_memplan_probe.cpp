// Test probe: binds c_memplan's variables by name and exposes what Python cannot see directly.
#include <cstring>

#include "memplan_api.h"
#include "mintrel/env_api.h"
#include "pyrt/pyrt.h"
#include "allocator_protocol/shm_allocator.h"

namespace {

// These eight pointers stay null until exec binds them. Each one points at a variable of the
// memplan module, so every read takes one more dereference and sees the value the module holds at
// that moment.
allocator_protocol** md_default = nullptr;
allocator_protocol** md_shm = nullptr;
allocator_protocol** md_heap = nullptr;
bool* cfg_locked = nullptr;
bool* cfg_shared = nullptr;
bool* cfg_freelist = nullptr;
heap_allocator** heap = nullptr;
shm_allocator_ctx** shm = nullptr;

// Mirrors the layout of a config context's method table. The environment slots come first through
// base, then the allocator-schematic setter, so set_schematic finds the setter right after
// EnvConfigContextMethods.
struct MDConfigContextMethods {
  EnvConfigContextMethods base;
  allocator_protocol* (*c_set_allocator_schematic)(PyObject* self, allocator_protocol* schematic);
};

// Maps one of the three exported names to the template its bound variable holds now. A name that
// is not a str fails inside PyUnicode_AsUTF8, and any other name raises KeyError; both cases
// return null for the caller to pass on.
allocator_protocol* template_named(PyObject* name) {
  const char* s = PyUnicode_AsUTF8(name);
  if (!s) return nullptr;
  if (!std::strcmp(s, "MD_DEFAULT_ALLOCATOR")) return *md_default;
  if (!std::strcmp(s, "MD_SHM_ALLOCATOR")) return *md_shm;
  if (!std::strcmp(s, "MD_HEAP_ALLOCATOR")) return *md_heap;
  PyErr_Format(PyExc_KeyError, "%s", s);
  return nullptr;
}

// template_fields(name) -> dict
PyObject* template_fields(PyObject*, PyObject* name) {
  allocator_protocol* t = template_named(name);
  if (!t) return nullptr;
  // Each pointer field is reported as True when it is the module's own shared-memory control,
  // context or heap, False when it points somewhere else, and None when it is null. The address
  // lets Python compare two templates by identity.
  return Py_BuildValue("{sOsOsOsisisisK}", "shm_control",
                       t->shm_control == (*shm)->control ? Py_True : (t->shm_control ? Py_False : Py_None), "shm_ctx",
                       t->shm_ctx == *shm ? Py_True : (t->shm_ctx ? Py_False : Py_None), "heap",
                       t->heap == *heap ? Py_True : (t->heap ? Py_False : Py_None), "with_lock", t->with_lock,
                       "with_shm", t->with_shm, "with_freelist", t->with_freelist, "address",
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(t)));
}

// flags() -> (locked, shared, freelist) read through the bound variables
PyObject* flags(PyObject*, PyObject*) {
  return Py_BuildValue("(OOO)", *cfg_locked ? Py_True : Py_False, *cfg_shared ? Py_True : Py_False,
                       *cfg_freelist ? Py_True : Py_False);
}

PyObject* allocators(PyObject*, PyObject*) {
  heap_allocator* h = *heap;
  shm_allocator_control* c = (*shm)->control;
  // Reads the live fields of the bound heap and shared-memory control, so calling it before and
  // after alloc shows how their page counts change.
  return Py_BuildValue("{s{sKsKsKsK}s{sssssKsKsKsKsK}}", "heap", "initial_page_size",
                       (unsigned long long)h->initial_page_size, "max_page_size", (unsigned long long)h->max_page_size,
                       "page_align", (unsigned long long)h->page_align, "n_pages", (unsigned long long)h->n_pages,
                       "shm", "name", c->name, "prefix", c->prefix, "owner_pid", (unsigned long long)c->owner_pid,
                       "initial_page_size", (unsigned long long)c->initial_page_size, "max_page_size",
                       (unsigned long long)c->max_page_size, "page_align", (unsigned long long)c->page_align, "n_pages",
                       (unsigned long long)c->n_pages);
}

// alloc(name, n) -> address of the data; the header says where it came from
PyObject* alloc(PyObject*, PyObject* args) {
  PyObject* name;
  unsigned long long n;
  // Format U accepts only a str name. K converts n to unsigned long long without checking for
  // overflow.
  if (!PyArg_ParseTuple(args, "UK", &name, &n)) return nullptr;
  allocator_protocol* t = template_named(name);
  if (!t) return nullptr;
  void* p = c_ap_calloc(n, t);
  if (!p) return PyErr_NoMemory();
  return PyLong_FromVoidPtr(p);
}

PyObject* block_source(PyObject*, PyObject* addr) {
  void* p = PyLong_AsVoidPtr(addr);
  if (!p && PyErr_Occurred()) return nullptr;
  allocator_protocol* h = c_ap_protocol_from_ptr(p);
  // The header found from the block's address decides the answer. with_shm is tested before
  // with_freelist, and a block with neither flag is reported as crt.
  return PyUnicode_FromString(h->with_shm ? "shm" : h->with_freelist ? "heap" : "crt");
}

PyObject* free_block(PyObject*, PyObject* addr) {
  void* p = PyLong_AsVoidPtr(addr);
  // PyLong_AsVoidPtr returns null both for an address of 0 and on error, so PyErr_Occurred is what
  // tells the two apart.
  if (!p && PyErr_Occurred()) return nullptr;
  c_ap_free(p);
  Py_RETURN_NONE;
}

PyObject* poke(PyObject*, PyObject* args) {
  unsigned long long addr, value;
  if (!PyArg_ParseTuple(args, "KK", &addr, &value)) return nullptr;
  *reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(addr)) = value;
  Py_RETURN_NONE;
}

PyObject* peek(PyObject*, PyObject* addr) {
  unsigned long long a = PyLong_AsUnsignedLongLong(addr);
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromUnsignedLongLong(*reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(a)));
}

// set_schematic(ctx, template name or None) -> address now in allocator_schematic, via table slot 2
PyObject* set_schematic(PyObject*, PyObject* args) {
  PyObject *ctx, *name;
  if (!PyArg_ParseTuple(args, "OO", &ctx, &name)) return nullptr;
  allocator_protocol* t = nullptr;
  // None passes a null template to the setter. An unknown name returns before the method table is
  // looked up.
  if (name != Py_None && !(t = template_named(name))) return nullptr;
  auto* table = pyrt::method_table_of<MDConfigContextMethods>(ctx);
  if (!table) return nullptr;
  allocator_protocol* got = table->c_set_allocator_schematic(ctx, t);
  auto* a = reinterpret_cast<AllocatorConfigContextObject*>(ctx);
  // The pointer the setter returns must equal what the context object now stores in
  // allocator_schematic. A mismatch raises AssertionError so that the Python test fails.
  if (a->allocator_schematic != got) {
    PyErr_SetString(PyExc_AssertionError, "allocator_schematic not updated");
    return nullptr;
  }
  return PyLong_FromVoidPtr(got);
}

// activate(ctx) / deactivate(ctx): call the table slots natively, as another module would
PyObject* activate(PyObject*, PyObject* ctx) {
  auto* table = pyrt::method_table_of<EnvConfigContextMethods>(ctx);
  if (!table) return nullptr;
  // c_activate gives no status here, so an exception it raised is detected only through
  // PyErr_Occurred. deactivate checks the same way.
  table->c_activate(ctx);
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* deactivate(PyObject*, PyObject* ctx) {
  auto* table = pyrt::method_table_of<EnvConfigContextMethods>(ctx);
  if (!table) return nullptr;
  table->c_deactivate(ctx);
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// The table is null-terminated. free_block is exported to Python under the name free.
PyMethodDef methods[] = {{"template_fields", template_fields, METH_O, nullptr},
                         {"flags", flags, METH_NOARGS, nullptr},
                         {"allocators", allocators, METH_NOARGS, nullptr},
                         {"alloc", alloc, METH_VARARGS, nullptr},
                         {"block_source", block_source, METH_O, nullptr},
                         {"free", free_block, METH_O, nullptr},
                         {"poke", poke, METH_VARARGS, nullptr},
                         {"peek", peek, METH_O, nullptr},
                         {"set_schematic", set_schematic, METH_VARARGS, nullptr},
                         {"activate", activate, METH_O, nullptr},
                         {"deactivate", deactivate, METH_O, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

int exec(PyObject*) {
  const char* m = kMemplanModule;
  // The || chain stops at the first bind that fails, and the -1 makes module creation fail.
  // Pointers bound before the failure keep their values. Each name is paired with the signature
  // constant of its variable's type.
  if (pyrt::bind_variable(m, "MD_DEFAULT_ALLOCATOR", &md_default, kAllocatorProtocolPtrSig) < 0 ||
      pyrt::bind_variable(m, "MD_SHM_ALLOCATOR", &md_shm, kAllocatorProtocolPtrSig) < 0 ||
      pyrt::bind_variable(m, "MD_HEAP_ALLOCATOR", &md_heap, kAllocatorProtocolPtrSig) < 0 ||
      pyrt::bind_variable(m, "MD_CFG_LOCKED", &cfg_locked, kBoolSig) < 0 ||
      pyrt::bind_variable(m, "MD_CFG_SHARED", &cfg_shared, kBoolSig) < 0 ||
      pyrt::bind_variable(m, "MD_CFG_FREELIST", &cfg_freelist, kBoolSig) < 0 ||
      pyrt::bind_variable(m, "HEAP_ALLOCATOR", &heap, kHeapAllocatorPtrSig) < 0 ||
      pyrt::bind_variable(m, "SHM_ALLOCATOR", &shm, kShmAllocatorCtxPtrSig) < 0)
    return -1;
  return 0;
}

// Uses multi-phase init: PyInit only returns the definition, and exec runs its bindings when the
// module object is created.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec)}, {0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_memplan_probe", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__memplan_probe() { return PyModuleDef_Init(&def); }
