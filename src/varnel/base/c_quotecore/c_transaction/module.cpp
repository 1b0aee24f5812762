// The transaction-record module varnel.base.c_quotecore.c_transaction: record classes for
// transactions, order data and ticks over the market-data base, TransactionSide and OrderType.
// It registers its constructors for the types 20, 30, 31 and 32 as the last step of its import.
#include <array>
#include <cassert>
#include <cmath>
#include <deque>
#include <string_view>
#include <vector>

#include "base/c_quotecore/core/md_wire.h"
#include "base/c_quotecore/quotecore.h"
#include "pyrt/pyrt.h"
#include "records.h"

namespace transaction {
namespace {

using pyrt::Ref;
using quotecore::MarketDataObject;

PyObject* MODULE = nullptr;

// Bound from c_quotecore.
quotecore::InitBufferFn init_buffer = nullptr;
quotecore::SetIdFn set_id = nullptr;
quotecore::GetIdFn get_id = nullptr;
size_t* BOOK_SIZE = nullptr;
PyTypeObject* MarketDataType = nullptr;
const quotecore::MarketDataMethods* md_table = nullptr;

// ---- field descriptions: one table drives the keyword constructor and the properties ----------
enum class Kind { Double, Side, OrderType, Count, Id };

struct Field {
  const char* name;
  Kind kind;
  size_t offset;
  bool required;
  double default_value;  // numbers only; ids default to None
};

struct RecordClass {
  const char* func;  // name in error texts
  md_data_type dtype;
  std::vector<Field> fields;
  bool books = false;
};

constexpr size_t kLiteTotals = offsetof(md_tick_data_lite, extra);
constexpr size_t kTickTotals = offsetof(md_tick_data, extra);

const RecordClass kTransactionClass{
    "TransactionData",
    DTYPE_TRANSACTION,
    {{"price", Kind::Double, offsetof(transaction_record, price), true, 0},
     {"volume", Kind::Double, offsetof(transaction_record, volume), true, 0},
     {"side", Kind::Side, offsetof(transaction_record, side), true, 0},
     {"multiplier", Kind::Double, offsetof(transaction_record, multiplier), false, 1.0},
     {"notional", Kind::Double, offsetof(transaction_record, notional), false, NAN},
     {"transaction_id", Kind::Id, offsetof(transaction_record, transaction_id), false, 0},
     {"buyer_id", Kind::Id, offsetof(transaction_record, buyer_id), false, 0},
     {"seller_id", Kind::Id, offsetof(transaction_record, seller_id), false, 0}}};

const RecordClass kOrderClass{"OrderData",
                           DTYPE_ORDER,
                           {{"price", Kind::Double, offsetof(order_record, price), true, 0},
                            {"volume", Kind::Double, offsetof(order_record, volume), true, 0},
                            {"side", Kind::Side, offsetof(order_record, side), true, 0},
                            {"order_type", Kind::OrderType, offsetof(order_record, order_type), false, 0},
                            {"order_id", Kind::Id, offsetof(order_record, order_id), false, 0}}};

std::vector<Field> quote_fields(size_t totals) {
  return {{"last_price", Kind::Double, offsetof(md_tick_data_lite, last_price), true, 0},
          {"bid_price", Kind::Double, offsetof(md_tick_data_lite, bid_price), false, NAN},
          {"bid_volume", Kind::Double, offsetof(md_tick_data_lite, bid_volume), false, 0},
          {"ask_price", Kind::Double, offsetof(md_tick_data_lite, ask_price), false, NAN},
          {"ask_volume", Kind::Double, offsetof(md_tick_data_lite, ask_volume), false, 0},
          {"total_traded_volume", Kind::Double, totals + offsetof(tick_totals, total_traded_volume), false, 0},
          {"total_traded_notional", Kind::Double, totals + offsetof(tick_totals, total_traded_notional), false, 0},
          {"total_trade_count", Kind::Count, totals + offsetof(tick_totals, total_trade_count), false, 0}};
}

const RecordClass kTickLiteClass{"TickDataLite", DTYPE_TICK_LITE, quote_fields(kLiteTotals)};
const RecordClass kTickClass{"TickData", DTYPE_TICK, quote_fields(kTickTotals), true};

MarketDataObject* as_md(PyObject* o) { return reinterpret_cast<MarketDataObject*>(o); }
char* field_ptr(md_variant* r, const Field& f) { return reinterpret_cast<char*>(r) + f.offset; }

template <class T>
T load(const md_variant* r, size_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const char*>(r) + offset, sizeof v);
  return v;
}

// An enumeration member of this module for a stored code, or the plain int when the code has no
// member (codes are stored as given, never validated).
PyObject* enum_or_int(const char* enum_name, long code) {
  Ref cls = Ref::steal(PyObject_GetAttrString(MODULE, enum_name));
  if (!cls) return nullptr;
  PyObject* member = PyObject_CallFunction(cls.get(), "l", code);
  if (member || !PyErr_ExceptionMatches(PyExc_ValueError)) return member;
  PyErr_Clear();
  return PyLong_FromLong(code);
}

PyObject* read_field(const md_variant* r, const Field& f) {
  switch (f.kind) {
    case Kind::Double: return PyFloat_FromDouble(load<double>(r, f.offset));
    case Kind::Side: return enum_or_int("TransactionSide", load<int32_t>(r, f.offset));
    case Kind::OrderType: return enum_or_int("OrderType", load<int32_t>(r, f.offset));
    case Kind::Count: return PyLong_FromUnsignedLongLong(load<uint64_t>(r, f.offset));
    case Kind::Id: return get_id(reinterpret_cast<const md_id*>(reinterpret_cast<const char*>(r) + f.offset));
  }
  return nullptr;
}

bool write_field(md_variant* r, const Field& f, PyObject* value) {
  char* p = field_ptr(r, f);
  switch (f.kind) {
    case Kind::Double: {
      double v = f.default_value;
      if (value && !pyrt::to_double(value, &v)) return false;
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case Kind::Side:
    case Kind::OrderType: {
      int32_t v = static_cast<int32_t>(f.default_value);
      if (value && !pyrt::to_int(value, &v)) return false;
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case Kind::Count: {
      uint64_t v = 0;
      if (value && !pyrt::to_uint64(value, &v, "uint64_t")) return false;
      std::memcpy(p, &v, sizeof v);
      return true;
    }
    case Kind::Id:
      set_id(reinterpret_cast<md_id*>(p), value ? value : Py_None);
      return !PyErr_Occurred();
  }
  return false;
}

// ---- order books --------------------------------------------------------------------------------
// A tuple of the items of a sequence or iterable (the tuple itself when it is one), or TypeError
// with `message` for anything that is neither.
PyObject* sequence_copy(PyObject* o, const char* message) {
  if (PyTuple_CheckExact(o)) return Py_NewRef(o);
  Ref fast = Ref::steal(PySequence_Fast(o, message));
  return fast ? PySequence_Tuple(fast.get()) : nullptr;
}

// A book of depth MD_CFG_BOOK_SIZE holding the first levels of `levels` (items of (price, volume)
// or (price, volume, n_orders)); levels beyond the depth are not kept.
md_order_book* build_book(md_variant* record, PyObject* levels, int32_t side) {
  size_t depth = *BOOK_SIZE;
  if (depth > MD_BOOK_MAX_CAPACITY) {
    PyErr_Format(PyExc_ValueError, "Order book depth %zu exceeds the limit of %llu levels", depth,
                 static_cast<unsigned long long>(MD_BOOK_MAX_CAPACITY));
    return nullptr;
  }
  // Private tuples of the levels and of each level: converting a number may run Python code
  // (__float__, __index__) that changes the caller's lists, and a tuple keeps every item alive.
  Ref seq = Ref::steal(sequence_copy(levels, "order book levels must be a sequence"));
  if (!seq) return nullptr;
  std::vector<md_book_entry> entries;
  Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n && entries.size() < depth; ++i) {
    Ref item = Ref::steal(sequence_copy(PyTuple_GET_ITEM(seq.get(), i),
                                        "an order book level must be (price, volume[, n_orders])"));
    if (!item) return nullptr;
    Py_ssize_t k = PyTuple_GET_SIZE(item.get());
    if (k != 2 && k != 3) {
      PyErr_SetString(PyExc_ValueError, "an order book level must be (price, volume[, n_orders])");
      return nullptr;
    }
    md_book_entry e{0, 0, 0};
    PyObject* const* parts = &PyTuple_GET_ITEM(item.get(), 0);
    if (!pyrt::to_double(parts[0], &e.price) || !pyrt::to_double(parts[1], &e.volume)) return nullptr;
    if (k == 3 && !pyrt::to_uint64(parts[2], &e.n_orders, "uint64_t")) return nullptr;
    entries.push_back(e);
  }
  md_order_book* book = c_md_book_new(depth, c_ap_protocol_from_ptr(record));
  if (!book) {
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate an order book");
    return nullptr;
  }
  book->side = side;
  book->size = entries.size();
  if (!entries.empty()) std::memcpy(book->levels, entries.data(), entries.size() * sizeof(md_book_entry));
  return book;
}

PyObject* read_book(const md_order_book* book) {
  if (!book) Py_RETURN_NONE;
  uint64_t n = book->size < book->capacity ? book->size : book->capacity;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (uint64_t i = 0; i < n; ++i) {
    const md_book_entry& e = book->levels[i];
    PyObject* t = Py_BuildValue("(ddK)", e.price, e.volume, static_cast<unsigned long long>(e.n_orders));
    if (!t) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

// ---- construction -------------------------------------------------------------------------------
// Keyword names of a class, interned once so that the usual call matches them by identity.
struct Keywords {
  std::vector<PyObject*> names;  // ticker, timestamp, the fields, then bid/ask for ticks
  std::vector<bool> required;
};

// The cache is a deque: an entry added for one class (a keyword's __eq__ may construct another
// record class first) leaves the entries that callers are reading where they are.
Keywords& keywords_of(const RecordClass& rc) {
  static std::deque<std::pair<const RecordClass*, Keywords>> cache;
  for (auto& [s, k] : cache)
    if (s == &rc) return k;
  Keywords k;
  auto add = [&](const char* name, bool required) {
    k.names.push_back(PyUnicode_InternFromString(name));  // kept for the life of the process
    k.required.push_back(required);
  };
  add("ticker", true);
  add("timestamp", true);
  for (const auto& f : rc.fields) add(f.name, f.required);
  if (rc.books) {
    add("bid", false);
    add("ask", false);
  }
  assert(k.names.size() <= 16);
  cache.emplace_back(&rc, std::move(k));
  return cache.back().second;
}

// Every argument by keyword; unknown keywords go into *extra (a new dict). Returns 0 or -1.
constexpr size_t kMaxKeywords = 16;

int parse_keywords(const RecordClass& rc, Py_ssize_t nargs, PyObject* const* values, PyObject* kwnames,
                   std::array<PyObject*, kMaxKeywords>& out, Ref* extra) {
  const Keywords& kw = keywords_of(rc);
  out.fill(nullptr);
  if (nargs > 0) {
    pyrt::raise_argtuple_invalid(rc.func, true, 0, 0, nargs);
    return -1;
  }
  Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const size_t count = kw.names.size();
  size_t next = 0;  // callers mostly pass keywords in the documented order: look there first
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    size_t i = count;
    for (size_t step = 0, at = next; step < count; ++step, ++at) {
      if (at >= count) at = 0;
      if (kw.names[at] == key) {
        i = at;
        break;
      }
    }
    if (i == count) {
      for (i = 0; i < kw.names.size(); ++i) {
        int eq = PyObject_RichCompareBool(kw.names[i], key, Py_EQ);
        if (eq < 0) return -1;
        if (eq) break;
      }
    }
    if (i == kw.names.size()) {
      if (!*extra) *extra = Ref::steal(PyDict_New());
      if (!*extra || PyDict_SetItem(extra->get(), key, values[j]) < 0) return -1;
      continue;
    }
    if (out[i]) {
      pyrt::raise_double_keyword(rc.func, key);
      return -1;
    }
    out[i] = values[j];
    next = i + 1;
  }
  for (size_t i = 0; i < kw.names.size(); ++i) {
    if (kw.required[i] && !out[i]) {
      pyrt::raise_keyword_required(rc.func, kw.names[i]);
      return -1;
    }
  }
  return 0;
}

int init_record(PyObject* self, const RecordClass& rc, Py_ssize_t nargs, PyObject* const* values,
                PyObject* kwnames) {
  std::array<PyObject*, kMaxKeywords> out;
  Ref extras;
  if (parse_keywords(rc, nargs, values, kwnames, out, &extras) < 0) return -1;
  if (!pyrt::check_arg_type(out[0], &PyUnicode_Type, "ticker", false, true)) return -1;
  const char* ticker = quotecore::ticker_utf8(out[0]);
  double timestamp;
  if (!ticker || !pyrt::to_double(out[1], &timestamp)) return -1;

  md_variant* fresh = init_buffer(rc.dtype, ticker, timestamp);
  if (!fresh) return -1;
  struct Guard {
    md_variant* r;
    ~Guard() { c_md_record_free(r); }
  } guard{fresh};
  for (size_t i = 0; i < rc.fields.size(); ++i)
    if (!write_field(fresh, rc.fields[i], out[i + 2])) return -1;
  if (rc.dtype == DTYPE_TRANSACTION && std::isnan(load<double>(fresh, offsetof(transaction_record, notional)))) {
    auto* tx = reinterpret_cast<transaction_record*>(fresh);
    tx->notional = tx->price * tx->volume * tx->multiplier;
  }
  if (rc.books) {
    auto* tick = reinterpret_cast<md_tick_data*>(fresh);
    PyObject* bid = out[rc.fields.size() + 2];
    PyObject* ask = out[rc.fields.size() + 3];
    if (bid && bid != Py_None && !(tick->bid_book = build_book(fresh, bid, 6))) return -1;
    if (ask && ask != Py_None && !(tick->ask_book = build_book(fresh, ask, 4))) return -1;
  }

  MarketDataObject* md = as_md(self);
  if (md->header && md->owner && md->header->dtype != rc.dtype)
    return quotecore::refuse_other_record(self, md->header->dtype, rc.dtype);
  if (md->header && md->owner) {
    // Constructing a live object again rewrites its record in place: views and native lists
    // that hold the record stay valid.
    c_md_tick_free_books(md->header);
    std::memcpy(md->header, fresh, c_md_get_size(rc.dtype));
    c_ap_free(fresh);
  } else {
    md->header = fresh;
    md->owner = 1;
  }
  guard.r = nullptr;
  md->data_addr = reinterpret_cast<uintptr_t>(md->header);
  if (extras) {
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict || PyDict_Update(dict.get(), extras.get()) < 0) return -1;
  }
  return 0;
}

// tp_init (a Python subclass's constructor, or __init__ called again): the dict of keywords is
// laid out as a vectorcall would pass it.
int init_from_dict(PyObject* self, PyObject* args, PyObject* kwargs, const RecordClass& rc) {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  Py_ssize_t n = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  Ref kwnames = Ref::steal(PyTuple_New(n));
  if (!kwnames) return -1;
  // The values are held here too: matching a keyword may run Python code (a str subclass's __eq__).
  std::vector<Ref> held;
  std::vector<PyObject*> values;
  Py_ssize_t pos = 0, j = 0;
  PyObject *key, *value;
  while (kwargs && PyDict_Next(kwargs, &pos, &key, &value) && j < n) {
    PyTuple_SET_ITEM(kwnames.get(), j++, Py_NewRef(key));
    held.push_back(Ref::borrow(value));
    values.push_back(value);
  }
  return init_record(self, rc, nargs, values.data(), n ? kwnames.get() : nullptr);
}

// Calling the class itself: no keyword dict is built.
template <PyTypeObject* Type, const RecordClass* Class>
PyObject* construct(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Ref obj = Ref::steal(Type->tp_alloc(Type, 0));
  if (!obj) return nullptr;
  // MarketData's own allocation step: its table of native methods.
  as_md(obj.get())->vtab = md_table;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (init_record(obj.get(), *Class, nargs, args + nargs, kwnames) < 0) return nullptr;
  return obj.release();
}

// A property's closure: the field and the record type it belongs to.
struct Accessor {
  md_data_type dtype;
  const Field* field;
};
std::deque<Accessor> accessors;  // stable addresses for the closures

PyObject* get_field(PyObject* self, void* closure) {
  const auto* a = static_cast<const Accessor*>(closure);
  md_variant* r = quotecore::record_of_type(self, a->dtype);
  return r ? read_field(r, *a->field) : nullptr;
}

md_tick_data* tick_of(PyObject* self) {
  return reinterpret_cast<md_tick_data*>(quotecore::record_of_type(self, DTYPE_TICK));
}

PyObject* get_bid(PyObject* self, void*) {
  md_tick_data* tick = tick_of(self);
  return tick ? read_book(tick->bid_book) : nullptr;
}

PyObject* get_ask(PyObject* self, void*) {
  md_tick_data* tick = tick_of(self);
  return tick ? read_book(tick->ask_book) : nullptr;
}

std::vector<PyGetSetDef> getset_for(const RecordClass& rc) {
  std::vector<PyGetSetDef> defs;
  for (const auto& f : rc.fields)
    defs.push_back({f.name, get_field, nullptr, nullptr, &accessors.emplace_back(Accessor{rc.dtype, &f})});
  if (rc.books) {
    defs.push_back({"bid", get_bid, nullptr, "bid book levels as (price, volume, n_orders), best first", nullptr});
    defs.push_back({"ask", get_ask, nullptr, "ask book levels as (price, volume, n_orders), best first", nullptr});
  }
  defs.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  return defs;
}

// A tick record's books belong to the object that owns the record.
void tick_dealloc(PyObject* self) {
  MarketDataObject* md = as_md(self);
  if (md->owner && md->header) c_md_tick_free_books(md->header);
  MarketDataType->tp_dealloc(self);
}

// ---- classes ------------------------------------------------------------------------------------
std::vector<PyGetSetDef> tx_getset, order_getset, lite_getset, tick_getset;

int tx_init(PyObject* s, PyObject* a, PyObject* k) { return init_from_dict(s, a, k, kTransactionClass); }
int order_init(PyObject* s, PyObject* a, PyObject* k) { return init_from_dict(s, a, k, kOrderClass); }
int lite_init(PyObject* s, PyObject* a, PyObject* k) { return init_from_dict(s, a, k, kTickLiteClass); }
int tick_init(PyObject* s, PyObject* a, PyObject* k) { return init_from_dict(s, a, k, kTickClass); }

PyTypeObject make_type(const char* name, initproc init, const char* doc) {
  PyTypeObject t = pyrt::static_type(name, sizeof(MarketDataObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  t.tp_init = init;
  t.tp_doc = doc;
  return t;
}

PyTypeObject TransactionDataType = make_type(
    "varnel.base.c_quotecore.c_transaction.TransactionData", tx_init,
    "TransactionData(ticker, *, timestamp, price, volume, side, multiplier=1.0, notional=None, "
    "transaction_id=None, buyer_id=None, seller_id=None, **kwargs)");
PyTypeObject TradeDataType = make_type("varnel.base.c_quotecore.c_transaction.TradeData", tx_init,
                                       "A trade: a transaction under its other name.");
PyTypeObject OrderDataType = make_type(
    "varnel.base.c_quotecore.c_transaction.OrderData", order_init,
    "OrderData(ticker, *, timestamp, price, volume, side, order_type=0, order_id=None, **kwargs)");
PyTypeObject TickDataLiteType = make_type(
    "varnel.base.c_quotecore.c_transaction.TickDataLite", lite_init,
    "TickDataLite(ticker, *, timestamp, last_price, bid_price=nan, bid_volume=0, ask_price=nan, ask_volume=0, "
    "total_traded_volume=0, total_traded_notional=0, total_trade_count=0, **kwargs)");
PyTypeObject TickDataType = make_type(
    "varnel.base.c_quotecore.c_transaction.TickData", tick_init,
    "TickData(ticker, *, timestamp, last_price, ..., bid=None, ask=None, **kwargs): bid and ask are sequences "
    "of (price, volume[, n_orders]), best first, kept to the depth MD_CFG_BOOK_SIZE");

// Registered constructors: an object of the class over an existing record, no constructor run.
template <PyTypeObject* Type>
PyObject* from_header(md_variant* record, int owner) {
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref obj = empty ? Ref::steal(Type->tp_new(Type, empty.get(), nullptr)) : Ref();
  if (!obj) return nullptr;
  as_md(obj.get())->header = record;
  as_md(obj.get())->owner = owner ? 1 : 0;
  return obj.release();
}

constexpr const char kEnums[] = R"(
import enum

class TransactionSide(enum.IntEnum):
    SIDE_CANCEL_ASK = 0
    SIDE_CANCEL = 1
    SIDE_CANCEL_BID = 2
    SIDE_ASK = 4
    SIDE_BID = 6
    SIDE_SHORT = 8
    SIDE_BUY = 10
    SIDE_OPEN = 11
    SIDE_SELL = 16
    SIDE_COVER = 18
    SIDE_CLOSE = 19

    @property
    def sign(self):
        """Direction of the side: -1 selling, +1 buying, 0 none (from the two low bits)."""
        return (-1, 0, 1, 0)[int(self) & 3]

class OrderType(enum.IntEnum):
    ORDER_GENERIC = 0
    ORDER_CANCEL = 1
    ORDER_LIMIT = 10
    ORDER_LIMIT_MAKER = 11
    ORDER_MARKET = 20
    ORDER_FOK = 21
    ORDER_FAK = 22
    ORDER_IOC = 23

del enum
)";

int define_enums(PyObject* m) {
  PyObject* globals = PyModule_GetDict(m);  // borrowed
  Ref r = Ref::steal(PyRun_String(kEnums, Py_file_input, globals, globals));
  return r ? 0 : -1;
}

int ready_classes(PyObject* m) {
  MarketDataType = pyrt::import_class(quotecore::kModule, "MarketData", sizeof(MarketDataObject), &md_table);
  if (!MarketDataType) return -1;
  tx_getset = getset_for(kTransactionClass);
  order_getset = getset_for(kOrderClass);
  lite_getset = getset_for(kTickLiteClass);
  tick_getset = getset_for(kTickClass);
  struct Entry {
    PyTypeObject* type;
    PyTypeObject* base;
    PyGetSetDef* getset;
    const char* name;
  };
  const Entry entries[] = {{&TransactionDataType, MarketDataType, tx_getset.data(), "TransactionData"},
                           {&TradeDataType, &TransactionDataType, nullptr, "TradeData"},
                           {&OrderDataType, MarketDataType, order_getset.data(), "OrderData"},
                           {&TickDataLiteType, MarketDataType, lite_getset.data(), "TickDataLite"},
                           {&TickDataType, MarketDataType, tick_getset.data(), "TickData"}};
  TickDataType.tp_dealloc = tick_dealloc;
  TransactionDataType.tp_vectorcall = construct<&TransactionDataType, &kTransactionClass>;
  TradeDataType.tp_vectorcall = construct<&TradeDataType, &kTransactionClass>;
  OrderDataType.tp_vectorcall = construct<&OrderDataType, &kOrderClass>;
  TickDataLiteType.tp_vectorcall = construct<&TickDataLiteType, &kTickLiteClass>;
  TickDataType.tp_vectorcall = construct<&TickDataType, &kTickClass>;
  for (const auto& e : entries) {
    e.type->tp_base = e.base;
    e.type->tp_getset = e.getset;
    // Subclasses carry a copy of MarketData's table (same slots, same order).
    if (pyrt::add_type(m, e.type, e.name) < 0 || pyrt::set_method_table(e.type, md_table) < 0) return -1;
  }
  return 0;
}

int bind_and_register() {
  const char* qc = quotecore::kModule;
  if (pyrt::bind_variable(qc, "MD_CFG_BOOK_SIZE", &BOOK_SIZE, quotecore::kBookSizeSig) < 0 ||
      pyrt::bind_function(qc, "c_init_buffer", &init_buffer, quotecore::kInitBufferSig) < 0 ||
      pyrt::bind_function(qc, "c_set_id", &set_id, quotecore::kSetIdSig) < 0 ||
      pyrt::bind_function(qc, "c_get_id", &get_id, quotecore::kGetIdSig) < 0)
    return -1;
  const std::pair<const char*, quotecore::c_from_header_func> registrations[] = {
      {"transaction_from_header", &from_header<&TransactionDataType>},
      {"order_from_header", &from_header<&OrderDataType>},
      {"tick_lite_from_header", &from_header<&TickDataLiteType>},
      {"tick_from_header", &from_header<&TickDataType>}};
  for (auto [name, fn] : registrations) {
    quotecore::c_from_header_func* slot = nullptr;
    if (pyrt::bind_variable(qc, name, &slot, quotecore::kFromHeaderSig) < 0) return -1;
    *slot = fn;
  }
  return 0;
}

int exec_module(PyObject* m) {
  if (ready_classes(m) < 0) return -1;
  if (define_enums(m) < 0) return -1;
  return bind_and_register();
}

}  // namespace
}  // namespace transaction

PYRT_DEFINE_MODULE(c_transaction, "Transaction, order-data and tick records over the market-data base.",
                   nullptr, transaction::exec_module, &transaction::MODULE);
