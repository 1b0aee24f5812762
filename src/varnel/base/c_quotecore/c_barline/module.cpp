// varnel.base.c_quotecore.c_barline: price bars. BarData is an intraday bar whose record
// timestamp is its end in Unix seconds and whose span counts seconds; DailyBar, derived from it,
// stores its market date as the number YYYYMMDD and counts its span in days. Both use record type
// 40; the registered constructor tells them apart by the timestamp.
#include "record_kit.h"

#include <datetime.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <vector>

#include "base/c_quotecore/record_rules/bar_rules.h"

namespace barline {
namespace {

using pyrt::Ref;
using record_kit::as_md;

// Handed to bind_common_entries during module execution, which fills it with the shared record-kit
// entries.
record_kit::RegistryAddresses registry;

// Filled in by ready_classes. bar_from_header picks between these two type objects, so both must
// be readied before any record is turned into an object.
PyTypeObject BarDataType;
PyTypeObject DailyBarType;

// A null result means the object holds no usable bar. Every caller then returns null or -1,
// treating it as an error already raised.
md_bar_data* bar_of(PyObject* self) { return record_kit::require<md_bar_data>(self); }

// ---- payload fields: one table for the constructor, the properties and item access -----------
using record_kit::Field;
using record_kit::Kind;

// Builds one field-table entry. A field defaults to a double that the constructor may leave out;
// the four prices pass required = true.
Field value(const char* name, const char* doc, size_t offset, Kind kind = Kind::Double, bool required = false) {
  return {.name = name, .doc = doc, .kind = kind, .offset = offset, .required = required};
}

// Both tables start from this one list, so the seven value fields sit at the same positions in
// each. find_field and daily_init's loop index them by position.
#define BAR_VALUE_FIELDS                                                                          \
  value("high_price", "highest price", offsetof(md_bar_data, high_price), Kind::Double, true),    \
      value("low_price", "lowest price", offsetof(md_bar_data, low_price), Kind::Double, true),   \
      value("open_price", "first price", offsetof(md_bar_data, open_price), Kind::Double, true),  \
      value("close_price", "last price", offsetof(md_bar_data, close_price), Kind::Double, true), \
      value("volume", "traded volume", offsetof(md_bar_data, volume)),                            \
      value("notional", "traded value", offsetof(md_bar_data, notional)),                         \
      value("trade_count", "number of trades", offsetof(md_bar_data, trade_count), Kind::UInt64)
// Must equal the number of entries in BAR_VALUE_FIELDS. Item access and daily_init read exactly
// this many leading entries, so the Param entries after them stay out of reach of bar["..."].
constexpr size_t kValueFields = 7;  // the fields item access reaches
// The two Param entries are keywords that are not stored as fields. check_bar reads them as the
// last two parsed values.
const Field kBarFields[] = {
    BAR_VALUE_FIELDS, {.name = "start_timestamp", .kind = Kind::Param}, {.name = "bar_span", .kind = Kind::Param}};
// Only bar_span is a Param here. market_date comes in through kDailyClass's time_keyword instead.
const Field kDailyFields[] = {BAR_VALUE_FIELDS, {.name = "bar_span", .kind = Kind::Param}};
#undef BAR_VALUE_FIELDS

// Searches kBarFields only, and DailyBar objects use the same table. A None key passes check_key,
// finds nothing here and ends as a KeyError.
const Field* find_field(PyObject* key) {
  if (!PyUnicode_Check(key)) return nullptr;
  for (size_t i = 0; i < kValueFields; ++i)
    if (PyUnicode_CompareWithASCIIString(key, kBarFields[i].name) == 0) return &kBarFields[i];
  return nullptr;
}

// ---- datetime helpers ---------------------------------------------------------------------------
PyObject* timedelta(const char* unit, double amount) {
  // Calls timedelta(**{unit: amount}). For example ("seconds", 90.0) gives 0:01:30. When either
  // building step fails, its exception is already set and null goes back.
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(Py_BuildValue("{sd}", unit, amount));
  if (!empty || !kwargs) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(PyDateTimeAPI->DeltaType), empty.get(), kwargs.get());
}

// ---- BarData construction -----------------------------------------------------------------------
// The span in seconds from bar_span (None, a timedelta or anything float() takes) and
// start_timestamp; false with an exception set.
bool span_seconds(PyObject* bar_span, double timestamp, double start_timestamp, double* span) {
  // A start_timestamp of 0.0 counts as not given. Example: timestamp 1000 with start_timestamp 940
  // gives a span of 60.
  if (!bar_span || bar_span == Py_None) {
    if (start_timestamp == 0.0) {
      PyErr_SetString(PyExc_ValueError, "Must assign either start_timestamp or bar_span or both.");
      return false;
    }
    *span = timestamp - start_timestamp;  // a NaN start counts as given
    return true;
  }
  // A timedelta gives its total_seconds(), so timedelta(minutes=5) gives 300.0.
  if (PyDelta_Check(bar_span)) {
    Ref seconds = Ref::steal(PyObject_CallMethod(bar_span, "total_seconds", nullptr));
    return seconds && pyrt::to_double(seconds.get(), span);
  }
  // Once bar_span is given, start_timestamp is ignored.
  return pyrt::to_double(bar_span, span);
}

// The span in seconds, from bar_span and start_timestamp (the last two keywords) and the time.
int check_bar(md_variant* staged, PyObject* const* values) {
  // n is 9, so values[7] is start_timestamp and values[8] is bar_span.
  constexpr size_t n = std::size(kBarFields);
  double start_timestamp = 0.0;
  // A missing start_timestamp stays 0.0, so span_seconds then insists on bar_span.
  if (values[n - 2] && !pyrt::to_double(values[n - 2], &start_timestamp)) return -1;
  // staged is the header of the bar being built, and the cast reaches the bar_span stored with it.
  // The time is read from the already staged header.
  auto* bar = reinterpret_cast<md_bar_data*>(staged);
  return span_seconds(values[n - 1], staged->timestamp, start_timestamp, &bar->bar_span) ? 0 : -1;
}

// BarData's constructor description. After the keywords are parsed and staged, check_bar fills in
// the span.
const record_kit::RecordClass kBarClass{.func = "__init__",
                                        .dtype = DTYPE_BAR,
                                        .fields = kBarFields,
                                        .n_fields = std::size(kBarFields),
                                        .type = &BarDataType,
                                        .check = check_bar};
// DailyBar's keywords (its constructor hands on to BarData's).
const record_kit::RecordClass kDailyClass{.func = "__init__",
                                          .dtype = DTYPE_BAR,
                                          .fields = kDailyFields,
                                          .n_fields = std::size(kDailyFields),
                                          .type = &DailyBarType,
                                          .time_keyword = "market_date"};

// ---- BarData properties -------------------------------------------------------------------------
PyObject* get_start_timestamp(PyObject* self, void*) {
  md_bar_data* bar = bar_of(self);
  // The start is derived, not stored. Example: timestamp 1000 with a 60-second span gives 940.0.
  return bar ? PyFloat_FromDouble(bar->header.timestamp - bar->bar_span) : nullptr;
}

PyObject* get_span_seconds(PyObject* self, void*) {
  md_bar_data* bar = bar_of(self);
  return bar ? PyFloat_FromDouble(bar->bar_span) : nullptr;
}

PyObject* get_bar_span(PyObject* self, void*) {
  md_bar_data* bar = bar_of(self);
  return bar ? timedelta("seconds", bar->bar_span) : nullptr;
}

PyObject* get_vwap(PyObject* self, void*) {
  md_bar_data* bar = bar_of(self);
  // md_bar_vwap computes notional over volume, so a bar with no volume still answers.
  return bar ? PyFloat_FromDouble(md_bar_vwap(bar->notional, bar->volume)) : nullptr;
}

PyObject* get_bar_type(PyObject* self, void*) {
  md_bar_data* bar = bar_of(self);
  // The name depends on the span alone, not on the prices.
  return bar ? PyUnicode_FromString(md_bar_type_name(bar->bar_span)) : nullptr;
}

PyObject* get_bar_end_time(PyObject* self, void*) {
  md_bar_data* bar = bar_of(self);
  // The end is the record timestamp itself, turned into a datetime in the active profile's zone.
  return bar ? record_kit::profile_datetime(bar->header.timestamp) : nullptr;
}

PyObject* get_bar_start_time(PyObject* self, void*) {
  md_bar_data* bar = bar_of(self);
  return bar ? record_kit::profile_datetime(bar->header.timestamp - bar->bar_span) : nullptr;
}

// ---- item access ---------------------------------------------------------------------------------
bool check_key(PyObject* key) {
  // Only None and str pass. Any other key raises from check_instance before the bar is looked at.
  return key == Py_None || record_kit::check_instance(key, &PyUnicode_Type, "key", "str", false);
}

PyObject* bar_getitem(PyObject* self, PyObject* key) {
  if (!check_key(key)) return nullptr;
  md_bar_data* bar = bar_of(self);
  if (!bar) return nullptr;
  // Only the seven value fields are reachable: bar["close_price"] works, while bar["ticker"] or
  // bar["bar_span"] raise KeyError.
  if (const Field* f = find_field(key)) return record_kit::read_field(&bar->header, *f);
  Ref text = Ref::steal(PyUnicode_FromFormat("Can not get %S value.", key));
  if (text) PyErr_SetObject(PyExc_KeyError, text.get());
  return nullptr;
}

int bar_setitem(PyObject* self, PyObject* key, PyObject* value) {
  // A null value means deletion (del bar[key]), which is refused for every key.
  if (!value) {
    PyErr_Format(PyExc_NotImplementedError, "Subscript %.10s not supported by %.200s", "deletion",
                 Py_TYPE(self)->tp_name);
    return -1;
  }
  if (!check_key(key)) return -1;
  md_bar_data* bar = bar_of(self);
  if (!bar) return -1;
  // write_field converts the value to the field's kind and stores it in the record.
  if (const Field* f = find_field(key)) return record_kit::write_field(&bar->header, *f, value) ? 0 : -1;
  // The message shows format(value, ""). If any step of building it fails, that step's exception
  // is left set instead of the KeyError.
  Ref empty = Ref::steal(PyUnicode_FromString(""));
  Ref shown = empty ? Ref::steal(PyObject_Format(value, empty.get())) : Ref();
  Ref text = shown ? Ref::steal(PyUnicode_FromFormat("Can not set %S to the value %U.", key, shown.get())) : Ref();
  if (text) PyErr_SetObject(PyExc_KeyError, text.get());
  return -1;
}

// Mapping slots: no length, only get and set item.
PyMappingMethods bar_mapping = {nullptr, bar_getitem, bar_setitem};

// ---- representations ----------------------------------------------------------------------------
// "<Name>([when] TICKER<span part>, open=.., high=.., low=.., close=.., volume=..)": `when` is the
// attribute `when_attr` formatted with `when_fmt`; `span_part` is stolen.
PyObject* bar_text(PyObject* self, const char* when_attr, const char* when_fmt, PyObject* span_part) {
  // The pieces are appended in order; span_part sits between the ticker and the prices.
  return record_kit::TextBuilder()
      .str("<")
      .class_name(self)
      .str(">([")
      .strftime(self, when_attr, when_fmt)
      .str("] ")
      .attr(self, "ticker")
      .obj(span_part)
      .str(", open=")
      .attr(self, "open_price")
      .str(", high=")
      .attr(self, "high_price")
      .str(", low=")
      .attr(self, "low_price")
      .str(", close=")
      .attr(self, "close_price")
      .str(", volume=")
      .attr(self, "volume")
      .str(")")
      .finish();
}

PyObject* intraday_text(PyObject* self, md_bar_data*) {
  // Intraday bars show no span part, only the market time to the second.
  return bar_text(self, "market_time", "%Y-%m-%d %H:%M:%S", PyUnicode_FromString(""));
}

PyObject* daily_text(PyObject* self, md_bar_data* bar) {
  // The span shows as whole days; a span with no such value (NaN, infinite, negative) shows as the
  // float it is instead of a wrapped-around integer.
  uint64_t days = 0;
  PyObject* span_part;
  // A one-day bar shows no span part; a five-day bar shows ", span=5d".
  if (md_daily_bar_days(bar->bar_span, &days))
    span_part = days == 1 ? PyUnicode_FromString("")
                          : PyUnicode_FromFormat(", span=%llud", static_cast<unsigned long long>(days));
  else {
    Ref span = Ref::steal(PyFloat_FromDouble(bar->bar_span));
    span_part = span ? PyUnicode_FromFormat(", span=%Rd", span.get()) : nullptr;
  }
  return bar_text(self, "market_date", "%Y-%m-%d", span_part);
}

// ---- DailyBar construction ----------------------------------------------------------------------
int daily_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  record_kit::CallArguments call;
  PyObject* v[record_kit::kMaxKeywords];
  Ref extras;
  // Keyword values start after the positional ones. The parse leaves v[0] as ticker, v[1] as
  // market_date, v[2..8] as the value fields and v[9] as bar_span. Keywords it does not know go
  // into extras.
  if (call.load(args, kwargs) < 0 || record_kit::parse_record_keywords(kDailyClass, call.values.data() + call.nargs,
                                                                       call.nargs, call.kwnames.get(), v, &extras) < 0)
    return -1;
  if (!record_kit::ticker_text(v[0])) return -1;
  if (!record_kit::check_instance(v[1], PyDateTimeAPI->DateType, "market_date", "datetime.date", false)) return -1;
  // The values are converted here, so that their errors name this constructor's arguments, and
  // handed on converted.
  md_bar_data staged{};
  // Converted into a scratch record only, so that errors name DailyBar's arguments. The values
  // reach the object through the forwarded call below.
  for (size_t i = 0; i < kValueFields; ++i)
    if (!record_kit::write_field(&staged.header, kDailyFields[i], v[2 + i])) return -1;
  // The span defaults to one day and must be an integer, so 1.5 fails here.
  int32_t span = 1;
  if (v[9] && !pyrt::to_int(v[9], &span)) return -1;
  // The date becomes the stored timestamp. md_bar_is_daily later tells daily bars apart by this
  // same timestamp.
  double timestamp =
      md_daily_bar_timestamp(PyDateTime_GET_YEAR(v[1]), PyDateTime_GET_MONTH(v[1]), PyDateTime_GET_DAY(v[1]));

