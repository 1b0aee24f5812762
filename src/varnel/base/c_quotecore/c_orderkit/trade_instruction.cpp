// TradeInstruction: an order (record of type 51) with its execution state and the trade reports
// received for it. The life-cycle methods dispatch: a Python subclass's method of the same name runs
// for native callers too, and every state change goes through the dispatching set_order_state.
#include <cmath>
#include <iterator>
#include <vector>

#include "internal.h"

namespace orderkit {

using pyrt::Ref;
using record_kit::as_md;

namespace {

// Cast helpers. order_of returns the instruction's record, or null with an exception set, and
// every native method goes through it before touching fields.
TradeInstructionObject* as_ti(PyObject* o) { return reinterpret_cast<TradeInstructionObject*>(o); }
PyObject* as_obj(TradeInstructionObject* self) { return reinterpret_cast<PyObject*>(self); }
md_trade_instruction* order_of(PyObject* self) { return record_kit::require<md_trade_instruction>(self); }

// ---- object life --------------------------------------------------------------------------------
PyObject* ti_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The base allocates the record. The vtab is pointed at this class's table so that native
  // callers reach the dispatching methods below. `trades` stays None until a construction installs
  // a dict (install_trades), so every user of `trades` checks for None.
  PyObject* o = record_kit::MarketDataType->tp_new(type, args, kwargs);
  if (!o) return nullptr;
  as_md(o)->vtab = &instruction_methods.base;
  as_ti(o)->trades = Py_NewRef(Py_None);
  return o;
}

int ti_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(as_ti(o)->trades);
  return record_kit::MarketDataType->tp_traverse(o, visit, arg);
}

int ti_clear(PyObject* o) {
  // Reset to None rather than null, so the methods that test `trades == Py_None` still raise their
  // usual errors on a cleared object.
  Py_XSETREF(as_ti(o)->trades, Py_NewRef(Py_None));
  return record_kit::MarketDataType->tp_clear(o);
}

void ti_dealloc(PyObject* o) {
  // Untracked before `trades` is released, so the collector never visits a half-destroyed object;
  // the base dealloc frees the record.
  PyObject_GC_UnTrack(o);
  Py_CLEAR(as_ti(o)->trades);
  record_kit::MarketDataType->tp_dealloc(o);
}

// ---- construction -------------------------------------------------------------------------------
bool convert_order_id(PyObject* value, void* at) { return store_long_id(static_cast<long_md_id*>(at), value); }

// Runs on the staged record before it is committed, so a volume of 0 or -1 raises ValueError and
// leaves an existing instance unchanged.
int check_instruction(md_variant* staged, PyObject* const*) {
  if (reinterpret_cast<md_trade_instruction*>(staged)->volume <= 0) {  // a NaN volume passes
    PyErr_SetString(PyExc_ValueError, "Volume must be positive");
    return -1;
  }
  return 0;
}

int complete_instruction(md_variant* fresh, PyObject* const*) {
  // Every construction starts from cleared execution state (fills, fee, state and time stamps),
  // whatever the record held before.
  md_instruction_clear_state(reinterpret_cast<md_trade_instruction*>(fresh));
  return 0;
}

// The reports received: a new dict for every construction.
int install_trades(PyObject* self) {
  // A constructor run again has just rewritten the record in place.
  md_instruction_touched();
  // The old dict, and every report it held, is dropped, so re-running __init__ forgets all fills
  // received so far.
  PyObject* trades = PyDict_New();
  if (!trades) return -1;
  Py_XSETREF(as_ti(self)->trades, trades);
  return 0;
}

using record_kit::Field;
using record_kit::Kind;

// Helpers for double fields (optional with a fallback unless required) and int32 fields, the
// latter optionally exposed as members of an enum.
Field number(const char* name, const char* doc, size_t offset, bool required = false, double fallback = 0.0) {
  return {.name = name, .doc = doc, .kind = Kind::Double, .offset = offset, .required = required, .fallback = fallback};
}
Field code(const char* name, const char* doc, size_t offset, pyrt::EnumMembers* members = nullptr) {
  return {.name = name, .doc = doc, .kind = Kind::Int32, .offset = offset, .members = members};
}

