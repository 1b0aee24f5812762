// The intern-string module varnel.base.c_quotecore.c_intern_string: the process-wide ticker pools.
// C_POOL lives in shared memory (tickers of records allocated there), C_INTRA_POOL on the process
// heap. Both are created at import and live for the process; nothing is ever removed from them.
#include "allocator_protocol/allocator_protocol.h"
#include "base/c_quotecore/intern_api.h"
#include "base/memplan_api.h"
#include "pyrt/pyrt.h"

#include <string_view>

namespace intern_string {
namespace {

inline constexpr uint64_t kInitialCapacity = 1024;

istr_map* C_POOL = nullptr;
istr_map* C_INTRA_POOL = nullptr;

// The pool's size and count, for tests and diagnostics: pool_stats("C_POOL") -> (capacity, count).
PyObject* pool_stats(PyObject*, PyObject* arg) {
  const char* name = PyUnicode_Check(arg) ? PyUnicode_AsUTF8(arg) : nullptr;
  if (!name) {
    if (!PyErr_Occurred()) pyrt::raise_expected("str", arg);
    return nullptr;
  }
  istr_map* pool = std::string_view(name) == "C_POOL"         ? C_POOL
                   : std::string_view(name) == "C_INTRA_POOL" ? C_INTRA_POOL
                                                              : nullptr;
  if (!pool) {
    PyErr_Format(PyExc_KeyError, "no pool named %s", name);
    return nullptr;
  }
  pthread_mutex_lock(&pool->lock);
  unsigned long long capacity = pool->capacity, count = pool->count;
  pthread_mutex_unlock(&pool->lock);
  return Py_BuildValue("(KK)", capacity, count);
}

PyMethodDef functions[] = {{"pool_stats", pool_stats, METH_O, "pool_stats(str name) -> (capacity, count)"},
                           {nullptr, nullptr, 0, nullptr}};

int make_pool(istr_map** pool, const char* template_name, const char* pool_name) {
  allocator_protocol** tmpl = nullptr;
  if (pyrt::bind_variable(kMemplanModule, template_name, &tmpl, kAllocatorProtocolPtrSig) < 0) return -1;
  *pool = c_istr_map_new(kInitialCapacity, *tmpl);
  if (!*pool) {
    PyErr_Format(PyExc_MemoryError, "Failed to create the intern pool %s", pool_name);
    return -1;
  }
  return 0;
}

int exec_module(PyObject* m) {
  if (pyrt::publish_variable(m, "C_POOL", &C_POOL, kPoolSig) < 0 ||
      pyrt::publish_variable(m, "C_INTRA_POOL", &C_INTRA_POOL, kPoolSig) < 0)
    return -1;
  if (make_pool(&C_POOL, "MD_SHM_ALLOCATOR", "C_POOL") < 0 ||
      make_pool(&C_INTRA_POOL, "MD_HEAP_ALLOCATOR", "C_INTRA_POOL") < 0)
    return -1;
  return PyModule_AddFunctions(m, functions);
}

}  // namespace
}  // namespace intern_string

PYRT_DEFINE_MODULE(c_intern_string, "Process-wide pools of interned ticker strings.", nullptr,
                   intern_string::exec_module);
