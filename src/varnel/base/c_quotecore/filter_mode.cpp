// FilterMode: a small set of flags deciding which records pass when data is replayed.
#include <cstring>

#include "quotecore_internal.h"

namespace quotecore {

using pyrt::Ref;

namespace {

struct FlagName {
  int32_t bit;
  const char* name;
};
// The order here sets the order of names in get_flags, name and flags; a bit not listed is never
// named.
constexpr FlagName kFlags[] = {{MD_FILTER_AUTO, "AUTO"},           {MD_FILTER_NO_INTERNAL, "NO_INTERNAL"},
                               {MD_FILTER_NO_CANCEL, "NO_CANCEL"}, {MD_FILTER_NO_AUCTION, "NO_AUCTION"},
                               {MD_FILTER_NO_BREAK, "NO_BREAK"},   {MD_FILTER_NO_ORDER, "NO_ORDER"},
                               {MD_FILTER_NO_TRADE, "NO_TRADE"},   {MD_FILTER_NO_TICK, "NO_TICK"}};

constexpr const char kFrozenText[] = "Cannot modify a frozen FilterMode instance. Create a new instance instead.";

FilterModeObject* as_fm(PyObject* o) { return reinterpret_cast<FilterModeObject*>(o); }

bool to_flag(PyObject* o, int32_t* out) { return pyrt::to_int(o, out, "md_filter_flag"); }

// Raises ValueError and returns false on a frozen instance; each Python path that changes flags
// calls it before writing.
bool check_unfrozen(FilterModeObject* self) {
  if (!self->frozen) return true;
  PyErr_SetString(PyExc_ValueError, kFrozenText);
  return false;
}

// ---- native table ----
int fm_c_mask(const md_variant* record, int32_t flags) {
  // Returns 1 when the record passes and 0 when an enabled filter rejects it. The filters are
  // tested in order and the first match decides; a null record is rejected.
  if (!record) return 0;
  const int32_t t = record->dtype;
  // The phase is read as a raw header byte, so the check works for every record type.
  const uint8_t phase = reinterpret_cast<const uint8_t*>(record)[MD_SESSION_PHASE_OFFSET];
  const bool trade_or_order = t == DTYPE_TRANSACTION || t == DTYPE_ORDER;
  // Offset 88 holds side in both transaction and order records; on little-endian memory this byte
  // is its low byte.
  const uint8_t side = trade_or_order ? reinterpret_cast<const uint8_t*>(record)[88] : 0;
  if ((flags & MD_FILTER_NO_INTERNAL) && t == DTYPE_INTERNAL) return 0;
  if ((flags & MD_FILTER_NO_CANCEL) && trade_or_order && side < 4) return 0;
  if ((flags & MD_FILTER_NO_AUCTION) && (phase == SESSION_PHASE_OPEN_AUCTION || phase == SESSION_PHASE_CLOSE_AUCTION))
    return 0;
  // Subtracting 16 and masking with 0xCF leaves zero only for phase bytes 16, 32, 48 and 64. A
  // phase below 16 wraps to 240 or more and keeps a high bit, so it passes.
  if ((flags & MD_FILTER_NO_BREAK) && (static_cast<uint8_t>(phase - 16) & 0xCF) == 0) return 0;
  if ((flags & MD_FILTER_NO_ORDER) && t == DTYPE_ORDER) return 0;
  if ((flags & MD_FILTER_NO_TRADE) && t == DTYPE_TRANSACTION) return 0;
  if ((flags & MD_FILTER_NO_TICK) && (t == DTYPE_TICK_LITE || t == DTYPE_TICK)) return 0;
  return 1;
}

// These write the flags without the frozen check; callers that must honour freezing check first.
void fm_c_enable_flags(FilterModeObject* self, int32_t flags) { self->flags |= flags; }
void fm_c_disable_flags(FilterModeObject* self, int32_t flags) { self->flags &= ~flags; }

// Builds a list of the names of the set bits in kFlags order; it returns null with the Python
// error set if an allocation or an append fails.
PyObject* fm_c_get_flags(FilterModeObject* self) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& f : kFlags) {
    if (!(self->flags & f.bit)) continue;
    Ref name = Ref::steal(PyUnicode_FromString(f.name));
    if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
  }
  return list.release();
}

// Python wrappers, declared for the dispatch check of the native slots.
PyObject* py_enable_flags(PyObject* self, PyObject* arg);
PyObject* py_disable_flag(PyObject* self, PyObject* arg);
PyObject* py_mask_data(PyObject* self, PyObject* arg);
PyObject* py_freeze(PyObject* self, PyObject*);
PyObject* py_unfreeze(PyObject* self, PyObject*);