// Constructor fields: side and volume are required; order_type falls back to ORDER_GENERIC,
// limit_price to NaN and multiplier to 1.0. order_id goes through store_long_id, which makes a
// fresh uuid4 for a null or NO_DEFAULT value.
const Field kFields[] = {
    {.name = "side",
     .doc = "side of the order, a TransactionSide",
     .kind = Kind::Int32,
     .offset = offsetof(md_trade_instruction, side),
     .required = true,
     .int_name = "md_side",
     .members = &side_members},
    number("volume", "ordered volume", offsetof(md_trade_instruction, volume), true),
    {.name = "order_type",
     .doc = "type of the order, an OrderType",
     .kind = Kind::Int32,
     .offset = offsetof(md_trade_instruction, order_type),
     .fallback = ORDER_GENERIC,
     .int_name = "md_order_type",
     .members = &order_type_members},
    number("limit_price", "limit price; nan for none", offsetof(md_trade_instruction, limit_price), false, NAN),
    number("multiplier", "contract multiplier; a nan one is taken from the first fill",
           offsetof(md_trade_instruction, multiplier), false, 1.0),
    {.name = "order_id",
     .doc = "identifier of the order",
     .kind = Kind::Custom,
     .offset = offsetof(md_trade_instruction, order_id),
     .convert = convert_order_id,
     .read = read_long_id},
};

// Derived attributes over the same record: side_int and side share one offset, and order_state and
// order_state_int share another, one read as a plain code and the other as an OrderState member.
const Field kViews[] = {
    code("side_int", "side as its integer code", offsetof(md_trade_instruction, side)),
    code("order_type_int", "order type as its integer code", offsetof(md_trade_instruction, order_type)),
    code("order_state", "current state, an OrderState", offsetof(md_trade_instruction, order_state), &state_members),
    code("order_state_int", "current state as its integer code", offsetof(md_trade_instruction, order_state)),
    number("filled_volume", "volume filled so far", offsetof(md_trade_instruction, filled_volume)),
    number("filled_notional", "sum of the absolute notionals of the fills",
           offsetof(md_trade_instruction, filled_notional)),
    number("fee", "sum of the fees of the fills", offsetof(md_trade_instruction, fee)),
    number("placed_ts", "Unix time the order was placed; 0.0 for never", offsetof(md_trade_instruction, placed_ts)),
    number("canceled_ts", "Unix time the order was canceled; 0.0 for never",
           offsetof(md_trade_instruction, canceled_ts)),
    number("finished_ts", "Unix time the order was completely filled; 0.0 for never",
           offsetof(md_trade_instruction, finished_ts)),
};

}  // namespace

// Ties the construction steps together: check on the staged record, complete on the fresh one,
// then installed on the object, which gives it a new trades dict.
const record_kit::RecordClass kInstructionClass{.func = "__init__",
                                                .dtype = DTYPE_INSTRUCTION,
                                                .fields = kFields,
                                                .n_fields = std::size(kFields),
                                                .type = &TradeInstructionType,
                                                .ticker_first = false,
                                                .check = check_instruction,
                                                .complete = complete_instruction,
                                                .installed = install_trades,
                                                .views = kViews,
                                                .n_views = std::size(kViews),
                                                .holds_objects = true};

