// MarketData: the base class of every record class, and the constructor registry.
#include <cstdlib>
#include <cstring>

#include "quotecore_internal.h"

namespace quotecore {

using pyrt::Ref;

pyrt::EnumMembers data_type_members{"DataType", true};

c_from_header_func bar_from_header = nullptr;
c_from_header_func instruction_from_header = nullptr;
c_from_header_func internal_from_header = nullptr;
c_from_header_func order_from_header = nullptr;
c_from_header_func report_from_header = nullptr;
c_from_header_func tick_from_header = nullptr;
c_from_header_func tick_lite_from_header = nullptr;
c_from_header_func transaction_from_header = nullptr;

c_from_header_func* registry_slot(int32_t dtype) {
  switch (dtype) {
    case DTYPE_INTERNAL:
      return &internal_from_header;
    case DTYPE_TRANSACTION:
      return &transaction_from_header;
    case DTYPE_ORDER:
      return &order_from_header;
    case DTYPE_TICK_LITE:
      return &tick_lite_from_header;
    case DTYPE_TICK:
      return &tick_from_header;
    case DTYPE_BAR:
      return &bar_from_header;
    case DTYPE_REPORT:
      return &report_from_header;
    case DTYPE_INSTRUCTION:
      return &instruction_from_header;
    default:
      return nullptr;
  }
}

namespace {

MarketDataObject* as_md(PyObject* o) { return reinterpret_cast<MarketDataObject*>(o); }

// Every operation that reads or writes the record goes through this check first.
md_variant* require_record(MarketDataObject* self) {
  if (!self->header) PyErr_SetString(PyExc_ValueError, "This MarketData object holds no record");
  return self->header;
}

PyObject* unknown_type(int32_t dtype) {
  PyErr_Format(PyExc_ValueError, "Unknown data type %d", static_cast<int>(dtype));
  return nullptr;
}

// ---- table of native methods ----
PyObject* md_c_from_header(md_variant* header, int owner) {
  if (!header) {
    PyErr_SetString(PyExc_ValueError, "Cannot make a MarketData object from a null record");
    return nullptr;
  }
  c_from_header_func* slot = registry_slot(header->dtype);
  if (!slot || !*slot) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  }
  return (*slot)(header, owner);
}

size_t md_c_get_size(MarketDataObject* self) {
  md_variant* r = require_record(self);
  if (!r) return 0;
  size_t size = c_md_get_size(r->dtype);
  if (!size) unknown_type(r->dtype);
  return size;
}

PyObject* md_c_dtype_name(MarketDataObject* self) {
  md_variant* r = require_record(self);
  if (!r) return nullptr;
  const char* name = c_md_dtype_name(r->dtype);
  return name ? PyUnicode_FromString(name) : unknown_type(r->dtype);
}

size_t md_c_to_buffer(MarketDataObject* self, char* out) {
  return self->header ? c_md_serialize(self->header, out) : 0;
}

md_variant* md_c_from_bytes(PyObject* data) {
  if (data == Py_None) {
    PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    return nullptr;
  }
  if (!pyrt::check_arg_type(data, &PyBytes_Type, "data", false)) return nullptr;
  return deserialize_checked(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data)));
}

const MarketDataMethods md_methods{md_c_from_header, md_c_get_size, md_c_dtype_name, md_c_to_buffer, md_c_from_bytes};

// An object made from a fresh record takes it over; a failure frees it (and its books).
PyObject* adopt(md_variant* record) {
  if (!record) return nullptr;
  Ref obj = Ref::steal(md_c_from_header(record, 1));
  if (!obj) {
    c_md_record_free(record);
    return nullptr;
  }
  if (!PyObject_TypeCheck(obj.get(), &MarketDataType)) {
    // The constructor gave something that does not own the record: it is still ours to free.
    PyErr_Format(PyExc_TypeError, "Registered constructor returned %.200s, not a MarketData",
                 Py_TYPE(obj.get())->tp_name);
    c_md_record_free(record);
    return nullptr;
  }
  return obj.release();
}

// ---- object life ----
PyObject* md_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref o = Ref::steal(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  // The instance dict is made on first use (reading __dict__ or setting an attribute): most
  // records never get extra attributes, and an empty dict per record would cost more than the
  // record itself.
  as_md(o.get())->vtab = &md_methods;
  return o.release();
}

int md_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(as_md(o)->dict);
  return 0;
}

int md_clear(PyObject* o) {
  Py_CLEAR(as_md(o)->dict);
  return 0;
}

void md_dealloc(PyObject* o) {
  MarketDataObject* self = as_md(o);
  PyObject_GC_UnTrack(o);
  // Whatever the class (one derived from two record classes releases through its first base), an
  // owned record goes with the books it holds.
  if (self->owner && self->header) c_md_record_free(self->header);
  self->header = nullptr;
  md_clear(o);
  Py_TYPE(o)->tp_free(o);
}

