// TradeReport: one execution of an order, a record of type 50.
#include <cmath>
#include <iterator>
#include <vector>

#include "internal.h"

namespace orderkit {

using pyrt::Ref;
using record_kit::as_md;

namespace {

md_trade_report* report_of(PyObject* self) { return record_kit::require<md_trade_report>(self); }
PyObject* as_obj(MarketDataObject* self) { return reinterpret_cast<PyObject*>(self); }

// ---- construction -------------------------------------------------------------------------------
PyObject* report_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The new object comes from MarketDataType's allocator, and its vtab is then pointed at this
  // file's method table so native calls reach the report versions. If allocation fails, null is
  // returned and no vtab is set.
  PyObject* o = record_kit::MarketDataType->tp_new(type, args, kwargs);
  if (o) as_md(o)->vtab = &report_methods.base;
  return o;
}

// An omitted order id (null) is stored as None. convert_trade_id below passes null straight to
// store_long_id instead, so an omitted trade id is handled there rather than being turned into
// None.
bool convert_order_id(PyObject* value, void* at) {
  return store_long_id(static_cast<long_md_id*>(at), value ? value : Py_None);
}
bool convert_trade_id(PyObject* value, void* at) { return store_long_id(static_cast<long_md_id*>(at), value); }

// Runs on the staged record and rejects only a negative volume, returning -1 with a ValueError
// set. A zero volume is accepted.
int check_report(md_variant* staged, PyObject* const*) {
  if (reinterpret_cast<md_trade_report*>(staged)->volume < 0) {  // a NaN volume passes
    PyErr_SetString(PyExc_ValueError, "Volume must be non-negative.");
    return -1;
  }
  return 0;
}

// A report made without a notional has (price * volume) * multiplier.
int complete_report(md_variant* fresh, PyObject* const*) {
  // The notional field falls back to NaN, so NaN means it was not given. An explicit NaN is
  // replaced as well, because it cannot be told apart from the fallback. For example, price 10,
  // volume 5 and multiplier 100 give a notional of 5000.
  auto* r = reinterpret_cast<md_trade_report*>(fresh);
  if (std::isnan(r->notional)) r->notional = md_report_notional(r->price, r->volume, r->multiplier);
  return 0;
}

using record_kit::Field;
using record_kit::Kind;

// Price, volume and side are required. Notional falls back to NaN, which complete_report later
// fills in, and multiplier falls back to 1.0. Side is validated against side_members, and the two
// id fields go through the custom convert and read hooks.
const Field kFields[] = {
    {.name = "price",
     .doc = "execution price",
     .kind = Kind::Double,
     .offset = offsetof(md_trade_report, price),
     .required = true},
    {.name = "volume",
     .doc = "executed volume; the direction is in side",
     .kind = Kind::Double,
     .offset = offsetof(md_trade_report, volume),
     .required = true},
    {.name = "side",
     .doc = "side of the execution, a TransactionSide",
     .kind = Kind::Int32,
     .offset = offsetof(md_trade_report, side),
     .required = true,
     .int_name = "md_side",
     .members = &side_members},
    {.name = "notional",
     .doc = "executed value; price * volume * multiplier when not given",
     .kind = Kind::Double,
     .offset = offsetof(md_trade_report, notional),
     .fallback = NAN},
    {.name = "multiplier",
     .doc = "contract multiplier",
     .kind = Kind::Double,
     .offset = offsetof(md_trade_report, multiplier),
     .fallback = 1.0},
    {.name = "fee",
     .doc = "fee charged for the execution",
     .kind = Kind::Double,
     .offset = offsetof(md_trade_report, fee)},
    {.name = "order_id",
     .doc = "identifier of the order the execution belongs to",
     .kind = Kind::Custom,
     .offset = offsetof(md_trade_report, order_id),
     .convert = convert_order_id,
     .read = read_long_id},
    {.name = "trade_id",
     .doc = "identifier of the execution",
     .kind = Kind::Custom,
     .offset = offsetof(md_trade_report, trade_id),
     .convert = convert_trade_id,
     .read = read_long_id},
};
// side_int reads the same offset as side but has no members table, so it exposes the raw integer
// code. to_json and to_trade read it for that reason.
const Field kViews[] = {{.name = "side_int",
                         .doc = "side as its integer code",
                         .kind = Kind::Int32,
                         .offset = offsetof(md_trade_report, side)}};

}  // namespace