namespace {

// ---- native table -------------------------------------------------------------------------------
PyObject* c_to_json(MarketDataObject* self) {
  // The JSON keys side and order_type take the integer-code views, so from_json hands plain codes
  // back to the constructor, which converts them through the enum members.
  static const char* const keys[] = {"ticker",      "timestamp",  "side",     "volume", "order_type",
                                     "limit_price", "multiplier", "order_id", nullptr};
  static const char* const attrs[] = {"ticker",      "timestamp",  "side_int", "volume", "order_type_int",
                                      "limit_price", "multiplier", "order_id", nullptr};
  return attributes_dict(reinterpret_cast<PyObject*>(self), keys, attrs);
}

PyObject* c_from_json(PyObject* d) {
  // Missing order_type, limit_price and multiplier fall back to 0, NaN and 1.0; ticker, timestamp,
  // side, volume and order_id have no fallback and raise KeyError when absent.
  Ref zero = Ref::steal(PyLong_FromLong(0));
  Ref nan = Ref::steal(PyFloat_FromDouble(NAN));
  Ref one = Ref::steal(PyFloat_FromDouble(1.0));
  if (!zero || !nan || !one) return nullptr;
  return construct_from_json(reinterpret_cast<PyObject*>(&TradeInstructionType), d,
                             {{"ticker", nullptr},
                              {"timestamp", nullptr},
                              {"side", nullptr},
                              {"volume", nullptr},
                              {"order_type", zero.get()},
                              {"limit_price", nan.get()},
                              {"multiplier", one.get()},
                              {"order_id", nullptr}});
}

// Python wrappers, declared for the dispatch check of the native slots.
PyObject* py_reset(PyObject* self, PyObject*);
PyObject* py_reset_order_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_set_order_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_fill(PyObject* self, PyObject* report);
PyObject* py_add_trade(PyObject* self, PyObject* report);
PyObject* py_cancel_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_canceled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Each entry pairs a Python method name with this class's own wrapper, so the dispatch check can
// tell the class's method from a subclass's override of it.
pyrt::Overridable m_reset{"reset", &TradeInstructionType, py_reset};
pyrt::Overridable m_reset_order_id{"reset_order_id", &TradeInstructionType, py_reset_order_id};
pyrt::Overridable m_set_order_state{"set_order_state", &TradeInstructionType, py_set_order_state};
pyrt::Overridable m_fill{"fill", &TradeInstructionType, py_fill};
pyrt::Overridable m_add_trade{"add_trade", &TradeInstructionType, py_add_trade};
pyrt::Overridable m_cancel_order{"cancel_order", &TradeInstructionType, py_cancel_order};
pyrt::Overridable m_canceled{"canceled", &TradeInstructionType, py_canceled};

// Runs the override of `method`, if any: 1 with *result, 0 without an override, -1 on error.
int run_override(TradeInstructionObject* self, pyrt::Overridable& method, pyrt::Args args, Ref* result) {
  // An override's result must be a TradeInstruction or None; anything else raises instead of being
  // returned.
  return method.call(as_obj(self), args, own_class(&TradeInstructionType, "TradeInstruction"), result);
}

// As run_override, for a method whose native argument is a double (NaN passes as NaN).
int run_override_ts(TradeInstructionObject* self, pyrt::Overridable& method, double timestamp, Ref* result) {
  // possible() is asked first, so the float is boxed only when an override can exist.
  if (!method.possible(as_obj(self))) return 0;
  Ref ts = Ref::steal(PyFloat_FromDouble(timestamp));
  if (!ts) return -1;
  return run_override(self, method, {ts.get()}, result);
}

PyObject* self_ref(TradeInstructionObject* self) { return Py_NewRef(as_obj(self)); }

PyObject* reset(TradeInstructionObject* self, int skip_dispatch) {
  if (!skip_dispatch) {
    Ref r;
    // A non-zero `found` means an override ran, and its result or error is returned as it is; 0
    // falls through to the native code.
    if (int found = run_override(self, m_reset, {}, &r)) return found < 0 ? nullptr : r.release();
  }
  md_trade_instruction* order = order_of(as_obj(self));
  if (!order) return nullptr;
  // Mirrors the AttributeError Python would give for None.clear(). The reports are cleared before
  // the state, so a failing clear() leaves the state untouched.
  if (self->trades == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "clear");
    return nullptr;
  }
  Ref cleared = Ref::steal(PyObject_CallMethod(self->trades, "clear", nullptr));
  if (!cleared) return nullptr;
  md_instruction_clear_state(order);
  return self_ref(self);
}

// The reports held, for reset_order_id: AttributeError while there is no dict.
PyObject* reports_for_reset(TradeInstructionObject* self) {
  // Returns a borrowed reference; a non-dict, including None, gives the AttributeError that
  // `.values` would give.
  if (PyDict_Check(self->trades)) return self->trades;
  PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%.30s'", Py_TYPE(self->trades)->tp_name,
               "values");
  return nullptr;
}

PyObject* reset_order_id(TradeInstructionObject* self, PyObject* order_id, int skip_dispatch) {
  if (!skip_dispatch) {
    Ref r;
    PyObject* args[] = {order_id};
    // An omitted order_id passes zero arguments, so the override sees its own default.
    if (int found = run_override(self, m_reset_order_id, pyrt::Args(args, order_id ? 1 : 0), &r))
      return found < 0 ? nullptr : r.release();
  }
  if (!order_of(as_obj(self))) return nullptr;
  // Nothing is written until the new id is converted and every held report is known to take it, so
  // a refused reset leaves the order and its reports as they were. A fresh id is made before the
  // reports are looked at, a given one after.
  long_md_id id;
  const bool fresh = !order_id || order_id == NO_DEFAULT;
  if (fresh && !convert_long_id(&id, nullptr)) return nullptr;
  if (!reports_for_reset(self) || (!fresh && !convert_long_id(&id, order_id))) return nullptr;
  // Converting may have run Python code (a UUID subclass's bytes_le): the record and the reports are
  // taken again, and from here on nothing runs Python code until every id is written.
  md_trade_instruction* order = order_of(as_obj(self));
  PyObject* trades = order ? reports_for_reset(self) : nullptr;
  if (!trades) return nullptr;
  Py_ssize_t pos = 0;
  PyObject *tid, *report;
  // First pass: every value must be a TradeReport with a record. A dict holding one report and one
  // int raises TypeError here before any id is written.
  while (PyDict_Next(trades, &pos, &tid, &report)) {
    if (!PyObject_TypeCheck(report, &TradeReportType)) {
      pyrt::raise_cannot_convert("", report, "TradeReport");
      return nullptr;
    }
    if (!record_kit::require<md_trade_report>(report)) return nullptr;
  }
  pos = 0;
  // Second pass: no Python code ran since the first pass, so each require call succeeds and every
  // report gets the same id as the order.
  while (PyDict_Next(trades, &pos, &tid, &report))
    assign_long_id(&record_kit::require<md_trade_report>(report)->order_id, id);
  assign_long_id(&order->order_id, id);
  // A change of the order as any other write is: whoever checked the id before must check it again.
  md_instruction_touched();
  return self_ref(self);
}