// ---- Python methods ----
PyObject* md_to_bytes(PyObject* o, PyObject*);
PyObject* md_from_bytes(PyObject*, PyObject* data);

// The reconstructors of a pickled record, each made once so that every record of a dump shares
// it and pickle writes it once: MarketData.from_bytes (what __reduce__ names) and the module's
// _from_bytes (what pickling uses: one global to write and import instead of a class and getattr).
PyObject* from_bytes_method = nullptr;
PyObject* from_bytes_function = nullptr;
PyMethodDef from_bytes_def = {"_from_bytes", md_from_bytes, METH_O,
                              "_from_bytes(bytes data): the record of a byte form, as MarketData.from_bytes"};

// (reconstructor, (bytes,)) and the instance dict as state when it holds anything.
PyObject* reduce_with(PyObject* self, PyObject* reconstructor) {
  // A Python subclass or an instance attribute may write the bytes another way: those go through
  // the attribute lookup; the native classes write them directly.
  PyObject* dict = as_md(self)->dict;
  const bool plain = !(Py_TYPE(self)->tp_flags & Py_TPFLAGS_HEAPTYPE) && (!dict || PyDict_GET_SIZE(dict) == 0);
  Ref data = Ref::steal(plain ? md_to_bytes(self, nullptr) : PyObject_CallMethod(self, "to_bytes", nullptr));
  if (!data) return nullptr;
  // No state at all for a record without extra attributes (no empty dict is made for it).
  dict = as_md(self)->dict;  // to_bytes may have run Python code
  if (!dict || PyDict_GET_SIZE(dict) == 0) return Py_BuildValue("(O(O))", reconstructor, data.get());
  return Py_BuildValue("(O(O)O)", reconstructor, data.get(), dict);
}

PyObject* md_reduce(PyObject* self, PyObject*) {
  if (!from_bytes_method &&
      !(from_bytes_method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&MarketDataType), "from_bytes")))
    return nullptr;
  return reduce_with(self, from_bytes_method);
}

// What pickle and copy call. A Python subclass may define its own __reduce__, which then holds.
PyObject* md_reduce_ex(PyObject* self, PyObject*) {
  if ((Py_TYPE(self)->tp_flags & Py_TPFLAGS_HEAPTYPE) || !from_bytes_function)
    return PyObject_CallMethod(self, "__reduce__", nullptr);
  return reduce_with(self, from_bytes_function);
}

