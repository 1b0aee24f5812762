// dorvik.capi.c_engine_ex: EventHookMap (a byte-keyed map of Python objects, standalone or a
// read-only view of an engine's topic map), a DorvikEx that shows its maps that way, and the
// module's own engine DORVIK with its queue record C_DORVIK.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dorvik_objects.h"
#include "dorvik_pymap.h"
#include "pyrt/pyrt.h"

namespace {

using pyrt::Ref;

// Filled by exec_module from the engine module and set as DorvikExType's base before that type is
// added, because the base is only known once that module is imported.
PyTypeObject* DorvikBaseType = nullptr;  // dorvik.capi.c_engine.DorvikEx
// Bound by exec_module from the topic module; hm_new dereferences it, so an EventHookMap can be
// built only after exec_module has bound it.
allocator_protocol** TOPIC_ALLOCATOR = nullptr;
// Created once by exec_module; C_DORVIK points at this object's engine, and this global keeps that
// engine alive.
PyObject* DORVIK = nullptr;
evt_engine* C_DORVIK = nullptr;

extern PyTypeObject EventHookMapType;

EventHookMapObject* hm_of(PyObject* o) { return reinterpret_cast<EventHookMapObject*>(o); }

using dorvik::pymap_value;

// Key bytes of a str (UTF-8) or bytes key; false with TypeError otherwise.
bool key_bytes(PyObject* key, const char** data, Py_ssize_t* n) {
  // The returned pointer is the str's cached UTF-8 buffer. A str that cannot be encoded, such as
  // one holding a lone surrogate, gives null with the encoding error already set, so false passes
  // that error on.
  if (PyUnicode_Check(key)) return (*data = PyUnicode_AsUTF8AndSize(key, n)) != nullptr;
  if (PyBytes_Check(key)) {
    *data = PyBytes_AS_STRING(key);
    *n = PyBytes_GET_SIZE(key);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "keys are str or bytes, not %.200s", Py_TYPE(key)->tp_name);
  return false;
}

bool require_writable(EventHookMapObject* m) {
  // A non-null owner marks a view of an engine's map. Reads still work on a view, but item
  // assignment, deletion and rehash are refused.
  if (!m->owner) return true;
  PyErr_SetString(PyExc_TypeError, "this EventHookMap is a read-only view of an engine's topic map");
  return false;
}

PyObject* hm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"seed", nullptr};
  static const pyrt::Signature sig{"EventHookMap", names, 1, 0};
  pyrt::Params<1> parsed;
  if (pyrt::parse_args(sig, args, kwargs, parsed) < 0) return nullptr;
  PyObject* seed_arg = parsed[0];
  uint64_t seed = 0;
  // With no seed argument the seed stays 0. Otherwise to_int has to fit the value into a uint64_t,
  // or it fails with an error set.
  if (seed_arg && !pyrt::to_int(seed_arg, &seed)) return nullptr;
  // If the map cannot be made, returning drops `self` through the Ref, and the object is freed
  // without ever holding a map.
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  if (!(hm_of(self.get())->map = c_bytemap_new(*TOPIC_ALLOCATOR, 8, seed))) return PyErr_NoMemory();
  return self.release();
}

// Empties an owned map, dropping each value's reference (which may run Python that changes it).
void hm_drop_all(EventHookMapObject* m) {
  // A view's entries belong to the engine, so only an owned map is emptied here.
  if (!m->owner) dorvik::pymap_clear(m->map);
}

int hm_traverse(PyObject* self, visitproc visit, void* arg) {
  EventHookMapObject* m = hm_of(self);
  // A view reports only its engine, so the engine's own traversal covers the map's values. The
  // null check on map covers an object whose map was never created.
  Py_VISIT(m->owner);
  if (!m->owner)
    for (bytemap_entry* e = m->map ? m->map->first : nullptr; e; e = e->next) Py_VISIT(pymap_value(e->value));
  return 0;
}

int hm_clear(PyObject* self) {
  // Breaks cycles by emptying the map but keeps the map itself, so len and lookups still work on a
  // cleared object.
  hm_drop_all(hm_of(self));
  return 0;
}