PyObject* set_order_state(TradeInstructionObject* self, int32_t state, double timestamp, int skip_dispatch) {
  // The override is looked for only when possible() allows it, so the code and timestamp are boxed
  // only when needed.
  if (!skip_dispatch && m_set_order_state.possible(as_obj(self))) {
    Ref r;
    Ref code = Ref::steal(PyLong_FromLong(state));
    Ref ts = code ? Ref::steal(PyFloat_FromDouble(timestamp)) : Ref();
    if (!ts) return nullptr;
    if (int found = run_override(self, m_set_order_state, {code.get(), ts.get()}, &r))
      return found < 0 ? nullptr : r.release();
  }
  md_trade_instruction* order = order_of(as_obj(self));
  if (!order) return nullptr;
  // The clock is read only for a state that keeps the time.
  if (std::isnan(timestamp) && md_instruction_state_stamp(order, state)) {
    // clock_now calls the module's time attribute, which may be Python code, so the record is
    // fetched again before it is written.
    if (!clock_now(&timestamp)) return nullptr;
    if (!(order = order_of(as_obj(self)))) return nullptr;
  }
  md_instruction_set_state(order, state, timestamp);
  return self_ref(self);
}

// A state change made by the life-cycle methods: always through the dispatching slot of the
// object's table.
bool change_state(TradeInstructionObject* self, int32_t state, double timestamp) {
  // The table is the object's vtab, and set_order_state is called with skip_dispatch 0, so a
  // subclass's set_order_state also runs for changes made by fill, add_trade, cancel_order and
  // canceled.
  const auto* table = reinterpret_cast<const TradeInstructionMethods*>(self->base.vtab);
  return static_cast<bool>(Ref::steal(table->set_order_state(self, state, timestamp, 0)));
}

// The order's `volume` / `filled_volume` attribute: the record field for exact instances, whose
// properties cannot be overridden, the attribute lookup for subclasses.
bool volume_attr(TradeInstructionObject* self, const char* name, double field, double* out) {
  // For example, a subclass whose `volume` property returns 10 makes fill compare the filled total
  // against 10, not against the record field.
  if (Py_IS_TYPE(as_obj(self), &TradeInstructionType)) {
    *out = field;
    return true;
  }
  Ref v = Ref::steal(PyObject_GetAttrString(as_obj(self), name));
  return v && pyrt::to_double(v.get(), out);
}

md_trade_report* report_arg(PyObject* report) {
  if (!record_kit::check_instance(report, &TradeReportType, "trade_report", "TradeReport", false)) return nullptr;
  return record_kit::require<md_trade_report>(report);
}

int store_trade(TradeInstructionObject* self, PyObject* tid, PyObject* report) {
  if (self->trades == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return -1;
  }
  // Held: comparing keys may run Python code that runs the constructor again, which replaces it.
  Ref trades = Ref::borrow(self->trades);
  // A dict subclass goes through PyObject_SetItem so that its own __setitem__ runs.
  return PyDict_CheckExact(trades.get()) ? PyDict_SetItem(trades.get(), tid, report)
                                         : PyObject_SetItem(trades.get(), tid, report);
}

PyObject* repr_of(PyObject* o) { return PyObject_Repr(o); }

// The warning logged before an over-fill is refused: the instruction and every report it holds,
// then the new one.
bool warn_overfill(TradeInstructionObject* self, PyObject* report) {
  Ref parts = Ref::steal(PyList_New(0));
  Ref values = parts ? Ref::steal(PyObject_CallMethod(self->trades, "values", nullptr)) : Ref();
  Ref it = values ? Ref::steal(PyObject_GetIter(values.get())) : Ref();
  if (!it) return false;
  while (Ref held = Ref::steal(PyIter_Next(it.get()))) {
    Ref text = Ref::steal(PyObject_Str(held.get()));
    if (!text || PyList_Append(parts.get(), text.get()) < 0) return false;
  }
  if (PyErr_Occurred()) return false;
  Ref sep = Ref::steal(PyUnicode_FromString("\n\t"));
  Ref joined = sep ? Ref::steal(PyUnicode_Join(sep.get(), parts.get())) : Ref();
  Ref report_text = joined ? Ref::steal(PyObject_Str(report)) : Ref();
  Ref listing =
      report_text ? Ref::steal(PyUnicode_FromFormat("%U\n\t<new> %U", joined.get(), report_text.get())) : Ref();
  Ref order_text = listing ? Ref::steal(repr_of(as_obj(self))) : Ref();
  Ref pattern = order_text
                    ? Ref::steal(PyUnicode_FromString("Fatal error!\nTradeInstruction: \n\t{}\nTradeReport:\n\t{}"))
                    : Ref();
  if (!pattern) return false;
  return pyrt::log(MODULE, "warning",
                   Ref::steal(PyObject_CallMethod(pattern.get(), "format", "OO", order_text.get(), listing.get()))) ==
         0;
}