// Both tp_init and tp_vectorcall are instantiated from this class. Every construction path
// therefore shares one field table and runs check_report and complete_report.
const record_kit::RecordClass kReportClass{.func = "__init__",
                                           .dtype = DTYPE_REPORT,
                                           .fields = kFields,
                                           .n_fields = std::size(kFields),
                                           .type = &TradeReportType,
                                           .ticker_first = false,
                                           .check = check_report,
                                           .complete = complete_report,
                                           .views = kViews,
                                           .n_views = std::size(kViews)};

namespace {

// ---- native table -------------------------------------------------------------------------------
PyObject* c_to_json(MarketDataObject* self) {
  // keys and attrs are parallel, null-terminated arrays. Each output key takes its value from the
  // attribute at the same index, so the JSON "side" entry holds the integer from side_int rather
  // than the side object.
  static const char* const keys[] = {"ticker",     "timestamp", "price",    "volume",   "side", "notional",
                                     "multiplier", "fee",       "order_id", "trade_id", nullptr};
  static const char* const attrs[] = {"ticker",     "timestamp", "price",    "volume",   "side_int", "notional",
                                      "multiplier", "fee",       "order_id", "trade_id", nullptr};
  return attributes_dict(as_obj(self), keys, attrs);
}

PyObject* c_from_json(PyObject* d) {
  // These are the values used when the JSON lacks the matching key. A missing notional becomes 0.0
  // here rather than NaN. The Refs keep both floats alive until construct_from_json returns.
  Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
  Ref one = Ref::steal(PyFloat_FromDouble(1.0));
  if (!zero || !one) return nullptr;
  return construct_from_json(reinterpret_cast<PyObject*>(&TradeReportType), d,
                             {{"ticker", nullptr},
                              {"timestamp", nullptr},
                              {"price", nullptr},
                              {"volume", nullptr},
                              {"side", nullptr},
                              {"notional", zero.get()},
                              {"multiplier", one.get()},
                              {"fee", zero.get()},
                              {"order_id", Py_None},
                              {"trade_id", Py_None}});
}

// These are declared ahead of their definitions because the Overridable objects below need their
// addresses.
PyObject* py_reset_order_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_reset_trade_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_to_trade(PyObject* self, PyObject*);

// Each Overridable pairs a Python-visible method name with its native function. The native entry
// points use it to detect a subclass override.
pyrt::Overridable m_reset_order_id{"reset_order_id", &TradeReportType, py_reset_order_id};
pyrt::Overridable m_reset_trade_id{"reset_trade_id", &TradeReportType, py_reset_trade_id};
pyrt::Overridable m_to_trade{"to_trade", &TradeReportType, py_to_trade};

// reset_order_id / reset_trade_id: an omitted value (null) gives a fresh UUID.
PyObject* reset_id(MarketDataObject* self, PyObject* value, int skip_dispatch, pyrt::Overridable& method,
                   size_t offset) {
  // When dispatch is allowed, method.call looks for an override. A positive result returns the
  // override's value in r, a negative one means an error, and zero falls through to the native
  // code. A null value is passed as zero arguments, so the override sees the argument as omitted.
  if (!skip_dispatch) {
    Ref r;
    PyObject* args[] = {value};
    int found =
        method.call(as_obj(self), pyrt::Args(args, value ? 1 : 0), own_class(&TradeReportType, "TradeReport"), &r);
    if (found) return found < 0 ? nullptr : r.release();
  }
  // The type is checked before conversion. The value is converted into a local id first, so a
  // failed conversion leaves the stored id unchanged.
  if (!report_of(as_obj(self))) return nullptr;
  long_md_id id;
  if (!convert_long_id(&id, value)) return nullptr;
  md_trade_report* r = report_of(as_obj(self));  // converting may have run Python code
  if (!r) return nullptr;
  // offset selects which of the two id fields is overwritten, which lets one body serve both reset
  // methods. A new reference to self is returned, allowing calls to be chained.
  assign_long_id(reinterpret_cast<long_md_id*>(reinterpret_cast<char*>(r) + offset), id);
  return Py_NewRef(as_obj(self));
}

// Passing skip_dispatch as 0 lets a Python subclass override replace this call.
PyObject* reset_order_id(MarketDataObject* self, PyObject* order_id, int skip_dispatch) {
  return reset_id(self, order_id, skip_dispatch, m_reset_order_id, offsetof(md_trade_report, order_id));
}

PyObject* reset_trade_id(MarketDataObject* self, PyObject* trade_id, int skip_dispatch) {
  return reset_id(self, trade_id, skip_dispatch, m_reset_trade_id, offsetof(md_trade_report, trade_id));
}

PyObject* to_trade(MarketDataObject* self, int skip_dispatch) {
  // The override lookup works as in reset_id, but with no arguments and TransactionData as the
  // expected result class.
  if (!skip_dispatch) {
    Ref r;
    int found = m_to_trade.call(as_obj(self), {}, own_class(TransactionDataType, "TransactionData"), &r);
    if (found) return found < 0 ? nullptr : r.release();
  }
  if (!report_of(as_obj(self))) return nullptr;
  PyObject* o = as_obj(self);
  // Each attribute is fetched only if the previous fetch succeeded, so the chain stops at the
  // first failure and every later value stays null.
  PyObject* ticker = PyObject_GetAttrString(o, "ticker");
  PyObject* timestamp = ticker ? PyObject_GetAttrString(o, "timestamp") : nullptr;
  PyObject* price = timestamp ? PyObject_GetAttrString(o, "price") : nullptr;
  PyObject* volume = price ? PyObject_GetAttrString(o, "volume") : nullptr;
  PyObject* notional = volume ? PyObject_GetAttrString(o, "notional") : nullptr;
  PyObject* side = notional ? PyObject_GetAttrString(o, "side_int") : nullptr;
  PyObject* trade_id = side ? PyObject_GetAttrString(o, "trade_id") : nullptr;
  PyObject* multiplier = trade_id ? PyObject_GetAttrString(o, "multiplier") : nullptr;
  // trade_id is passed as transaction_id and the integer side code as side. The fee and order_id
  // are not carried over.
  return call_with_keywords(reinterpret_cast<PyObject*>(TransactionDataType), {{"ticker", ticker},
                                                                               {"timestamp", timestamp},
                                                                               {"price", price},
                                                                               {"volume", volume},
                                                                               {"notional", notional},
                                                                               {"side", side},
                                                                               {"transaction_id", trade_id},
                                                                               {"multiplier", multiplier}});
}

// ---- Python methods -----------------------------------------------------------------------------
PyObject* py_reset_order_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"order_id", nullptr};
  // A null value with no error set means the argument was omitted. That null goes through to
  // reset_order_id, which passes 1 for skip_dispatch because the call already came from the Python
  // method.
  Ref value = pyrt::parse_one({"reset_order_id", names, 1, 0}, args, nargs, kwnames);
  return value || !PyErr_Occurred() ? reset_order_id(as_md(self), value.get(), 1) : nullptr;
}