void hm_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so a collection started by dropping values never visits the object while it
  // is being torn down.
  PyObject_GC_UnTrack(self);
  EventHookMapObject* m = hm_of(self);
  if (m->owner) {
    Py_CLEAR(m->owner);  // a view: the engine owns the map
  } else {
    hm_drop_all(m);
    c_bytemap_destroy(m->map);
  }
  m->map = nullptr;
  type->tp_free(self);
}

// Reads the table's live count directly, so a view reports the engine map's current size.
Py_ssize_t hm_len(PyObject* self) { return static_cast<Py_ssize_t>(hm_of(self)->map->size); }

PyObject* hm_getitem(PyObject* self, PyObject* key) {
  const char* data;
  Py_ssize_t n;
  if (!key_bytes(key, &data, &n)) return nullptr;
  // pymap_get gives a borrowed value, or null when the key is absent. Py_XNewRef then returns null
  // with the KeyError set on the line above.
  PyObject* v = dorvik::pymap_get(hm_of(self)->map, data, static_cast<uint64_t>(n));
  if (!v) PyErr_SetObject(PyExc_KeyError, key);
  return Py_XNewRef(v);
}

int hm_setitem(PyObject* self, PyObject* key, PyObject* value) {
  EventHookMapObject* m = hm_of(self);
  if (!require_writable(m)) return -1;
  const char* data;
  Py_ssize_t n;
  if (!key_bytes(key, &data, &n)) return -1;
  // The check runs before both assignment and deletion, so `del m[""]` also raises KeyError
  // without a lookup.
  if (n == 0) {
    PyErr_SetString(PyExc_KeyError, "keys cannot be empty");
    return -1;
  }
  // A null value means deletion. Any nonzero result from pymap_pop is reported as the key being
  // absent.
  if (!value) {
    if (dorvik::pymap_pop(m->map, data, static_cast<uint64_t>(n)) == 0) return 0;
    PyErr_SetObject(PyExc_KeyError, key);
    return -1;
  }
  int rc = dorvik::pymap_put(m->map, data, static_cast<uint64_t>(n), value);
  if (rc != 0) PyErr_Format(PyExc_MemoryError, "the map could not store the key (error %d)", rc);
  return rc ? -1 : 0;
}

int hm_contains(PyObject* self, PyObject* key) {
  const char* data;
  Py_ssize_t n;
  if (!key_bytes(key, &data, &n)) return -1;
  // An empty key is answered 0 without a lookup, matching hm_setitem, which never stores one. No
  // Python value is made here, so c_bytemap_get is used directly.
  return n && c_bytemap_get(hm_of(self)->map, data, static_cast<uint64_t>(n)) ? 1 : 0;
}

// Keys (str where they decode as UTF-8, else bytes), values or pairs, in insertion order. The
// entries are gathered before any Python object is made: making one may run a collection whose
// finalizers change the map.
PyObject* hm_list(PyObject* self, int what) {
  std::vector<std::pair<std::string, Ref>> entries;
  for (bytemap_entry* e = hm_of(self)->map->first; e; e = e->next)
    entries.emplace_back(std::string(e->key, e->key_len), Ref::borrow(pymap_value(e->value)));
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (auto& [raw, value] : entries) {
    // Each key is first decoded as UTF-8; if that fails, the UnicodeDecodeError is cleared and
    // bytes are used instead. For example, b"abc" stored as bytes comes back as 'abc', while
    // b"\xff" comes back as b'\xff'.
    Ref key = Ref::steal(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), nullptr));
    if (!key) {
      PyErr_Clear();
      key = Ref::steal(PyBytes_FromStringAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size())));
    }
    if (!key) return nullptr;
    // `what` is 0 for keys, 1 for values and any other value for (key, value) tuples. Copying a
    // Ref adds a reference, so `item` owns the object that PyList_Append gets.
    Ref item = what == 0 ? key : what == 1 ? value : Ref::steal(PyTuple_Pack(2, key.get(), value.get()));
    // On a failure the partly filled list is dropped with `out`.
    if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* hm_keys(PyObject* self, PyObject*) { return hm_list(self, 0); }