// Order of steps: override, argument check, order-id match, duplicate check, fill check, then the
// fill is applied and the report stored. A mismatched id or a duplicate trade id is logged and
// returns self with nothing changed.
PyObject* fill(TradeInstructionObject* self, PyObject* trade_report, int skip_dispatch) {
  if (!skip_dispatch) {
    Ref r;
    if (int found = run_override(self, m_fill, {trade_report}, &r)) return found < 0 ? nullptr : r.release();
  }
  md_trade_report* rep = report_arg(trade_report);
  md_trade_instruction* order = rep ? order_of(as_obj(self)) : nullptr;
  if (!order) return nullptr;

  // A report names this order by an id the exchange would file under it: the same kind, equal
  // under that kind's rule, so 5 is not 2**64 + 5 and the text abc is not the bytes abc, while a
  // text id ends at its first zero byte.
  if (!md_order_id_same(&order->order_id, &rep->order_id)) {
    Ref mine = Ref::steal(record_kit::format_attr(as_obj(self), "order_id"));
    Ref theirs = mine ? Ref::steal(record_kit::format_attr(trade_report, "order_id")) : Ref();
    if (!theirs || pyrt::log(MODULE, "warning",
                             Ref::steal(PyUnicode_FromFormat("Order ID mismatch! Instruction: %U, Report: %U",
                                                             mine.get(), theirs.get()))) < 0)
      return nullptr;
    return self_ref(self);
  }

  Ref tid = Ref::steal(get_long_id(&rep->trade_id));
  if (!tid) return nullptr;
  if (self->trades == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return nullptr;
  }
  Ref trades = Ref::borrow(self->trades);  // held across the key comparisons, as in store_trade
  // A dict subclass's containment goes through PySequence_Contains, so its __contains__ runs.
  int duplicate = PyDict_CheckExact(trades.get()) ? PyDict_Contains(trades.get(), tid.get())
                                                  : PySequence_Contains(trades.get(), tid.get());
  if (duplicate < 0) return nullptr;
  if (duplicate) {
    Ref a = Ref::steal(repr_of(as_obj(self)));
    Ref b = a ? Ref::steal(repr_of(trade_report)) : Ref();
    if (!b || pyrt::log(MODULE, "warning",
                        Ref::steal(PyUnicode_FromFormat("Duplicated trade received!\nInstruction %U.\nReport %U.",
                                                        a.get(), b.get()))) < 0)
      return nullptr;
    return self_ref(self);
  }

  switch (md_instruction_check_fill(order, rep)) {
    case MD_FILL_MULTIPLIER_MISMATCH: {
      Ref a = Ref::steal(repr_of(as_obj(self)));
      Ref b = a ? Ref::steal(repr_of(trade_report)) : Ref();
      // When a repr fails, its exception is returned instead of the ValueError.
      if (b) PyErr_Format(PyExc_ValueError, "Multiplier not match for order %U and report %U.", a.get(), b.get());
      return nullptr;
    }
    case MD_FILL_OVERFILL:
      if (warn_overfill(self, trade_report))
        PyErr_SetString(PyExc_ValueError, "Fatal error! trade reports filled volume exceed order volume!");
      return nullptr;
    case MD_FILL_OK:
      break;
  }

  // Computed before md_instruction_add_fill changes filled_volume. Example: volume 10, filled 4
  // and a report of 6 give 10, which equals volume, so the state becomes FILLED at the report's
  // time; a report of 3 leaves filled_volume at 7 > 0, which gives PARTFILLED with NaN, so
  // set_order_state reads the clock if that state stamps.
  const double filled = rep->volume + order->filled_volume;
  const double report_ts = rep->header.timestamp;
  md_instruction_add_fill(order, rep);
  double volume;
  if (!volume_attr(self, "volume", order->volume, &volume)) return nullptr;
  if (filled == volume) {
    if (!change_state(self, STATE_FILLED, report_ts)) return nullptr;
    // The report's time even when an overriding set_order_state wrote something else.
    if (!(order = order_of(as_obj(self)))) return nullptr;
    order->finished_ts = report_ts;
  } else if (order->filled_volume > 0) {
    if (!change_state(self, STATE_PARTFILLED, NAN)) return nullptr;
  }
  if (store_trade(self, tid.get(), trade_report) < 0) return nullptr;
  return self_ref(self);
}

