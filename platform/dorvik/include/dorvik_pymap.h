// Byte-keyed maps whose values are Python objects (one reference per stored value), as the
// engine's topic maps and EventHookMap keep them. Interpreter lock held for every call.
#pragma once
#include <Python.h>

#include <cstring>
#include <string>

#include "bytemap/bytemap.h"

namespace dorvik {

inline PyObject* pymap_value(const void* slot) {
  PyObject* v;
  std::memcpy(&v, slot, sizeof v);
  return v;
}

// Borrowed value of a key, or null.
inline PyObject* pymap_get(const bytemap* map, const char* key, uint64_t len) {
  void* slot = len ? c_bytemap_get(map, key, len) : nullptr;
  return slot ? pymap_value(slot) : nullptr;
}

// Stores `value` under the key, taking a reference and dropping the one of a replaced value.
// Returns the map's result code (0 on success); the caller raises.
inline int pymap_put(bytemap* map, const char* key, uint64_t len, PyObject* value) {
  PyObject* old = pymap_get(map, key, len);
  Py_XINCREF(old);
  int rc = c_bytemap_set(map, key, len, &value);
  if (rc == 0) {
    Py_INCREF(value);
    Py_XDECREF(old);  // the map's reference to the replaced value
  }
  Py_XDECREF(old);
  return rc;
}

// Removes a key and drops its reference: 0, or the map's result code.
inline int pymap_pop(bytemap* map, const char* key, uint64_t len) {
  PyObject* old = nullptr;
  int rc = c_bytemap_pop(map, key, len, &old);
  if (rc == 0) Py_XDECREF(old);
  return rc;
}

// Empties the map; dropping a value may run Python that changes the map, so start over each time.
inline void pymap_clear(bytemap* map) {
  while (map && map->first) {
    std::string key(map->first->key, map->first->key_len);
    pymap_pop(map, key.data(), key.size());
  }
}

}  // namespace dorvik