  // The keywords for the next constructor: the timestamp replaces market_date, and bar_span goes
  // on as a plain integer. The next constructor's span check stores it unchanged, so the record
  // keeps the span in days.
  Ref forwarded = Ref::steal(
      Py_BuildValue("{sOsdsdsdsdsdsdsdsKsi}", "ticker", v[0], "timestamp", timestamp, "high_price", staged.high_price,
                    "low_price", staged.low_price, "open_price", staged.open_price, "close_price", staged.close_price,
                    "volume", staged.volume, "notional", staged.notional, "trade_count",
                    static_cast<unsigned long long>(staged.trade_count), "bar_span", static_cast<int>(span)));
  if (!forwarded) return -1;
  // Unknown keywords pass on to the next constructor. One that repeats a forwarded name raises the
  // duplicate-keyword error for __init__.
  if (extras) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(extras.get(), &pos, &key, &value)) {
      int present = PyDict_Contains(forwarded.get(), key);
      if (present < 0) return -1;
      if (present) {
        pyrt::raise_double_keyword("__init__", key);
        return -1;
      }
      if (PyDict_SetItem(forwarded.get(), key, value) < 0) return -1;
    }
  }
  // The next constructor in the class chain after DailyBar (BarData's for a plain DailyBar).
  Ref super = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                      reinterpret_cast<PyObject*>(&DailyBarType), self, nullptr));
  Ref init = super ? Ref::steal(PyObject_GetAttrString(super.get(), "__init__")) : Ref();
  Ref empty = init ? Ref::steal(PyTuple_New(0)) : Ref();
  Ref r = empty ? Ref::steal(PyObject_Call(init.get(), empty.get(), forwarded.get())) : Ref();
  return r ? 0 : -1;
}