// Unlike fill, no order-id, duplicate or over-fill check is made, so a repeated trade id adds its
// volume again and replaces the stored report. Both volumes are read after the fill is applied,
// through attributes for subclasses, and finished_ts is left to set_order_state.
PyObject* add_trade(TradeInstructionObject* self, PyObject* trade_report, int skip_dispatch) {
  if (!skip_dispatch) {
    Ref r;
    if (int found = run_override(self, m_add_trade, {trade_report}, &r)) return found < 0 ? nullptr : r.release();
  }
  md_trade_report* rep = report_arg(trade_report);
  md_trade_instruction* order = rep ? order_of(as_obj(self)) : nullptr;
  if (!order) return nullptr;
  Ref tid = Ref::steal(get_long_id(&rep->trade_id));
  if (!tid) return nullptr;
  md_instruction_add_fill(order, rep);
  double filled, volume;
  if (!volume_attr(self, "filled_volume", order->filled_volume, &filled) ||
      !volume_attr(self, "volume", order->volume, &volume))
    return nullptr;
  if (filled == volume) {
    if (!change_state(self, STATE_FILLED, rep->header.timestamp)) return nullptr;
  } else if (filled > 0) {
    if (!change_state(self, STATE_PARTFILLED, NAN)) return nullptr;
  }
  if (store_trade(self, tid.get(), trade_report) < 0) return nullptr;
  return self_ref(self);
}

PyObject* cancel_order(TradeInstructionObject* self, double timestamp, int skip_dispatch) {
  if (!skip_dispatch) {
    Ref r;
    if (int found = run_override_ts(self, m_cancel_order, timestamp, &r)) return found < 0 ? nullptr : r.release();
  }
  // With the default NaN timestamp, set_order_state reads the clock whenever the CANCELING state
  // keeps a time; canceled below does the same for CANCELED.
  if (!order_of(as_obj(self)) || !change_state(self, STATE_CANCELING, timestamp)) return nullptr;
  return self_ref(self);
}

PyObject* canceled(TradeInstructionObject* self, double timestamp, int skip_dispatch) {
  if (!skip_dispatch) {
    Ref r;
    if (int found = run_override_ts(self, m_canceled, timestamp, &r)) return found < 0 ? nullptr : r.release();
  }
  if (!order_of(as_obj(self)) || !change_state(self, STATE_CANCELED, timestamp)) return nullptr;
  return self_ref(self);
}

// ---- Python methods -----------------------------------------------------------------------------
PyObject* py_reset(PyObject* self, PyObject*) { return reset(as_ti(self), 1); }

PyObject* py_reset_order_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"order_id", nullptr};
  pyrt::Params<1> value;
  if (pyrt::parse_fastcall({"reset_order_id", names, 1, 0}, args, nargs, kwnames, value) < 0) return nullptr;
  // value[0] is null when order_id was omitted, and reset_order_id treats null as "make a fresh
  // id".
  return reset_order_id(as_ti(self), value[0], 1);
}

// An optional timestamp parameter: NaN when omitted.
bool optional_ts(PyObject* value, double* out) {
  *out = NAN;
  // An omitted timestamp stays NaN, the value that makes set_order_state read the clock.
  return !value || pyrt::to_double(value, out);
}

PyObject* py_set_order_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"order_state", "timestamp", nullptr};
  pyrt::Params<2> v;
  // Two parameters, of which only order_state is required.
  if (pyrt::parse_fastcall({"set_order_state", names, 2, 1}, args, nargs, kwnames, v) < 0) return nullptr;
  int32_t state;
  double ts;
  if (!pyrt::to_int(v[0], &state, "md_order_state") || !optional_ts(v[1], &ts)) return nullptr;
  return set_order_state(as_ti(self), state, ts, 1);
}

PyObject* py_fill(PyObject* self, PyObject* report) { return fill(as_ti(self), report, 1); }
PyObject* py_add_trade(PyObject* self, PyObject* report) { return add_trade(as_ti(self), report, 1); }

PyObject* parse_ts(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, double* ts) {
  static const char* const names[] = {"timestamp", nullptr};
  pyrt::Params<1> value;
  if (pyrt::parse_fastcall({func, names, 1, 0}, args, nargs, kwnames, value) < 0) return nullptr;
  // Py_None is only a borrowed success signal here and is never returned to Python.
  return optional_ts(value[0], ts) ? Py_None : nullptr;
}

