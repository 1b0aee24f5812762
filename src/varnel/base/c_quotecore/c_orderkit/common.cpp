// Helpers shared by TradeReport and TradeInstruction: module attributes looked up at call time,
// identifiers, dispatch to Python overrides, record-field properties, JSON forms and equality.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal.h"

namespace orderkit {

using pyrt::Ref;

namespace {

// Interned names of the module attributes looked up at call time, made once; the names are string
// literals of this module, so their addresses identify them. Null when the table is full.
PyObject* interned_name(const char* name) {
  static std::pair<const char*, PyObject*> cache[32];
  for (auto& [text, str] : cache) {
    if (text == name) return str;
    if (!text) {
      str = PyUnicode_InternFromString(name);
      if (str) text = name;
      return str;
    }
  }
  return nullptr;
}

// obj.<key> for an interned key: a plain module answers from its dict (what its attribute lookup
// finds first, without the walk through the module type), anything else through getattr.
PyObject* attr_of(PyObject* obj, PyObject* key) {
  if (PyModule_CheckExact(obj)) {
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(obj), key);  // borrowed
    if (value) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
  }
  return PyObject_GetAttr(obj, key);
}

}  // namespace

PyObject* module_attr(const char* name) {
  PyObject* key = interned_name(name);
  return key ? attr_of(MODULE, key) : PyObject_GetAttrString(MODULE, name);
}

namespace {

// module.function for a module attribute of this module (new reference).
PyObject* module_function(const char* module_name, const char* function) {
  Ref module = Ref::steal(module_attr(module_name));
  if (!module) return nullptr;
  PyObject* name = interned_name(function);
  return name ? attr_of(module.get(), name) : PyObject_GetAttrString(module.get(), function);
}

// The interpreter's own clock is the built-in function `time` bound to the time module: anything
// else standing there (a frozen clock of a test, a wrapper, another built-in) is called.
bool is_interpreter_clock(PyObject* fn) {
  if (!CLOCK_MODULE || !PyCFunction_Check(fn)) return false;
  const auto* f = reinterpret_cast<PyCFunctionObject*>(fn);
  return f->m_self == CLOCK_MODULE && f->m_ml && f->m_ml->ml_name && std::strcmp(f->m_ml->ml_name, "time") == 0;
}

}  // namespace

bool clock_now(double* out) {
  Ref fn = Ref::steal(module_function("time", "time"));
  if (!fn) return false;
  if (is_interpreter_clock(fn.get())) {
    // Read the clock time.time reads without the call.
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
      *out = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
      return true;
    }
  }
  Ref now = Ref::steal(PyObject_CallNoArgs(fn.get()));
  return now && pyrt::to_double(now.get(), out);
}

namespace {

// 16 bytes from the OS's CSPRNG, read as os.urandom reads them (getrandom, waiting for the pool to be
// ready, a signal's handler run on an interruption). 1 when read; 0 when getrandom is not usable here
// (the caller then calls uuid4, whose os.urandom has its own fallbacks); -1 when a handler raised.
int random_bytes(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno != EINTR) return 0;
      if (PyErr_CheckSignals() < 0) return -1;
      continue;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return 1;
}

// uuid.uuid4 as the module attribute uuid gives it now (new reference).
PyObject* uuid4_function() { return module_function("uuid", "uuid4"); }

// A fresh version-4 UUID written into `id` natively when `uuid4` is the interpreter's own: 1 when
// made, 0 when `uuid4` must be called instead (a patched one runs every time), -1 with an error set.
int native_uuid4(PyObject* uuid4, long_md_id* id) {
  if (!UUID4 || uuid4 != UUID4) return 0;
  uint8_t random[MID_WIDE_BYTES];
  int got = random_bytes(random, sizeof random);
  if (got > 0) md_id_store_uuid4(id, random);
  return got;
}

}  // namespace

bool store_long_id(long_md_id* id, PyObject* value) {
  Ref generated;
  if (!value || value == NO_DEFAULT) {
    Ref fn = Ref::steal(uuid4_function());
    if (!fn) return false;
    // Hot: the default id of every new order goes straight into the record, no UUID object made.
    if (int made = native_uuid4(fn.get(), id)) return made > 0;
    generated = Ref::steal(PyObject_CallNoArgs(fn.get()));
    if (!generated) return false;
    value = generated.get();
  }
  set_long_id(id, value);
  return !PyErr_Occurred();
}

pyrt::EnumMembers side_members{"TransactionSide", true};
pyrt::EnumMembers order_type_members{"OrderType", true};
pyrt::EnumMembers state_members{"OrderState", true};

PyObject* read_long_id(const void* at) { return get_long_id(static_cast<const long_md_id*>(at)); }

bool convert_long_id(long_md_id* scratch, PyObject* value) {
  std::memset(scratch, 0, sizeof *scratch);
  return store_long_id(scratch, value);
}

void assign_long_id(long_md_id* field, const long_md_id& value) {
  std::memcpy(field, &value, offsetof(long_md_id, terminator) + sizeof value.terminator);
}