PyObject* hm_values(PyObject* self, PyObject*) { return hm_list(self, 1); }
PyObject* hm_items(PyObject* self, PyObject*) { return hm_list(self, 2); }
PyObject* hm_iter(PyObject* self) {
  // Iteration runs over a list of keys taken up front, so changing the map while iterating does
  // not disturb it.
  Ref keys = Ref::steal(hm_list(self, 0));
  return keys ? PyObject_GetIter(keys.get()) : nullptr;
}

PyObject* hm_hash(PyObject* self, PyObject* key) {
  const char* data;
  Py_ssize_t n;
  if (!key_bytes(key, &data, &n)) return nullptr;
  // The hash uses this map's seed, so the same key gives different numbers on maps with different
  // seeds. Empty keys and views are both allowed here.
  return PyLong_FromUnsignedLongLong(c_bytemap_hash(data, static_cast<uint64_t>(n), hm_of(self)->map->seed));
}

PyObject* hm_rehash(PyObject* self, PyObject* arg) {
  EventHookMapObject* m = hm_of(self);
  if (!require_writable(m)) return nullptr;
  uint64_t capacity;
  if (!pyrt::to_int(arg, &capacity)) return nullptr;
  // Works on the live table in place, which is why views are refused above.
  int rc = c_bytemap_rehash(m->map, capacity);
  if (rc == BYTEMAP_ERR_NO_MEMORY) return PyErr_NoMemory();
  // Any nonzero code other than BYTEMAP_ERR_NO_MEMORY becomes ValueError, naming the live entry
  // count and the requested number of slots.
  if (rc != 0)
    return PyErr_Format(PyExc_ValueError, "cannot rehash %llu entries into %llu slots",
                        static_cast<unsigned long long>(m->map->size), static_cast<unsigned long long>(capacity));
  Py_RETURN_NONE;
}

PyObject* hm_field(PyObject* self, void* which) {
  const bytemap* map = hm_of(self)->map;
  const uint64_t fields[] = {map->capacity, map->size, map->used, map->seed};
  // The closure is an index from 0 to 3. hm_getset must list its fields in the same order as this
  // array.
  return PyLong_FromUnsignedLongLong(fields[reinterpret_cast<intptr_t>(which)]);
}