PyObject* py_cancel_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  double ts;
  return parse_ts("cancel_order", args, nargs, kwnames, &ts) ? cancel_order(as_ti(self), ts, 1) : nullptr;
}

PyObject* py_canceled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  double ts;
  return parse_ts("canceled", args, nargs, kwnames, &ts) ? canceled(as_ti(self), ts, 1) : nullptr;
}

PyObject* py_to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return to_json(self, args, nargs, kwnames, c_to_json);
}

PyObject* py_from_json(PyObject*, PyObject* json_data) { return from_json(json_data, c_from_json); }

using pyrt::fastcall;

PyMethodDef ti_py_methods[] = {
    {"reset", py_reset, METH_NOARGS, "TradeInstruction.reset(self) -> TradeInstruction"},
    {"reset_order_id", fastcall(py_reset_order_id), METH_FASTCALL | METH_KEYWORDS,
     "TradeInstruction.reset_order_id(self, order_id=NO_DEFAULT) -> TradeInstruction"},
    {"set_order_state", fastcall(py_set_order_state), METH_FASTCALL | METH_KEYWORDS,
     "TradeInstruction.set_order_state(self, md_order_state order_state, double timestamp=NAN) -> TradeInstruction"},
    {"fill", py_fill, METH_O, "TradeInstruction.fill(self, TradeReport trade_report) -> TradeInstruction"},
    {"add_trade", py_add_trade, METH_O,
     "TradeInstruction.add_trade(self, TradeReport trade_report) -> TradeInstruction"},
    {"cancel_order", fastcall(py_cancel_order), METH_FASTCALL | METH_KEYWORDS,
     "TradeInstruction.cancel_order(self, double timestamp=NAN) -> TradeInstruction"},
    {"canceled", fastcall(py_canceled), METH_FASTCALL | METH_KEYWORDS,
     "TradeInstruction.canceled(self, double timestamp=NAN) -> TradeInstruction"},
    {"to_json", fastcall(py_to_json), METH_FASTCALL | METH_KEYWORDS,
     "TradeInstruction.to_json(self, str fmt='str', **kwargs)"},
    {"from_json", py_from_json, METH_O | METH_CLASS, "TradeInstruction.from_json(cls, json_data)"},
    {nullptr, nullptr, 0, nullptr}};

// ---- properties ---------------------------------------------------------------------------------
template <bool (*Test)(int32_t)>
PyObject* get_state_test(PyObject* self, void*) {
  // Instantiated once per native state test for is_working, is_placed and is_done below.
  md_trade_instruction* o = order_of(self);
  return o ? PyBool_FromLong(Test(o->order_state)) : nullptr;
}

PyObject* get_side_sign(PyObject* self, void*) {
  md_trade_instruction* o = order_of(self);
  return o ? PyLong_FromLong(md_side_sign(o->side)) : nullptr;
}

PyObject* get_working_volume(PyObject* self, void*) {
  md_trade_instruction* o = order_of(self);
  // Example: volume 10 and filled_volume 4 give 6.0.
  return o ? PyFloat_FromDouble(o->volume - o->filled_volume) : nullptr;
}

PyObject* get_average_price(PyObject* self, void*) {
  md_trade_instruction* o = order_of(self);
  return o ? PyFloat_FromDouble(md_instruction_average_price(o)) : nullptr;
}

PyObject* get_start_time(PyObject* self, void*) {
  md_trade_instruction* o = order_of(self);
  return o ? record_kit::profile_datetime(o->header.timestamp) : nullptr;
}

// placed_time, canceled_time, finished_time: None while the time stamp is 0.
PyObject* get_stamp_time(PyObject* self, void* offset) {
  // `offset` is the closure record_kit::at stored in the table below, so one getter serves all
  // three time stamps; 0.0 means the event never happened.
  md_trade_instruction* o = order_of(self);
  if (!o) return nullptr;
  double ts = *reinterpret_cast<double*>(reinterpret_cast<char*>(o) + reinterpret_cast<uintptr_t>(offset));
  if (ts == 0.0) Py_RETURN_NONE;
  return record_kit::profile_datetime(ts);
}

PyObject* get_trades(PyObject* self, void*) {
  PyObject* trades = as_ti(self)->trades;
  // A null `trades` is reported as None.
  return Py_NewRef(trades ? trades : Py_None);
}

