// The order-book depth setting MD_CFG_BOOK_SIZE, its configuration context and presets, and the
// read-only accessor RUNTIME_MD_CONFIG.
#include <tuple>

#include "quotecore_internal.h"

namespace quotecore {

using pyrt::Ref;

size_t MD_CFG_BOOK_SIZE = 10;
PyObject* MD_BOOK5 = nullptr;
PyObject* MD_BOOK10 = nullptr;
PyObject* MD_BOOK20 = nullptr;

namespace {

constexpr unsigned long kLayout = 0xff5236d;
constexpr unsigned long kAccepted[] = {0xff5236d, 0xe06136e, 0x33a90ea};

using Ctx = EnvConfigContextObject;

// The context's dict fields, or TypeError as iterating None would raise.
bool require_dict(PyObject* d) {
  if (d && PyDict_Check(d)) return true;
  PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", d ? Py_TYPE(d)->tp_name : "NoneType");
  return false;
}

// "book_size", the one key the contexts act on (made once, kept for the life of the process).
PyObject* book_size_key() {
  static PyObject* key = nullptr;
  if (!key) key = PyUnicode_InternFromString("book_size");
  return key;
}

// dict["book_size"] as a new reference; null when the key is not there (no exception) or with the
// error a key's __eq__ raised set, which goes to the caller as `in` would pass it on.
PyObject* book_size_in(PyObject* dict) {
  PyObject* key = book_size_key();
  return key ? Py_XNewRef(PyDict_GetItemWithError(dict, key)) : nullptr;
}

int set_book_size_in(PyObject* dict, PyObject* value) {
  PyObject* key = book_size_key();
  return key ? PyDict_SetItem(dict, key, value) : -1;
}

// A context entered again before it was left keeps one saved value in `originals`; the values of
// the enclosing activations wait here, per object, so that each leaving restores what its own
// entering saved. An entry maps the object's address to [object, saved value, ...] (the object is
// held, so the address is not reused while the entry lives) and goes when its last value does.
PyObject* outer_saved = nullptr;

PyObject* outer_key(PyObject* o) { return PyLong_FromVoidPtr(o); }

int push_outer(PyObject* o, PyObject* value) {
  Ref key = Ref::steal(outer_key(o));
  if (!key) return -1;
  Ref stack = Ref::borrow(PyDict_GetItemWithError(outer_saved, key.get()));
  if (!stack) {
    if (PyErr_Occurred()) return -1;
    stack = Ref::steal(PyList_New(0));
    if (!stack || PyList_Append(stack.get(), o) < 0 || PyDict_SetItem(outer_saved, key.get(), stack.get()) < 0)
      return -1;
  }
  return PyList_Append(stack.get(), value);
}

// The saved value of the enclosing activation (new reference), or null without one (no exception)
// or on failure (exception set).
PyObject* pop_outer(PyObject* o) {
  Ref key = Ref::steal(outer_key(o));
  if (!key) return nullptr;
  Ref stack = Ref::borrow(PyDict_GetItemWithError(outer_saved, key.get()));
  if (!stack) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(stack.get());
  Ref value = Ref::borrow(PyList_GET_ITEM(stack.get(), n - 1));
  int rc = n > 2 ? PyList_SetSlice(stack.get(), n - 1, n, nullptr) : PyDict_DelItem(outer_saved, key.get());
  return rc < 0 ? nullptr : value.release();
}

// Both slots leave a Python exception pending on failure (the base's __enter__/__exit__ test it).
// Converting a value may run Python code (__index__) that replaces the object's dicts, so both
// hold their own references to the dicts and values they work on.
void book_activate(PyObject* o) {
  Ctx* self = reinterpret_cast<Ctx*>(o);
  if (!require_dict(self->overrides)) return;
  Ref overrides = Ref::borrow(self->overrides);
  Ref wanted = Ref::steal(book_size_in(overrides.get()));
  if (!wanted) return;  // not there, or the look-up's error: nothing has changed
  if (!require_dict(self->originals)) return;
  Ref originals = Ref::borrow(self->originals);
  Ref outer = Ref::steal(book_size_in(originals.get()));
  if (!outer && PyErr_Occurred()) return;
  if (outer && push_outer(o, outer.get()) < 0) return;
  Ref saved = Ref::steal(PyLong_FromSize_t(MD_CFG_BOOK_SIZE));
  if (saved && set_book_size_in(originals.get(), saved.get()) == 0) {
    size_t size;
    if (pyrt::to_int(wanted.get(), &size, "size_t")) {
      MD_CFG_BOOK_SIZE = size;
      return;
    }
  }
  // Not entered (the base's __exit__ will not run): an enclosing activation gets its saved value
  // back. Without one the saved value stays in `originals`, as before.
  if (outer) {
    pyrt::ErrorGuard failure;  // comes back whatever the restoring raises
    Ref back = Ref::steal(pop_outer(o));
    if (back) set_book_size_in(originals.get(), back.get());
  }
}

void book_deactivate(PyObject* o) {
  Ctx* self = reinterpret_cast<Ctx*>(o);
  if (!require_dict(self->originals)) return;
  Ref originals = Ref::borrow(self->originals);
  Ref saved = Ref::steal(book_size_in(originals.get()));
  if (!saved) return;  // not there, or the look-up's error: nothing has changed
  PyObject* key = book_size_key();
  if (!key || PyDict_DelItem(originals.get(), key) < 0) return;
  // The enclosing activation's saved value goes back first, so that a failed conversion below
  // still leaves the object ready for its outer leaving.
  Ref outer = Ref::steal(pop_outer(o));
  if (!outer && PyErr_Occurred()) return;
  if (outer && set_book_size_in(originals.get(), outer.get()) < 0) return;
  size_t size;
  if (pyrt::to_int(saved.get(), &size, "size_t")) MD_CFG_BOOK_SIZE = size;
}

const EnvConfigContextMethods book_methods{book_activate, book_deactivate};

// The base's constructor makes the object; entering and leaving go through the object's table,
// so it gets this class's.
PyObject* book_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* o = EnvConfigContextType->tp_new(type, args, kwargs);
  if (o) reinterpret_cast<Ctx*>(o)->vtab = &book_methods;
  return o;
}

// The instance dict of a Python subclass's object; *dict stays empty for objects without one.
bool instance_dict(PyObject* o, Ref* dict) {
  *dict = Ref::steal(PyObject_GetAttrString(o, "__dict__"));
  if (*dict) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return true;
}

PyObject* book_reduce(PyObject* self, PyObject*) {
  Ctx* ctx = reinterpret_cast<Ctx*>(self);
  Ref state;
  Ref dict;
  if (!instance_dict(self, &dict)) return nullptr;
  PyObject* originals = ctx->originals ? ctx->originals : Py_None;
  PyObject* overrides = ctx->overrides ? ctx->overrides : Py_None;
  if (dict)
    state = Ref::steal(Py_BuildValue("(OOO)", originals, overrides, dict.get()));
  else
    state = Ref::steal(Py_BuildValue("(OO)", originals, overrides));
  Ref fn = state ? Ref::steal(PyObject_GetAttrString(MODULE, "_unpickle_BookConfigContext")) : Ref();
  if (!fn) return nullptr;
  return Py_BuildValue("(O(OkO))", fn.get(), reinterpret_cast<PyObject*>(Py_TYPE(self)), kLayout, state.get());
}

PyMethodDef book_py_methods[] = {{"__reduce__", book_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

// _unpickle_BookConfigContext(cls, layout, state)
PyObject* unpickle(PyObject*, PyObject* args) {
  PyObject *cls, *state;
  unsigned long layout;
  if (!PyArg_ParseTuple(args, "OkO:_unpickle_BookConfigContext", &cls, &layout, &state)) return nullptr;
  bool known = false;
  for (unsigned long a : kAccepted) known = known || a == layout;
  if (!known) {
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    Ref error = pickle ? Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError")) : Ref();
    if (!error) return nullptr;
    char text[160];
    PyOS_snprintf(text, sizeof text, "Incompatible checksums (0x%lx vs (0x%lx, 0x%lx, 0x%lx) = (%s))", layout,
                  kAccepted[0], kAccepted[1], kAccepted[2], "originals, overrides");
    PyErr_SetString(error.get(), text);
    return nullptr;
  }
  if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &BookConfigContextType)) {
    pyrt::raise_expected("BookConfigContext", cls);
    return nullptr;
  }
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) < 2) {
    pyrt::raise_expected("tuple", state);
    return nullptr;
  }
  PyObject* originals = PyTuple_GET_ITEM(state, 0);
  PyObject* overrides = PyTuple_GET_ITEM(state, 1);
  for (PyObject* d : {originals, overrides}) {
    if (d != Py_None && !PyDict_Check(d)) {
      pyrt::raise_expected("dict", d);
      return nullptr;
    }
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref obj = empty ? Ref::steal(type->tp_new(type, empty.get(), nullptr)) : Ref();
  if (!obj) return nullptr;
  // A subclass's __new__ may return anything; only a context has the fields written below.
  if (!PyObject_TypeCheck(obj.get(), &BookConfigContextType)) {
    pyrt::raise_cannot_convert("", obj.get(), "BookConfigContext");
    return nullptr;
  }
  Ctx* ctx = reinterpret_cast<Ctx*>(obj.get());
  pyrt::set_field(ctx->originals, originals);
  pyrt::set_field(ctx->overrides, overrides);
  if (PyTuple_GET_SIZE(state) > 2) {
    Ref dict;
    if (!instance_dict(obj.get(), &dict)) return nullptr;
    if (dict && PyDict_Update(dict.get(), PyTuple_GET_ITEM(state, 2)) < 0) return nullptr;
  }
  return obj.release();
}