PyObject* md_setstate(PyObject* self, PyObject* state) {
  int truth = PyObject_IsTrue(state);
  if (truth < 0) return nullptr;
  if (truth) {
    Ref dict = Ref::steal(get_instance_dict(self));
    Ref update = dict ? Ref::steal(PyObject_GetAttrString(dict.get(), "update")) : Ref();
    Ref r = update ? Ref::steal(PyObject_CallOneArg(update.get(), state)) : Ref();
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* md_copy(PyObject* o, PyObject*) {
  MarketDataObject* self = as_md(o);
  md_variant* r = require_record(self);
  if (!r) return nullptr;
  if (!c_md_get_size(r->dtype)) return unknown_type(r->dtype);
  md_variant* copy = c_md_record_clone(r, default_template());
  if (!copy) {
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate a copy of the market data record");
    return nullptr;
  }
  Ref obj = Ref::steal(adopt(copy));
  if (!obj) return nullptr;
  // Held: merging compares keys, and a key's __eq__ may replace this object's instance dict.
  Ref extra = Ref::borrow(self->dict);
  if (extra && PyDict_GET_SIZE(extra.get()) > 0) {
    Ref dict = Ref::steal(get_instance_dict(obj.get()));
    if (!dict || PyDict_Update(dict.get(), extra.get()) < 0) return nullptr;
  }
  return obj.release();
}

PyObject* md_buffer_size(PyObject*, PyObject* arg) {
  int32_t dtype;
  if (!pyrt::to_int(arg, &dtype, "md_data_type")) return nullptr;
  size_t size = c_md_get_size(dtype);
  return size ? PyLong_FromSize_t(size) : unknown_type(dtype);
}

PyObject* md_to_bytes(PyObject* o, PyObject*) {
  MarketDataObject* self = as_md(o);
  if (!self->header) return PyBytes_FromStringAndSize(nullptr, 0);
  size_t size = c_md_serialized_size(self->header);
  if (!size) {
    PyErr_SetString(PyExc_ValueError, "The market data record cannot be written as bytes");
    return nullptr;
  }
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!out) return nullptr;
  self->vtab->c_to_buffer(self, PyBytes_AS_STRING(out.get()));
  return out.release();
}

PyObject* md_from_bytes(PyObject*, PyObject* data) { return adopt(md_c_from_bytes(data)); }

PyObject* md_from_ptr(PyObject*, PyObject* arg) {
  uintptr_t addr;
  if (!pyrt::to_int(arg, &addr, "uintptr_t")) return nullptr;
  Ref obj = Ref::steal(md_c_from_header(reinterpret_cast<md_variant*>(addr), 0));
  if (!obj) return nullptr;
  if (!PyObject_TypeCheck(obj.get(), &MarketDataType)) {
    PyErr_Format(PyExc_TypeError, "Registered constructor returned %.200s, not a MarketData",
                 Py_TYPE(obj.get())->tp_name);
    return nullptr;
  }
  return obj.release();
}

PyMethodDef md_py_methods[] = {
    {"__reduce__", md_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", md_reduce_ex, METH_O, nullptr},
    {"__setstate__", md_setstate, METH_O, "MarketData.__setstate__(self, state)"},
    {"__copy__", md_copy, METH_NOARGS, nullptr},
    {"buffer_size", md_buffer_size, METH_O | METH_STATIC, "MarketData.buffer_size(md_data_type dtype)"},
    {"to_bytes", md_to_bytes, METH_NOARGS, "MarketData.to_bytes(self) -> bytes"},
    {"from_bytes", md_from_bytes, METH_O | METH_CLASS, "MarketData.from_bytes(cls, bytes data)"},
    {"from_ptr", md_from_ptr, METH_O | METH_STATIC, "MarketData.from_ptr(uintptr_t addr)"},
    {nullptr, nullptr, 0, nullptr}};

// ---- properties ----
PyObject* get_ticker(PyObject* o, void*) {
  md_variant* r = require_record(as_md(o));
  if (!r) return nullptr;
  if (!r->ticker) Py_RETURN_NONE;
  return PyUnicode_FromString(r->ticker);
}

int set_ticker(PyObject* o, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
  }
  md_variant* r = require_record(as_md(o));
  if (!r) return -1;
  if (value == Py_None) {
    // A record without a ticker writes bytes that cannot be read back; refused now rather than
    // when the saved record is loaded.
    PyErr_SetString(PyExc_ValueError,
                    "A ticker cannot be set to None (the record could not be read back from its bytes)");
    return -1;
  }
  if (!pyrt::check_arg_type(value, &PyUnicode_Type, "value", false, true)) return -1;
  Py_ssize_t len;
  const char* text = ticker_utf8(value, &len);
  if (!text) return -1;
  const char* interned = intern_ticker(text, static_cast<size_t>(len), true);
  if (!interned) {
    PyErr_SetString(PyExc_MemoryError, "Failed to intern ticker string");
    return -1;
  }
  r->ticker = interned;
  return 0;
}

PyObject* get_timestamp(PyObject* o, void*) {
  md_variant* r = require_record(as_md(o));
  return r ? PyFloat_FromDouble(r->timestamp) : nullptr;
}

// A view over part of the record that keeps this object (the record's owner or viewer) alive.
// An object that only views its record cannot vouch for it: the record's owner may free it, or a
// market-data service may move the object onto a copy of its own after feeding it, so such an
// object hands out an owning copy of the session value instead.
template <class View, class Methods, class Field>
PyObject* session_view(PyObject* o, const Methods* methods, Field* field) {
  if (!as_md(o)->owner) {
    auto* copy = static_cast<Field*>(std::malloc(sizeof(Field)));
    if (!copy) return PyErr_NoMemory();
    *copy = *field;
    return methods->c_from_header(copy, 1);  // frees the copy itself on failure
  }
  Ref view = Ref::steal(methods->c_from_header(field, 0));
  if (!view) return nullptr;
  sessiongrid::set_keepalive<View>(view.get(), o);
  return view.release();
}

PyObject* get_session_time(PyObject* o, void*) {
  md_variant* r = require_record(as_md(o));
  if (!r) return nullptr;
  return session_view<sessiongrid::SessionTimeObject>(o, session_time_methods, &r->session.time);
}

PyObject* get_session_date(PyObject* o, void*) {
  md_variant* r = require_record(as_md(o));
  if (!r) return nullptr;
  return session_view<sessiongrid::SessionDateObject>(o, session_date_methods, &r->session.date);
}

PyObject* get_session_datetime(PyObject* o, void*) {
  md_variant* r = require_record(as_md(o));
  if (!r) return nullptr;
  return session_view<sessiongrid::SessionDateTimeObject>(o, session_datetime_methods, &r->session);
}

PyObject* get_dtype(PyObject* o, void*) {
  md_variant* r = require_record(as_md(o));
  return r ? data_type_members.member(r->dtype) : nullptr;
}

PyObject* get_topic(PyObject* o, void*) {
  MarketDataObject* self = as_md(o);
  if (!require_record(self)) return nullptr;
  Ref ticker = Ref::steal(PyObject_GetAttrString(o, "ticker"));
  if (!ticker) return nullptr;
  Ref text = PyUnicode_Check(ticker.get()) ? ticker : Ref::steal(PyObject_Str(ticker.get()));
  Ref name = text ? Ref::steal(self->vtab->c_dtype_name(self)) : Ref();
  if (!name) return nullptr;
  return PyUnicode_FromFormat("%U.%U", text.get(), name.get());
}

// Made from the timestamp by PROFILE itself, not from the session block: the block's clock fields
// were stamped under the profile active when the record was built, which need not be the one
// whose zone the result carries.
PyObject* get_market_time(PyObject* o, void*) {
  md_variant* r = require_record(as_md(o));
  if (!r) return nullptr;
  Ref profile = Ref::borrow(PROFILE ? *PROFILE : nullptr);
  if (!profile || !ExchangeProfileType || !PyObject_TypeCheck(profile.get(), ExchangeProfileType)) {
    PyErr_SetString(PyExc_RuntimeError, "The active exchange profile PROFILE is not available");
    return nullptr;
  }
  auto* p = reinterpret_cast<sessiongrid::ExchangeProfileObject*>(profile.get());
  return p->vtab->c_timestamp_to_datetime(p, r->timestamp);
}

PyObject* get_price(PyObject* o, void*) { return PyFloat_FromDouble(c_md_get_price(as_md(o)->header)); }

PyObject* get_address(PyObject* o, void*) {
  md_variant* r = as_md(o)->header;
  if (!r) Py_RETURN_NONE;
  char text[32];
  PyOS_snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r)));
  return PyUnicode_FromString(text);
}