PyGetSetDef ti_own[] = {
    {"is_working", get_state_test<md_order_state_is_working>, nullptr,
     "whether the order is working: sent, placed, part-filled or canceling", nullptr},
    {"is_placed", get_state_test<md_order_state_is_placed>, nullptr,
     "whether the order is at the exchange: placed, part-filled or canceling", nullptr},
    {"is_done", get_state_test<md_order_state_is_done>, nullptr,
     "whether the order is over: rejected, invalid, filled or canceled", nullptr},
    {"side_sign", get_side_sign, nullptr, "direction of the side: +1 buying, -1 selling, 0 none", nullptr},
    {"working_volume", get_working_volume, nullptr, "volume not filled yet: volume - filled_volume", nullptr},
    {"average_price", get_average_price, nullptr,
     "average fill price: filled_notional / filled_volume / multiplier; nan before a fill", nullptr},
    {"start_time", get_start_time, nullptr, "timestamp as a datetime in the active profile's zone", nullptr},
    {"placed_time", get_stamp_time, nullptr, "placed_ts as a datetime in the active profile's zone; None for never",
     record_kit::at(offsetof(md_trade_instruction, placed_ts))},
    {"canceled_time", get_stamp_time, nullptr, "canceled_ts as a datetime in the active profile's zone; None for never",
     record_kit::at(offsetof(md_trade_instruction, canceled_ts))},
    {"finished_time", get_stamp_time, nullptr, "finished_ts as a datetime in the active profile's zone; None for never",
     record_kit::at(offsetof(md_trade_instruction, finished_ts))},
    {"trades", get_trades, nullptr, "the trade reports received for the order, by trade id", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- representation and equality ----------------------------------------------------------------
PyObject* ti_text(PyObject* self, md_trade_instruction* o) {
  // A limit is shown only when one is set and the order is not a market order.
  const bool has_limit = !std::isnan(o->limit_price) && o->order_type != ORDER_MARKET;
  record_kit::TextBuilder text;
  text.str("<")
      .class_name(self)
      .str(" id=")
      .attr(self, "order_id")
      .str(">(")
      .attr(self, "ticker")
      .obj(PyUnicode_FromFormat(" %s %s ", md_order_type_name(o->order_type), md_side_name(o->side)))
      .attr(self, "volume");
  if (has_limit) text.str(" limit ").attr(self, "limit_price", ".2f");
  text.str("; filled ").attr(self, "filled_volume", ".2f").str(" @ ").attr(self, "average_price", ".2f").str(" now ");
  // The state is read through the order_state attribute and its state_name, so subclass attributes
  // show in the text; the lookup is skipped once the text has already failed.
  if (text.ok()) {
    Ref state = Ref::steal(PyObject_GetAttrString(self, "order_state"));
    text.obj(state ? PyObject_GetAttrString(state.get(), "state_name") : nullptr);
  }
  return text.str(")").finish();
}

PyObject* ti_richcompare(PyObject* self, PyObject* other, int op) {
  // Unlike reports, instructions compare without a trade id.
  return order_equality(self, other, op, &TradeInstructionType, "TradeInstruction", false);
}

}  // namespace

// `base` is left empty here and filled from the market-data table in ready_trade_instruction.
TradeInstructionMethods instruction_methods{{},   c_to_json, c_from_json,  reset,   reset_order_id, set_order_state,
                                            fill, add_trade, cancel_order, canceled};

// Py_TPFLAGS_BASETYPE allows the Python subclasses the dispatching relies on, and GC support
// covers the `trades` reference. Construction is wired through the record kit for both the
// vectorcall and the __init__ paths.
PyTypeObject TradeInstructionType = [] {
  PyTypeObject t =
      pyrt::static_type("varnel.base.c_quotecore.c_orderkit.TradeInstruction", sizeof(TradeInstructionObject),
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_new = ti_new;
  t.tp_init = record_kit::init<&kInstructionClass>;
  t.tp_vectorcall = record_kit::construct<&kInstructionClass>;
  t.tp_dealloc = ti_dealloc;
  t.tp_traverse = ti_traverse;
  t.tp_clear = ti_clear;
  t.tp_repr = record_kit::repr<md_trade_instruction, ti_text>;
  t.tp_richcompare = ti_richcompare;
  t.tp_methods = ti_py_methods;
  t.tp_doc =
      "TradeInstruction(str ticker, *, double timestamp, md_side side, double volume, md_order_type "
      "order_type=md_order_type.ORDER_GENERIC, double limit_price=NAN, double multiplier=1., order_id=NO_DEFAULT, "
      "**kwargs)";
  return t;
}();

int ready_trade_instruction(PyObject* m) {
  // The base table is copied before the class is readied, so instances never see an empty table.
  instruction_methods.base = *record_kit::md_table;
  return record_kit::ready_record_class(m, &TradeInstructionType, record_kit::MarketDataType, "TradeInstruction",
                                        &instruction_methods, &kInstructionClass, ti_own);
}

}  // namespace orderkit