PyMethodDef unpickle_def = {"_unpickle_BookConfigContext", unpickle, METH_VARARGS, nullptr};

// ---- _RuntimeMarketDataConfig ----
PyObject* runtime_book_size(PyObject*, void*) { return PyLong_FromSize_t(MD_CFG_BOOK_SIZE); }

PyGetSetDef runtime_getset[] = {{"MD_CFG_BOOK_SIZE", runtime_book_size, nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject RuntimeConfigType = [] {
  PyTypeObject t = pyrt::static_type("varnel.base.c_quotecore.c_quotecore._RuntimeMarketDataConfig", sizeof(PyObject),
                                     Py_TPFLAGS_DEFAULT);
  t.tp_new = PyType_GenericNew;
  t.tp_getset = runtime_getset;
  t.tp_doc = "Property-based accessor for MD_CFG_BOOK_SIZE (may change at runtime).";
  return t;
}();

PyObject* make_preset(long size) {
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(Py_BuildValue("{sl}", "book_size", size));
  if (!args || !kwargs) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(&BookConfigContextType), args.get(), kwargs.get());
}

}  // namespace

PyTypeObject BookConfigContextType = [] {
  PyTypeObject t = pyrt::static_type("varnel.base.c_quotecore.c_quotecore.BookConfigContext",
                                     sizeof(EnvConfigContextObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  t.tp_new = book_new;
  t.tp_methods = book_py_methods;
  t.tp_doc = "Configuration context of the order-book depth (keyword book_size).";
  return t;
}();

int ready_book_config(PyObject* m) {
  if (!outer_saved && !(outer_saved = PyDict_New())) return -1;
  BookConfigContextType.tp_base = EnvConfigContextType;
  if (pyrt::add_type(m, &BookConfigContextType, "BookConfigContext") < 0) return -1;
  if (pyrt::set_method_table(&BookConfigContextType, &book_methods) < 0) return -1;
  Ref fn = Ref::steal(PyCFunction_NewEx(&unpickle_def, nullptr, nullptr));
  return fn ? PyModule_AddObjectRef(m, "_unpickle_BookConfigContext", fn.get()) : -1;
}

int make_book_presets(PyObject* m) {
  MD_CFG_BOOK_SIZE = 10;
  for (auto [var, name, size] :
       {std::tuple{&MD_BOOK5, "MD_BOOK5", 5L}, {&MD_BOOK10, "MD_BOOK10", 10L}, {&MD_BOOK20, "MD_BOOK20", 20L}}) {
    Ref preset = Ref::steal(make_preset(size));
    if (!preset) return -1;
    pyrt::set_field(*var, preset.get());
    if (PyModule_AddObjectRef(m, name, preset.get()) < 0) return -1;
  }
  return 0;
}

int make_runtime_config(PyObject* m) {
  if (pyrt::add_type(m, &RuntimeConfigType, "_RuntimeMarketDataConfig") < 0) return -1;
  Ref instance = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&RuntimeConfigType)));
  return instance ? PyModule_AddObjectRef(m, "RUNTIME_MD_CONFIG", instance.get()) : -1;
}

}  // namespace quotecore