PyObject* py_reset_trade_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"trade_id", nullptr};
  // A null value with no error set means trade_id was omitted and is forwarded as null.
  Ref value = pyrt::parse_one({"reset_trade_id", names, 1, 0}, args, nargs, kwnames);
  return value || !PyErr_Occurred() ? reset_trade_id(as_md(self), value.get(), 1) : nullptr;
}

// skip_dispatch is 1 here, so to_trade does not look for an override again.
PyObject* py_to_trade(PyObject* self, PyObject*) { return to_trade(as_md(self), 1); }

// The shared to_json handles format and keyword arguments and uses c_to_json to build the
// dictionary.
PyObject* py_to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return to_json(self, args, nargs, kwnames, c_to_json);
}

// The shared from_json handles the input and uses c_from_json to build the record.
PyObject* py_from_json(PyObject*, PyObject* json_data) { return from_json(json_data, c_from_json); }

PyMethodDef report_py_methods[] = {
    {"to_json", pyrt::fastcall(py_to_json), METH_FASTCALL | METH_KEYWORDS,
     "TradeReport.to_json(self, str fmt='str', **kwargs)"},
    {"from_json", py_from_json, METH_O | METH_CLASS, "TradeReport.from_json(cls, json_data)"},
    {"reset_order_id", pyrt::fastcall(py_reset_order_id), METH_FASTCALL | METH_KEYWORDS,
     "TradeReport.reset_order_id(self, order_id=NO_DEFAULT) -> TradeReport"},
    {"reset_trade_id", pyrt::fastcall(py_reset_trade_id), METH_FASTCALL | METH_KEYWORDS,
     "TradeReport.reset_trade_id(self, trade_id=NO_DEFAULT) -> TradeReport"},
    {"to_trade", py_to_trade, METH_NOARGS, "TradeReport.to_trade(self) -> TransactionData"},
    {nullptr, nullptr, 0, nullptr}};