// ---- DailyBar properties ------------------------------------------------------------------------
PyObject* get_market_date(PyObject* self, void*) {
  // Read through the attribute, not the record, so a subclass's timestamp is honoured.
  Ref ts = Ref::steal(PyObject_GetAttrString(self, "timestamp"));
  // Python's integer conversion: a NaN or infinite timestamp raises instead of wrapping.
  Ref whole = ts ? Ref::steal(PyNumber_Long(ts.get())) : Ref();
  uint64_t n;
  // The integer must fit an unsigned 64-bit value, so a negative timestamp fails here.
  if (!whole || !pyrt::to_uint64(whole.get(), &n, "size_t")) return nullptr;
  Ref empty = Ref::steal(PyTuple_New(0));
  // The whole number is split into year, month and day. date() then raises ValueError for a month
  // or day out of range.
  const md_daily_bar_date date = md_daily_bar_date_of(n);
  Ref kwargs = Ref::steal(Py_BuildValue("{sKsIsI}", "year", static_cast<unsigned long long>(date.year), "month",
                                        date.month, "day", date.day));
  if (!empty || !kwargs) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType), empty.get(), kwargs.get());
}

// Serves both market_time and bar_end_time, so both always agree with market_date.
PyObject* get_market_date_attr(PyObject* self, void*) { return PyObject_GetAttrString(self, "market_date"); }