// Names the Python methods whose subclass overrides the native entry points below dispatch to.
pyrt::Overridable m_enable_flags{"enable_flags", &FilterModeType, py_enable_flags};
pyrt::Overridable m_disable_flag{"disable_flag", &FilterModeType, py_disable_flag};
pyrt::Overridable m_mask_data{"mask_data", &FilterModeType, py_mask_data};
pyrt::Overridable m_freeze{"freeze", &FilterModeType, py_freeze};
pyrt::Overridable m_unfreeze{"unfreeze", &FilterModeType, py_unfreeze};

// What an override of a bool slot must return.
const pyrt::Expect kBool{.type = &PyBool_Type};

PyObject* as_obj(FilterModeObject* self) { return reinterpret_cast<PyObject*>(self); }

// Shared by enable and disable. Unless skip_dispatch is set, an override gets the bits as a Python
// int, and its bool result comes back as 1 or 0, or -1 on error. With no override, or with
// skip_dispatch set, the frozen check runs and the bits change natively, returning 0.
int change_flags(FilterModeObject* self, int32_t bits, bool enable, pyrt::Overridable& method, int skip_dispatch) {
  if (!skip_dispatch && method.possible(as_obj(self))) {
    Ref arg = Ref::steal(PyLong_FromLong(bits));
    if (!arg) return -1;
    Ref r;
    if (int found = method.call(as_obj(self), {arg.get()}, kBool, &r)) return found < 0 ? -1 : r.get() == Py_True;
  }
  if (!check_unfrozen(self)) return -1;
  enable ? self->vtab->c_enable_flags(self, bits) : self->vtab->c_disable_flags(self, bits);
  return 0;
}

int fm_enable_flags(FilterModeObject* self, int32_t flag, int skip_dispatch) {
  return change_flags(self, flag, true, m_enable_flags, skip_dispatch);
}

int fm_disable_flag(FilterModeObject* self, int32_t flag, int skip_dispatch) {
  return change_flags(self, flag, false, m_disable_flag, skip_dispatch);
}

// The override is tried first, as in change_flags. Then None is rejected as 0, a non-MarketData
// argument raises, and a record without a header is rejected.
int fm_mask_data(FilterModeObject* self, PyObject* md, int skip_dispatch) {
  if (!skip_dispatch) {
    Ref r;
    if (int found = m_mask_data.call(as_obj(self), {md}, kBool, &r)) return found < 0 ? -1 : r.get() == Py_True;
  }
  if (md == Py_None) return 0;
  if (!pyrt::check_arg_type(md, &MarketDataType, "market_data", false)) return -1;
  const md_variant* record = reinterpret_cast<MarketDataObject*>(md)->header;
  return record ? self->vtab->c_mask(record, self->flags) : 0;
}

// If an override ran, frozen is left as the override set it; any error it raised is found by the
// Python wrapper through PyErr_Occurred.
void fm_freeze(FilterModeObject* self, int skip_dispatch) {
  if (!skip_dispatch && m_freeze.ran(as_obj(self))) return;
  self->frozen = 1;
}

void fm_unfreeze(FilterModeObject* self, int skip_dispatch) {
  if (!skip_dispatch && m_unfreeze.ran(as_obj(self))) return;
  self->frozen = 0;
}

// This is a positional initializer, so its order must follow the members of FilterModeMethods.
const FilterModeMethods fm_methods{fm_c_mask,      fm_c_enable_flags, fm_c_disable_flags,
                                   fm_c_get_flags, fm_enable_flags,   fm_disable_flag,
                                   fm_mask_data,   fm_freeze,         fm_unfreeze};