PyGetSetDef hm_getset[] = {
    {"capacity", hm_field, nullptr, "int: slots in the table", reinterpret_cast<void*>(0)},
    {"size", hm_field, nullptr, "int: live entries", reinterpret_cast<void*>(1)},
    {"used", hm_field, nullptr, "int: live entries plus removed slots not yet reused", reinterpret_cast<void*>(2)},
    {"seed", hm_field, nullptr, "int: the XXH3 seed (0: unseeded)", reinterpret_cast<void*>(3)},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef hm_methods[] = {
    {"keys", hm_keys, METH_NOARGS, "keys(self) -> list, in insertion order"},
    {"values", hm_values, METH_NOARGS, "values(self) -> list, in insertion order"},
    {"items", hm_items, METH_NOARGS, "items(self) -> list of (key, value), in insertion order"},
    {"hash", hm_hash, METH_O, "hash(self, key) -> int: the XXH3-64 the map files the key under"},
    {"rehash", hm_rehash, METH_O, "rehash(self, capacity): rebuilds the table with capacity slots"},
    {"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Fills only length, subscript and item assignment; the item-assignment slot also serves deletion.
PyMappingMethods hm_mapping = {hm_len, hm_getitem, hm_setitem};
// The sequence table exists only so that `in` uses hm_contains.
PySequenceMethods hm_sequence = [] {
  PySequenceMethods s{};
  s.sq_contains = hm_contains;
  return s;
}();

// HAVE_GC because an owned map's values can refer back to the map. The type has no BASETYPE flag,
// so it cannot be subclassed.
PyTypeObject EventHookMapType = [] {
  PyTypeObject t = pyrt::static_type("dorvik.capi.c_engine_ex.EventHookMap", sizeof(EventHookMapObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
  t.tp_doc = "EventHookMap(seed=0): a byte-keyed map of objects in insertion order (str or bytes keys)";
  t.tp_new = hm_new;
  t.tp_dealloc = hm_dealloc;
  t.tp_traverse = hm_traverse;
  t.tp_clear = hm_clear;
  t.tp_as_mapping = &hm_mapping;
  t.tp_as_sequence = &hm_sequence;
  t.tp_iter = hm_iter;
  t.tp_methods = hm_methods;
  t.tp_getset = hm_getset;
  return t;
}();

// DorvikEx of this module -------------------------------------------------------------------------

PyObject* map_view(PyObject* engine, bytemap* map) {
  // The view shares the engine's map pointer rather than copying it, so it sees later changes. Its
  // reference to the engine keeps the map alive as long as the view lives.
  PyObject* o = EventHookMapType.tp_alloc(&EventHookMapType, 0);
  if (!o) return nullptr;
  hm_of(o)->map = map;
  hm_of(o)->owner = Py_NewRef(engine);
  return o;
}

PyObject* ex_get_exact(PyObject* self, void*) {
  // Every access builds a new view object.
  return map_view(self, reinterpret_cast<DorvikObject*>(self)->exact_topic_map);
}
PyObject* ex_get_generic(PyObject* self, void*) {
  return map_view(self, reinterpret_cast<DorvikObject*>(self)->generic_topic_map);
}

PyGetSetDef ex_getset[] = {
    {"exact_topic_map", ex_get_exact, nullptr, "EventHookMap: read-only view of the exact-topic map", nullptr},
    {"generic_topic_map", ex_get_generic, nullptr, "EventHookMap: read-only view of the generic-topic map", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject DorvikExType = [] {
  // tp_base is filled in by exec_module before add_type, because the base type is imported at run
  // time.
  PyTypeObject t = pyrt::static_type("dorvik.capi.c_engine_ex.DorvikEx", sizeof(DorvikExObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  t.tp_doc = "DorvikEx(capacity=65536): an engine whose topic maps can be read as EventHookMap views";
  t.tp_getset = ex_getset;
  return t;
}();

int exec_module(PyObject* module) {
  // The order matters: variables are published first, and the allocator is bound before
  // EventHookMap is exposed. The base is imported and tp_base set before DorvikEx is added.
  if (pyrt::publish_variable(module, "C_DORVIK", &C_DORVIK, kCDorvikSig) < 0 ||
      pyrt::publish_variable(module, "DORVIK", &DORVIK, kEngineExDorvikSig) < 0)
    return -1;
  if (pyrt::bind_variable(kDorvikTopicModule, "TOPIC_ALLOCATOR", &TOPIC_ALLOCATOR, kTopicAllocatorSig) < 0) return -1;
  if (pyrt::add_type(module, &EventHookMapType, "EventHookMap") < 0) return -1;
  if (!(DorvikBaseType = pyrt::import_type(kDorvikEngineModule, "DorvikEx", sizeof(DorvikExObject)).release()))
    return -1;
  DorvikExType.tp_base = DorvikBaseType;
  if (pyrt::add_type(module, &DorvikExType, "DorvikEx") < 0) return -1;
  // The engine is made only when DORVIK is still null, so executing the module again reuses the
  // same engine and leaves C_DORVIK unchanged.
  if (!DORVIK) {
    if (!(DORVIK = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&DorvikExType)))) return -1;
    C_DORVIK = reinterpret_cast<DorvikObject*>(DORVIK)->engine;
  }
  // PyModule_AddObjectRef takes a reference of its own; the global keeps the one from creation.
  return PyModule_AddObjectRef(module, "DORVIK", DORVIK);
}

}  // namespace

PYRT_DEFINE_MODULE(c_engine_ex, "EventHookMap, DorvikEx with map views, and the module's engine DORVIK.", nullptr,
                   exec_module);