PyObject* get_daily_start_time(PyObject* self, void*) {
  Ref date = Ref::steal(PyObject_GetAttrString(self, "market_date"));
  Ref span = date ? Ref::steal(PyObject_GetAttrString(self, "bar_span")) : Ref();
  // date minus timedelta(days=span), so a one-day bar starts on the day before its market_date.
  return span ? PyNumber_Subtract(date.get(), span.get()) : nullptr;
}

PyObject* get_daily_span(PyObject* self, void*) {
  md_bar_data* bar = bar_of(self);
  // The stored span is in days for daily bars, so it is read as days rather than seconds.
  return bar ? timedelta("days", bar->bar_span) : nullptr;
}

PyObject* get_daily_type(PyObject* self, void*) {
  md_bar_data* bar = bar_of(self);
  if (!bar) return nullptr;
  // A null name means the span is not a valid day count. The ValueError then shows the span as a
  // float. If making the class name or the float fails, that exception stays set instead.
  if (const char* name = md_daily_bar_type_name(bar->bar_span)) return PyUnicode_FromString(name);
  Ref cls = Ref::steal(record_kit::class_name(self));
  Ref span = cls ? Ref::steal(PyFloat_FromDouble(bar->bar_span)) : Ref();
  if (span)
    PyErr_Format(PyExc_ValueError, "Invalid bar_span for %U! Expect an int greater or equal to 1, got %R.", cls.get(),
                 span.get());
  return nullptr;
}