// -1 becomes a raised error, and 0 and 1 become False and True.
PyObject* int_result(int r) {
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

// skip_dispatch 1 keeps the base method from dispatching back into an override that called it.
PyObject* py_enable_flags(PyObject* self, PyObject* arg) {
  int32_t bits;
  if (!to_flag(arg, &bits)) return nullptr;
  return int_result(fm_enable_flags(as_fm(self), bits, 1));
}

PyObject* py_disable_flag(PyObject* self, PyObject* arg) {
  int32_t bits;
  if (!to_flag(arg, &bits)) return nullptr;
  return int_result(fm_disable_flag(as_fm(self), bits, 1));
}

PyObject* py_mask_data(PyObject* self, PyObject* arg) { return int_result(fm_mask_data(as_fm(self), arg, 1)); }

// fm_freeze returns nothing, so failure is detected through the pending Python error.
PyObject* py_freeze(PyObject* self, PyObject*) {
  fm_freeze(as_fm(self), 1);
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* py_unfreeze(PyObject* self, PyObject*) {
  fm_unfreeze(as_fm(self), 1);
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// ---- construction ----
PyObject* make(PyTypeObject* type, int32_t bits) {
  // Every instance starts frozen, whether it comes from the constructor, an operator, all() or a
  // class constant. In-place operators and the native flag changes therefore fail until unfreeze
  // is called.
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  as_fm(o)->vtab = &fm_methods;
  as_fm(o)->flags = bits;
  as_fm(o)->frozen = 1;
  return o;
}

// Takes exactly one argument, value, converted as a flag.
PyObject* fm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"value", nullptr};
  pyrt::Params<1> out;
  if (pyrt::parse_args({"FilterMode", names, 1, 1}, args, kwargs, out) < 0) return nullptr;
  int32_t bits;
  if (!to_flag(out[0], &bits)) return nullptr;
  return make(type, bits);
}

PyObject* py_get_flags(PyObject* self, PyObject*) { return fm_c_get_flags(as_fm(self)); }

PyObject* py_all(PyObject* cls, PyObject*) { return make(reinterpret_cast<PyTypeObject*>(cls), MD_FILTER_ALL); }

// FilterMode[value] builds an instance the same way as the constructor.
PyObject* py_class_getitem(PyObject* cls, PyObject* value) {
  int32_t bits;
  if (!to_flag(value, &bits)) return nullptr;
  return make(reinterpret_cast<PyTypeObject*>(cls), bits);
}

// The list is fixed and leaves out freeze, unfreeze and frozen.
PyObject* py_dir(PyObject*, PyObject*) {
  static const char* const names[] = {"name",         "flags",        "value",        "__int__", "__eq__",
                                      "__or__",       "__and__",      "__xor__",      "__ior__", "__iand__",
                                      "__ixor__",     "__invert__",   "__contains__", "all",     "get_flags",
                                      "enable_flags", "disable_flag", "mask_data"};
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const char* n : names) {
    Ref s = Ref::steal(PyUnicode_FromString(n));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

// ---- number protocol and comparisons ----
PyObject* fm_int(PyObject* self) { return PyLong_FromLong(as_fm(self)->flags); }

// Only a FilterMode on the left is handled, and the result is always a new frozen base-type
// instance. When the FilterMode is only on the right, this returns NotImplemented.
template <int32_t (*Op)(int32_t, int32_t)>
PyObject* binary(PyObject* a, PyObject* b) {
  if (!PyObject_TypeCheck(a, &FilterModeType)) Py_RETURN_NOTIMPLEMENTED;
  int32_t bits;
  if (!to_flag(b, &bits)) return nullptr;
  return make(&FilterModeType, Op(as_fm(a)->flags, bits));
}

// Changes the left operand in place and returns it, but raises ValueError when it is frozen, which
// every new instance is.
template <int32_t (*Op)(int32_t, int32_t)>
PyObject* in_place(PyObject* a, PyObject* b) {
  if (!PyObject_TypeCheck(a, &FilterModeType)) Py_RETURN_NOTIMPLEMENTED;
  int32_t bits;
  if (!to_flag(b, &bits)) return nullptr;
  if (!check_unfrozen(as_fm(a))) return nullptr;
  as_fm(a)->flags = Op(as_fm(a)->flags, bits);
  return Py_NewRef(a);
}

int32_t op_or(int32_t a, int32_t b) { return a | b; }
int32_t op_and(int32_t a, int32_t b) { return a & b; }
int32_t op_xor(int32_t a, int32_t b) { return a ^ b; }

// Flips bits 1 to 7, keeps bit 0 and drops every bit above 7: flags 0x03 give 0xFD, and flags
// 0x100 give 0xFE.
PyObject* fm_invert(PyObject* self) {
  int32_t f = as_fm(self)->flags;
  return make(&FilterModeType, ((~f) & 0xFE) | (f & 1));
}

// True when every bit of x is set, so 0 is contained in any instance.
int fm_contains(PyObject* self, PyObject* x) {
  int32_t bits;
  if (!to_flag(x, &bits)) return -1;
  return (as_fm(self)->flags & bits) == bits;
}

// Only == and != are supported, against anything convertible to a flag; an operand that cannot be
// converted raises instead of comparing unequal.
PyObject* fm_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  int32_t bits;
  if (!to_flag(other, &bits)) return nullptr;
  bool equal = as_fm(self)->flags == bits;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Joins the set names with |, e.g. "NO_INTERNAL|NO_TICK", and gives "None" when no listed bit is
// set.
PyObject* get_name(PyObject* self, void*) {
  Ref names = Ref::steal(fm_c_get_flags(as_fm(self)));
  if (!names) return nullptr;
  if (PyList_GET_SIZE(names.get()) == 0) return PyUnicode_FromString("None");
  Ref sep = Ref::steal(PyUnicode_FromString("|"));
  return sep ? PyUnicode_Join(sep.get(), names.get()) : nullptr;
}

PyObject* fm_repr(PyObject* self) {
  Ref name = Ref::steal(get_name(self, nullptr));
  if (!name) return nullptr;
  Ref cls = Ref::steal(PyType_GetName(Py_TYPE(self)));
  if (!cls) return nullptr;
  long long f = as_fm(self)->flags;
  // Widened to long long first so negating the smallest int32 does not overflow; flags -3 print as
  // -0x3.
  auto magnitude = static_cast<unsigned>(f < 0 ? -f : f);
  return PyUnicode_FromFormat("<%U: %s0x%x>(%U)", cls.get(), f < 0 ? "-" : "", magnitude, name.get());
}

// Unlike get_flags, this returns the class constants, so finish_filter_mode must have installed
// them first.
PyObject* get_flags_list(PyObject* self, void*) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& f : kFlags) {
    if (!(as_fm(self)->flags & f.bit)) continue;
    Ref constant = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&FilterModeType), f.name));
    if (!constant || PyList_Append(list.get(), constant.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* get_value(PyObject* self, void*) { return PyLong_FromLong(as_fm(self)->flags); }
PyObject* get_frozen(PyObject* self, void*) { return PyBool_FromLong(as_fm(self)->frozen); }

PyMethodDef fm_py_methods[] = {
    {"get_flags", py_get_flags, METH_NOARGS, "FilterMode.get_flags(self)"},
    {"enable_flags", py_enable_flags, METH_O, "FilterMode.enable_flags(self, md_filter_flag flag_to_enable) -> bool"},
    {"disable_flag", py_disable_flag, METH_O, "FilterMode.disable_flag(self, md_filter_flag flag_to_disable) -> bool"},
    {"mask_data", py_mask_data, METH_O, "FilterMode.mask_data(self, MarketData market_data) -> bool"},
    {"freeze", py_freeze, METH_NOARGS, "FilterMode.freeze(self) -> void"},
    {"unfreeze", py_unfreeze, METH_NOARGS, "FilterMode.unfreeze(self) -> void"},
    {"all", py_all, METH_NOARGS | METH_CLASS, "FilterMode.all(cls)"},
    {"__class_getitem__", py_class_getitem, METH_O | METH_CLASS,
     "FilterMode.__class_getitem__(cls, md_filter_flag value)"},
    {"__dir__", py_dir, METH_NOARGS, nullptr},
    {"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
    {"__reduce_ex__", pyrt::refuse_pickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// All attributes are read-only, since no setter is given.
PyGetSetDef fm_getset[] = {{"name", get_name, nullptr, nullptr, nullptr},
                           {"flags", get_flags_list, nullptr, nullptr, nullptr},
                           {"value", get_value, nullptr, nullptr, nullptr},
                           {"frozen", get_frozen, nullptr, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

// nb_index lets an instance be used wherever Python needs an integer index.
PyNumberMethods fm_number = [] {
  PyNumberMethods n{};
  n.nb_int = fm_int;
  n.nb_index = fm_int;
  n.nb_or = binary<op_or>;
  n.nb_and = binary<op_and>;
  n.nb_xor = binary<op_xor>;
  n.nb_inplace_or = in_place<op_or>;
  n.nb_inplace_and = in_place<op_and>;
  n.nb_inplace_xor = in_place<op_xor>;
  n.nb_invert = fm_invert;
  return n;
}();

PySequenceMethods fm_sequence = [] {
  PySequenceMethods s{};
  s.sq_contains = fm_contains;
  return s;
}();

}  // namespace

PyTypeObject FilterModeType = [] {
  PyTypeObject t = pyrt::static_type("varnel.base.c_quotecore.c_quotecore.FilterMode", sizeof(FilterModeObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  t.tp_new = fm_new;
  t.tp_repr = fm_repr;
  t.tp_as_number = &fm_number;
  t.tp_as_sequence = &fm_sequence;
  t.tp_richcompare = fm_richcompare;
  // Instances are unhashable, so they cannot be dict keys or set members.
  t.tp_hash = PyObject_HashNotImplemented;
  t.tp_methods = fm_py_methods;
  t.tp_getset = fm_getset;
  t.tp_doc = "Filter flags deciding which market-data records pass when data is replayed.";
  return t;
}();

int ready_filter_mode(PyObject* m) {
  if (pyrt::add_type(m, &FilterModeType, "FilterMode") < 0) return -1;
  return pyrt::set_method_table(&FilterModeType, &fm_methods);
}

// Stores one frozen instance per kFlags entry as a class attribute under its name, e.g.
// FilterMode.NO_TICK. Writing tp_dict directly bypasses the type's attribute cache, so
// PyType_Modified is called afterwards.
int finish_filter_mode(PyObject*) {
  for (const auto& f : kFlags) {
    Ref constant = Ref::steal(make(&FilterModeType, f.bit));
    if (!constant || PyDict_SetItemString(FilterModeType.tp_dict, f.name, constant.get()) < 0) return -1;
  }
  PyType_Modified(&FilterModeType);
  return 0;
}

}  // namespace quotecore