// ---- JSON ---------------------------------------------------------------------------------------
PyObject* to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ToJson c_to_json) {
  static const char* const names[] = {"fmt", nullptr};
  pyrt::Params<1> parsed;
  Ref kwargs;
  if (pyrt::parse_fastcall({"to_json", names, 1, 0}, args, nargs, kwnames, parsed, &kwargs) < 0) return nullptr;
  PyObject* fmt = parsed[0];
  if (fmt && !pyrt::check_arg_type(fmt, &PyUnicode_Type, "fmt", true, true)) return nullptr;
  Ref dict = Ref::steal(c_to_json(record_kit::as_md(self)));
  if (!dict) return nullptr;
  if (!fmt || (fmt != Py_None && PyUnicode_CompareWithASCIIString(fmt, "str") == 0)) {
    Ref json = Ref::steal(module_attr("json"));
    Ref dumps = json ? Ref::steal(PyObject_GetAttrString(json.get(), "dumps")) : Ref();
    Ref call_args = dumps ? Ref::steal(PyTuple_Pack(1, dict.get())) : Ref();
    return call_args ? PyObject_Call(dumps.get(), call_args.get(), kwargs.get()) : nullptr;
  }
  if (fmt != Py_None && PyUnicode_CompareWithASCIIString(fmt, "dict") == 0) return dict.release();
  PyErr_Format(PyExc_ValueError, "Invalid format %S, except \"dict\" or \"str\".", fmt);
  return nullptr;
}

bool check_json_dict(PyObject* json_dict) {
  if (json_dict == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return false;
  }
  if (PyDict_CheckExact(json_dict)) return true;
  pyrt::raise_expected("dict", json_dict);
  return false;
}

PyObject* from_json(PyObject* json_data, FromJson c_from_json) {
  if (PyDict_Check(json_data)) return c_from_json(json_data);
  Ref json = Ref::steal(module_attr("json"));
  Ref parsed = json ? Ref::steal(PyObject_CallMethod(json.get(), "loads", "O", json_data)) : Ref();
  if (!parsed) return nullptr;
  if (parsed.get() != Py_None && !PyDict_Check(parsed.get())) {
    pyrt::raise_expected("dict", parsed.get());
    return nullptr;
  }
  return c_from_json(parsed.get());
}

PyObject* construct_from_json(PyObject* cls, PyObject* json_dict,
                              std::initializer_list<std::pair<const char*, PyObject*>> keys) {
  if (!check_json_dict(json_dict)) return nullptr;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return nullptr;
  for (auto [key, fallback] : keys) {
    Ref name = Ref::steal(PyUnicode_FromString(key));
    if (!name) return nullptr;
    // A fresh reference at once: reading a key may run Python code (a str subclass's __eq__).
    Ref value = Ref::borrow(PyDict_GetItemWithError(json_dict, name.get()));
    if (!value) {
      if (PyErr_Occurred()) return nullptr;
      if (!fallback) {
        PyErr_SetObject(PyExc_KeyError, name.get());
        return nullptr;
      }
      value = Ref::borrow(fallback);
    }
    if (PyDict_SetItem(kwargs.get(), name.get(), value.get()) < 0) return nullptr;
  }
  Ref empty = Ref::steal(PyTuple_New(0));
  return empty ? PyObject_Call(cls, empty.get(), kwargs.get()) : nullptr;
}

PyObject* attributes_dict(PyObject* obj, const char* const* keys, const char* const* names) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (size_t i = 0; keys[i]; ++i) {
    Ref value = Ref::steal(PyObject_GetAttrString(obj, names[i]));
    if (!value || PyDict_SetItemString(dict.get(), keys[i], value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* call_with_keywords(PyObject* cls, std::initializer_list<std::pair<const char*, PyObject*>> kw) {
  bool ok = true;
  Ref kwargs = Ref::steal(PyDict_New());
  for (auto [name, value_stolen] : kw) {
    Ref value = Ref::steal(value_stolen);
    if (!ok || !kwargs || !value || PyDict_SetItemString(kwargs.get(), name, value.get()) < 0) ok = false;
  }
  if (!ok || !kwargs) return nullptr;
  Ref empty = Ref::steal(PyTuple_New(0));
  return empty ? PyObject_Call(cls, empty.get(), kwargs.get()) : nullptr;
}

// ---- equality -----------------------------------------------------------------------------------
PyObject* order_equality(PyObject* self, PyObject* other, int op, PyTypeObject* type, const char* type_name,
                         bool compare_trade_id) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  if (!record_kit::check_instance(other, type, "other", type_name, true)) return nullptr;
  Ref mine = Ref::steal(PyObject_GetAttrString(self, "order_id"));
  Ref theirs = mine ? Ref::steal(PyObject_GetAttrString(other, "order_id")) : Ref();
  if (!theirs) return nullptr;
  Ref equal = Ref::steal(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
  if (!equal) return nullptr;
  if (compare_trade_id) {
    int same_order = PyObject_IsTrue(equal.get());
    if (same_order < 0) return nullptr;
    if (same_order) {
      Ref a = Ref::steal(PyObject_GetAttrString(self, "trade_id"));
      Ref b = a ? Ref::steal(PyObject_GetAttrString(other, "trade_id")) : Ref();
      if (!b) return nullptr;
      int same_trade = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
      if (same_trade < 0) return nullptr;
      equal = pyrt::boolean(same_trade);
    } else {
      equal = pyrt::boolean(false);
    }
  }
  if (op == Py_EQ) return equal.release();
  int truth = PyObject_IsTrue(equal.get());
  return truth < 0 ? nullptr : PyBool_FromLong(!truth);
}

}  // namespace orderkit