PyObject* get_data_addr(PyObject* o, void*) { return PyLong_FromSize_t(as_md(o)->data_addr); }
PyObject* get_owner(PyObject* o, void*) { return PyBool_FromLong(as_md(o)->owner); }

PyGetSetDef md_getset[] = {
    {"ticker", get_ticker, set_ticker, "the ticker; None for none (setting interns the text)", nullptr},
    {"timestamp", get_timestamp, nullptr, "Unix time of the record in seconds", nullptr},
    {"session_time", get_session_time, nullptr, "session time of day of the timestamp, a SessionTime view", nullptr},
    {"session_date", get_session_date, nullptr, "session date of the timestamp, a SessionDate view", nullptr},
    {"session_datetime", get_session_datetime, nullptr,
     "session date and time of the timestamp, a SessionDateTime view", nullptr},
    {"dtype", get_dtype, nullptr, "record type, a DataType", nullptr},
    {"topic", get_topic, nullptr, "the ticker and the record type's name joined by a dot", nullptr},
    {"market_time", get_market_time, nullptr, "timestamp as a datetime in the active profile's zone", nullptr},
    {"market_price", get_price, nullptr, "the record's price; 0.0 for a type without one", nullptr},
    {"price", get_price, nullptr, "the record's price; 0.0 for a type without one", nullptr},
    {"address", get_address, nullptr, "address of the native record as hexadecimal text; None without one", nullptr},
    {"data_addr", get_data_addr, nullptr,
     "address of the record its constructor made; 0 for copies, views and byte forms", nullptr},
    {"owner", get_owner, nullptr, "whether the object owns its record", nullptr},
    {"__dict__", get_instance_dict, set_instance_dict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Setting an attribute may make the instance dict of an untracked record.
int md_setattro(PyObject* o, PyObject* name, PyObject* value) {
  int r = PyObject_GenericSetAttr(o, name, value);
  track_with_dict(o);
  return r;
}

}  // namespace

PyTypeObject MarketDataType = [] {
  PyTypeObject t = pyrt::static_type("varnel.base.c_quotecore.c_quotecore.MarketData", sizeof(MarketDataObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_new = md_new;
  t.tp_dealloc = md_dealloc;
  t.tp_traverse = md_traverse;
  t.tp_clear = md_clear;
  t.tp_setattro = md_setattro;
  t.tp_methods = md_py_methods;
  t.tp_getset = md_getset;
  t.tp_dictoffset = offsetof(MarketDataObject, dict);
  t.tp_doc = "Base class of every market-data record class: one native record with its byte form.";
  return t;
}();

int ready_market_data(PyObject* m) {
  if (pyrt::add_type(m, &MarketDataType, "MarketData") < 0) return -1;
  Ref name = Ref::steal(PyUnicode_FromString(kModule));
  Ref fn = name ? Ref::steal(PyCFunction_NewEx(&from_bytes_def, m, name.get())) : Ref();
  if (!fn || PyModule_AddObjectRef(m, from_bytes_def.ml_name, fn.get()) < 0) return -1;
  pyrt::set_field(from_bytes_function, fn.get());
  return pyrt::set_method_table(&MarketDataType, &md_methods);
}

}  // namespace quotecore