// ---- properties ---------------------------------------------------------------------------------

PyObject* get_side_sign(PyObject* self, void*) {
  md_trade_report* r = report_of(self);
  // A null r means report_of has already raised, so null is returned without setting another
  // error.
  return r ? PyLong_FromLong(md_side_sign(r->side)) : nullptr;
}

PyObject* get_volume_flow(PyObject* self, void*) {
  md_trade_report* r = report_of(self);
  // The sign from side is applied to the unsigned volume. A side with sign -1 and volume 200 gives
  // -200.0, and a side with sign 0 gives 0.0.
  return r ? PyFloat_FromDouble(md_side_sign(r->side) * r->volume) : nullptr;
}

PyObject* get_notional_flow(PyObject* self, void*) {
  md_trade_report* r = report_of(self);
  // notional has already been filled by complete_report when it was not given, so this gives sign
  // * price * volume * multiplier in that case.
  return r ? PyFloat_FromDouble(md_side_sign(r->side) * r->notional) : nullptr;
}

PyObject* get_trade_time(PyObject* self, void*) {
  md_trade_report* r = report_of(self);
  // The conversion uses the record header's timestamp.
  return r ? record_kit::profile_datetime(r->header.timestamp) : nullptr;
}

PyGetSetDef report_own[] = {
    {"side_sign", get_side_sign, nullptr, "direction of the side: +1 buying, -1 selling, 0 none", nullptr},
    {"volume_flow", get_volume_flow, nullptr, "signed volume: side_sign * volume", nullptr},
    {"notional_flow", get_notional_flow, nullptr, "signed value: side_sign * notional", nullptr},
    {"trade_time", get_trade_time, nullptr, "timestamp as a datetime in the active profile's zone", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- representation and equality ----------------------------------------------------------------
PyObject* report_text(PyObject* self, md_trade_report* r) {
  // The text is built in order: class name, trade id, market_time formatted to the second, ticker,
  // side name, volume and price.
  return record_kit::TextBuilder()
      .str("<")
      .class_name(self)
      .str(" id=")
      .attr(self, "trade_id")
      .str(">([")
      .strftime(self, "market_time", "%Y-%m-%d %H:%M:%S")
      .str("] ")
      .attr(self, "ticker")
      .obj(PyUnicode_FromFormat(" %s ", md_side_name(r->side)))
      .attr(self, "volume")
      .str(" at ")
      .attr(self, "price")
      .str(")")
      .finish();
}

PyObject* report_richcompare(PyObject* self, PyObject* other, int op) {
  // Comparison is delegated to order_equality together with this type and its name.
  return order_equality(self, other, op, &TradeReportType, "TradeReport", true);
}

}  // namespace

// base starts empty and is filled by ready_trade_report. Because report_new installs
// &report_methods.base as the vtab, that copy must happen before any report is created. The
// remaining entries must follow the TradeReportMethods field order.
TradeReportMethods report_methods{{}, c_to_json, c_from_json, reset_order_id, reset_trade_id, to_trade};

// The lambda builds the type once during static initialization. Py_TPFLAGS_BASETYPE allows
// subclassing, which is what the Overridable dispatch in the methods above is for.
PyTypeObject TradeReportType = [] {
  PyTypeObject t = pyrt::static_type("varnel.base.c_quotecore.c_orderkit.TradeReport", sizeof(TradeReportObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  t.tp_new = report_new;
  t.tp_init = record_kit::init<&kReportClass>;
  t.tp_vectorcall = record_kit::construct<&kReportClass>;
  t.tp_repr = record_kit::repr<md_trade_report, report_text>;
  t.tp_richcompare = report_richcompare;
  t.tp_methods = report_py_methods;
  t.tp_doc =
      "TradeReport(str ticker, *, double timestamp, double price, double volume, md_side side, double "
      "notional=NAN, double multiplier=1., double fee=0., order_id=None, trade_id=NO_DEFAULT, **kwargs)";
  return t;
}();

int ready_trade_report(PyObject* m) {
  // The table starts with MarketData's five slots, copied as imported.
  report_methods.base = *record_kit::md_table;
  // The type is registered on module m with MarketDataType as its base, together with its method
  // table, record class and own properties. The status from ready_record_class is returned.
  return record_kit::ready_record_class(m, &TradeReportType, record_kit::MarketDataType, "TradeReport", &report_methods,
                                        &kReportClass, report_own);
}

}  // namespace orderkit