// DailyBar defines bar_span, bar_type, bar_start_time and bar_end_time again, and its own
// descriptors take precedence in attribute lookup. DailyBar still reaches start_timestamp,
// bar_span_seconds and vwap through BarData.
PyGetSetDef bar_own[] = {
    {"start_timestamp", get_start_timestamp, nullptr, "Unix time the bar starts: timestamp - bar span", nullptr},
    {"bar_span_seconds", get_span_seconds, nullptr, "span of the bar in seconds", nullptr},
    {"bar_span", get_bar_span, nullptr, "span of the bar as a timedelta", nullptr},
    {"vwap", get_vwap, nullptr, "volume-weighted average price: notional / volume; nan without volume", nullptr},
    {"bar_type", get_bar_type, nullptr,
     "kind of bar by its span: Sub-Minute, Minute, Minute-Plus, Hourly or Hourly-Plus", nullptr},
    {"bar_end_time", get_bar_end_time, nullptr, "end of the bar (timestamp) as a datetime in the active profile's zone",
     nullptr},
    {"bar_start_time", get_bar_start_time, nullptr, "start of the bar as a datetime in the active profile's zone",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef daily_getset[] = {
    {"market_date", get_market_date, nullptr, "the trading day of the bar, a date", nullptr},
    {"market_time", get_market_date_attr, nullptr, "the trading day of the bar, as market_date", nullptr},
    {"bar_start_time", get_daily_start_time, nullptr, "market_date - bar_span, a date", nullptr},
    {"bar_end_time", get_market_date_attr, nullptr, "the trading day of the bar, as market_date", nullptr},
    {"bar_span", get_daily_span, nullptr, "span of the bar in days, as a timedelta", nullptr},
    {"bar_type", get_daily_type, nullptr, "kind of bar by its span: Daily or Daily-Plus", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- registry and set-up ------------------------------------------------------------------------
PyObject* bar_from_header(md_variant* record, int owner) {
  // Records from the registry carry only their header, so the timestamp alone chooses the Python
  // class.
  PyTypeObject* type = md_bar_is_daily(record->timestamp) ? &DailyBarType : &BarDataType;
  return record_kit::object_from_header(type, record, owner);
}

// BarData must be readied first because it is DailyBar's base.
int ready_classes(PyObject* m) {
  if (record_kit::import_market_data() < 0) return -1;
  const unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  BarDataType =
      pyrt::static_type("varnel.base.c_quotecore.c_barline.BarData", sizeof(record_kit::MarketDataObject), flags);
  BarDataType.tp_init = record_kit::init<&kBarClass>;
  // Calls of BarData(...) go through construct, which is driven by the same field table as
  // tp_init.
  BarDataType.tp_vectorcall = record_kit::construct<&kBarClass>;
  BarDataType.tp_repr = record_kit::repr<md_bar_data, intraday_text>;
  BarDataType.tp_as_mapping = &bar_mapping;
  BarDataType.tp_doc =
      "BarData(str ticker, *, double timestamp, double high_price, double low_price, double open_price, double "
      "close_price, double volume=0.0, double notional=0.0, uint64_t trade_count=0, double start_timestamp=0., "
      "bar_span=None, **kwargs)";
  if (record_kit::ready_record_class(m, &BarDataType, record_kit::MarketDataType, "BarData", record_kit::md_table,
                                     &kBarClass, bar_own) < 0)
    return -1;
  DailyBarType =
      pyrt::static_type("varnel.base.c_quotecore.c_barline.DailyBar", sizeof(record_kit::MarketDataObject), flags);
  DailyBarType.tp_init = daily_init;
  DailyBarType.tp_repr = record_kit::repr<md_bar_data, daily_text>;
  DailyBarType.tp_getset = daily_getset;
  DailyBarType.tp_doc =
      "DailyBar(str ticker, *, date market_date, double high_price, double low_price, double open_price, double "
      "close_price, double volume=0.0, double notional=0.0, uint64_t trade_count=0, int bar_span=1, **kwargs)";
  // DailyBar gets no record class or extra getset here. Its getset table is set on the type
  // directly above.
  return record_kit::ready_record_class(m, &DailyBarType, &BarDataType, "DailyBar", record_kit::md_table);
}

int exec_module(PyObject* m) {
  // Must come first: the timedelta, date and type checks all read PyDateTimeAPI.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) return -1;
  if (ready_classes(m) < 0) return -1;
  if (record_kit::import_common_classes() < 0 || record_kit::bind_common_entries(registry) < 0) return -1;
  // Registers bar_from_header, so records of this dtype are turned into BarData or DailyBar
  // objects.
  return record_kit::register_constructors({{"bar_from_header", bar_from_header}});
}

}  // namespace
}  // namespace barline

// The module's set-up work all happens in exec_module, at import.
PYRT_DEFINE_MODULE(c_barline, "Price bars (intraday and daily) over the market-data base.", nullptr,
                   barline::exec_module);
