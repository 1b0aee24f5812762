// The transaction-record module varnel.base.c_quotecore.c_transaction: record classes for
// transactions, order data and ticks over the market-data base, TransactionSide and OrderType.
// It registers its constructors for the types 20, 30, 31 and 32 as the last step of its import.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "base/c_quotecore/core/md_wire.h"
#include "record_kit.h"
#include "base/c_quotecore/record_rules/trade_records.h"
#include "records.h"

namespace transaction {
namespace {

using pyrt::Ref;
using record_kit::Field;
using record_kit::Kind;
using record_kit::RecordClass;

// Handed to PYRT_DEFINE_MODULE by address.
PyObject* MODULE = nullptr;

// Bound from c_quotecore.
quotecore::SetIdFn set_id = nullptr;
// Both stay null until bind_and_register runs, which is the last step of exec_module. convert_id
// and read_id call them without a null test, so they must be bound before any id field is
// converted or read.
quotecore::GetIdFn get_id = nullptr;
// Points at the base module's variable. It is read again on each build_book call, so a changed
// depth applies to the next book built.
size_t* BOOK_SIZE = nullptr;

// The side and order_type fields refer to these. define_enums fills them through cache once the
// enum classes exist.
pyrt::EnumMembers side_members{"TransactionSide", false};
pyrt::EnumMembers order_type_members{"OrderType", false};

// ---- field descriptions: one table per class drives its constructor and its properties --------
bool convert_id(PyObject* value, void* at) {
  // An absent id field arrives as null and is passed on as None. Success is judged only by whether
  // set_id left an exception.
  set_id(static_cast<md_id*>(at), value ? value : Py_None);
  return !PyErr_Occurred();
}
PyObject* read_id(const void* at) { return get_id(static_cast<const md_id*>(at)); }

// Id fields are optional and have no fallback.
Field id_field(const char* name, const char* doc, size_t offset) {
  return {.name = name, .doc = doc, .kind = Kind::Custom, .offset = offset, .convert = convert_id, .read = read_id};
}
Field side_field(const char* doc, size_t offset) {
  return {
      .name = "side", .doc = doc, .kind = Kind::Int32, .offset = offset, .required = true, .members = &side_members};
}
// fallback is the stored value for an optional field that is not given. notional uses NaN here,
// which complete_transaction reads as "not given".
Field number(const char* name, const char* doc, size_t offset, bool required, double fallback = 0.0) {
  return {.name = name, .doc = doc, .kind = Kind::Double, .offset = offset, .required = required, .fallback = fallback};
}

// The tables follow the record layout in records.h. Their order is the field order record_kit
// uses.
const Field kTransactionFields[] = {
    number("price", "price of the trade", offsetof(transaction_record, price), true),
    number("volume", "traded volume", offsetof(transaction_record, volume), true),
    side_field("side of the trade, a TransactionSide", offsetof(transaction_record, side)),
    number("multiplier", "contract multiplier", offsetof(transaction_record, multiplier), false, 1.0),
    number("notional", "traded value; price * volume * multiplier when not given",
           offsetof(transaction_record, notional), false, NAN),
    id_field("transaction_id", "identifier of the trade", offsetof(transaction_record, transaction_id)),
    id_field("buyer_id", "identifier of the buying order", offsetof(transaction_record, buyer_id)),
    id_field("seller_id", "identifier of the selling order", offsetof(transaction_record, seller_id))};

// order_type is optional; its fallback of 0.0 matches the documented default order_type=0.
const Field kOrderFields[] = {number("price", "price of the order", offsetof(order_record, price), true),
                              number("volume", "volume of the order", offsetof(order_record, volume), true),
                              side_field("side of the order, a TransactionSide", offsetof(order_record, side)),
                              {.name = "order_type",
                               .doc = "type of the order, an OrderType",
                               .kind = Kind::Int32,
                               .offset = offsetof(order_record, order_type),
                               .members = &order_type_members},
                              id_field("order_id", "identifier of the order", offsetof(order_record, order_id))};

// The day totals start where each record's extra area starts. records.h asserts that the 24 bytes
// of tick_totals fit in both areas.
constexpr size_t kLiteTotals = offsetof(md_tick_data_lite, extra);
constexpr size_t kTickTotals = offsetof(md_tick_data, extra);

// The five quote fields use md_tick_data_lite offsets in both tables, which relies on md_tick_data
// placing them at the same offsets. Only the totals depend on `totals`.
#define TRANSACTION_QUOTE_FIELDS(totals)                                                                             \
  number("last_price", "last traded price", offsetof(md_tick_data_lite, last_price), true),                          \
      number("bid_price", "best bid price; nan without a bid", offsetof(md_tick_data_lite, bid_price), false, NAN),  \
      number("bid_volume", "volume at the best bid", offsetof(md_tick_data_lite, bid_volume), false),                \
      number("ask_price", "best ask price; nan without an ask", offsetof(md_tick_data_lite, ask_price), false, NAN), \
      number("ask_volume", "volume at the best ask", offsetof(md_tick_data_lite, ask_volume), false),                \
      number("total_traded_volume", "volume traded so far (cumulative)",                                             \
             (totals) + offsetof(tick_totals, total_traded_volume), false),                                          \
      number("total_traded_notional", "value traded so far (cumulative)",                                            \
             (totals) + offsetof(tick_totals, total_traded_notional), false),                                        \
      Field {                                                                                                        \
    .name = "total_trade_count", .doc = "number of trades so far (cumulative)", .kind = Kind::UInt64,                \
    .offset = (totals) + offsetof(tick_totals, total_trade_count)                                                    \
  }

const Field kTickLiteFields[] = {TRANSACTION_QUOTE_FIELDS(kLiteTotals)};
// bid and ask are Param entries: they have no offset in the record and only reach complete_tick
// through its values array.
const Field kTickFields[] = {
    TRANSACTION_QUOTE_FIELDS(kTickTotals), {.name = "bid", .kind = Kind::Param}, {.name = "ask", .kind = Kind::Param}};
#undef TRANSACTION_QUOTE_FIELDS

// ---- order books --------------------------------------------------------------------------------
// A tuple of the items of a sequence or iterable (the tuple itself when it is one), or TypeError
// with `message` for anything that is neither.
PyObject* sequence_copy(PyObject* o, const char* message) {
  // An exact tuple cannot be changed by Python code, so it is shared rather than copied.
  if (PyTuple_CheckExact(o)) return Py_NewRef(o);
  // A list comes back from PySequence_Fast as itself. It is copied to a tuple so that later
  // changes to the caller's list cannot reach the levels being read.
  Ref fast = Ref::steal(PySequence_Fast(o, message));
  return fast ? PySequence_Tuple(fast.get()) : nullptr;
}

// A book of depth MD_CFG_BOOK_SIZE holding the first levels of `levels` (items of (price, volume)
// or (price, volume, n_orders)); levels beyond the depth are not kept.
md_order_book* build_book(md_variant* record, PyObject* levels, int32_t side) {
  size_t depth = *BOOK_SIZE;
  // This check comes before any level is read, so an oversized setting fails even for an empty
  // book.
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
  // Levels are converted only up to the depth. With depth 5 and 8 levels given, levels 6 to 8 are
  // neither converted nor checked.
  for (Py_ssize_t i = 0; i < n && entries.size() < depth; ++i) {
    Ref item = Ref::steal(
        sequence_copy(PyTuple_GET_ITEM(seq.get(), i), "an order book level must be (price, volume[, n_orders])"));
    if (!item) return nullptr;
    Py_ssize_t k = PyTuple_GET_SIZE(item.get());
    if (k != 2 && k != 3) {
      PyErr_SetString(PyExc_ValueError, "an order book level must be (price, volume[, n_orders])");
      return nullptr;
    }
    // A two-item level keeps n_orders at 0.
    md_book_entry e{0, 0, 0};
    PyObject* const* parts = &PyTuple_GET_ITEM(item.get(), 0);
    if (!pyrt::to_double(parts[0], &e.price) || !pyrt::to_double(parts[1], &e.volume)) return nullptr;
    if (k == 3 && !pyrt::to_uint64(parts[2], &e.n_orders, "uint64_t")) return nullptr;
    entries.push_back(e);
  }
  // The book is allocated only after every level converted, so a bad level leaves nothing
  // allocated. The allocator template comes from the record being built.
  md_order_book* book = c_md_book_new(depth, c_ap_protocol_from_ptr(record));
  if (!book) {
    PyErr_SetString(PyExc_MemoryError, "Failed to allocate an order book");
    return nullptr;
  }
  book->side = side;
  book->size = entries.size();
  // memcpy is skipped for no levels, because entries.data() may then be null.
  if (!entries.empty()) std::memcpy(book->levels, entries.data(), entries.size() * sizeof(md_book_entry));
  return book;
}

PyObject* read_book(const md_order_book* book) {
  if (!book) Py_RETURN_NONE;
  // The count is clamped to the capacity, so a size read from a record never drives a read past
  // the level array.
  uint64_t n = book->size < book->capacity ? book->size : book->capacity;
  // The levels are copied before any Python object is made: making one may run the collector,
  // whose finalizers may run the tick's constructor again, and that frees this book.
  std::unique_ptr<md_book_entry[]> levels(new (std::nothrow) md_book_entry[n ? n : 1]);
  if (!levels) return PyErr_NoMemory();
  std::copy(book->levels, book->levels + n, levels.get());
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (uint64_t i = 0; i < n; ++i) {
    const md_book_entry& e = levels[i];
    // Each level comes back as a 3-tuple, so a level given as (price, volume) reads back as
    // (price, volume, 0).
    PyObject* t = Py_BuildValue("(ddK)", e.price, e.volume, static_cast<unsigned long long>(e.n_orders));
    if (!t) return nullptr;
    // SET_ITEM takes the tuple's reference. If a later level fails, releasing the list frees the
    // tuples already stored.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

// ---- the class's own steps -----------------------------------------------------------------------
// A transaction made without a notional has price * volume * multiplier.
int complete_transaction(md_variant* fresh, PyObject* const*) {
  auto* tx = reinterpret_cast<transaction_record*>(fresh);
  // For example, price 10, volume 200 and multiplier 1.0 give a notional of 2000. A notional that
  // was given is kept even when it differs from this product.
  if (std::isnan(tx->notional)) tx->notional = tx->price * tx->volume * tx->multiplier;
  return 0;
}

// A tick's books, from its bid and ask keywords (the last two of its table).
int complete_tick(md_variant* fresh, PyObject* const* values) {
  // The values array follows the field table, so bid and ask sit at its last two indices. Adding a
  // field after them would move them.
  constexpr size_t n = std::size(kTickFields);
  PyObject* bid = values[n - 2];
  PyObject* ask = values[n - 1];
  auto* tick = reinterpret_cast<md_tick_data*>(fresh);
  // An absent or None keyword builds no book. A failing bid returns before the ask is looked at.
  if (bid && bid != Py_None && !(tick->bid_book = build_book(fresh, bid, 6))) return -1;
  if (ask && ask != Py_None && !(tick->ask_book = build_book(fresh, ask, 4))) return -1;
  return 0;
}

// All five are assigned in ready_classes. The RecordClass descriptions refer to them only by
// address.
PyTypeObject TransactionDataType, TradeDataType, OrderDataType, TickDataLiteType, TickDataType;

const RecordClass kTransactionClass{.func = "TransactionData",
                                    .dtype = DTYPE_TRANSACTION,
                                    .fields = kTransactionFields,
                                    .n_fields = std::size(kTransactionFields),
                                    .type = &TransactionDataType,
                                    .complete = complete_transaction};
// TradeData shares the table and the notional step with TransactionData.
const RecordClass kTradeClass{.func = "TransactionData",
                              .dtype = DTYPE_TRANSACTION,
                              .fields = kTransactionFields,
                              .n_fields = std::size(kTransactionFields),
                              .type = &TradeDataType,
                              .complete = complete_transaction};
const RecordClass kOrderClass{.func = "OrderData",
                              .dtype = DTYPE_ORDER,
                              .fields = kOrderFields,
                              .n_fields = std::size(kOrderFields),
                              .type = &OrderDataType};
const RecordClass kTickLiteClass{.func = "TickDataLite",
                                 .dtype = DTYPE_TICK_LITE,
                                 .fields = kTickLiteFields,
                                 .n_fields = std::size(kTickLiteFields),
                                 .type = &TickDataLiteType};
const RecordClass kTickClass{.func = "TickData",
                             .dtype = DTYPE_TICK,
                             .fields = kTickFields,
                             .n_fields = std::size(kTickFields),
                             .type = &TickDataType,
                             .complete = complete_tick};

// The closure is the offset of the book's pointer in the tick record.
PyObject* get_book(PyObject* self, void* offset) {
  // A null record is returned as the error for an object that record_of_type rejects.
  md_variant* tick = quotecore::record_of_type(self, DTYPE_TICK);
  if (!tick) return nullptr;
  md_order_book* book;
  // The closure carries the pointer's offset as an integer. The pointer is copied out with memcpy,
  // so no alignment is assumed at that address.
  std::memcpy(&book, reinterpret_cast<char*>(tick) + reinterpret_cast<uintptr_t>(offset), sizeof book);
  return read_book(book);
}

// record_kit::at packs each offset into the closure that get_book reads back. There is no setter,
// so both properties are read-only.
PyGetSetDef tick_own[] = {{"bid", get_book, nullptr, "bid book levels as (price, volume, n_orders), best first",
                           record_kit::at(offsetof(md_tick_data, bid_book))},
                          {"ask", get_book, nullptr, "ask book levels as (price, volume, n_orders), best first",
                           record_kit::at(offsetof(md_tick_data, ask_book))},
                          {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---- classes ------------------------------------------------------------------------------------
struct ClassEntry {
  PyTypeObject* type;
  const RecordClass* rc;
  const char* attr;
  const char* doc;
  vectorcallfunc construct;
  initproc init;
  // The class's own getters, added next to the field properties; only TickData has any.
  const PyGetSetDef* own = nullptr;
};

// __VA_OPT__ adds the comma and the own table only when one is passed.
#define TRANSACTION_ENTRY(type, rc, attr, doc, ...) \
  ClassEntry { &type, &rc, attr, doc, record_kit::construct<&rc>, record_kit::init<&rc> __VA_OPT__(, ) __VA_ARGS__ }
// The order here must match kTypeNames index for index. TransactionData must also come before
// TradeData, because the second loop in ready_classes readies TradeData over it.
ClassEntry entries[] = {
    TRANSACTION_ENTRY(TransactionDataType, kTransactionClass, "TransactionData",
                      "TransactionData(ticker, *, timestamp, price, volume, side, multiplier=1.0, notional=None, "
                      "transaction_id=None, buyer_id=None, seller_id=None, **kwargs)"),
    TRANSACTION_ENTRY(TradeDataType, kTradeClass, "TradeData", "A trade: a transaction under its other name."),
    TRANSACTION_ENTRY(OrderDataType, kOrderClass, "OrderData",
                      "OrderData(ticker, *, timestamp, price, volume, side, order_type=0, order_id=None, **kwargs)"),
    TRANSACTION_ENTRY(TickDataLiteType, kTickLiteClass, "TickDataLite",
                      "TickDataLite(ticker, *, timestamp, last_price, bid_price=nan, bid_volume=0, ask_price=nan, "
                      "ask_volume=0, total_traded_volume=0, total_traded_notional=0, total_trade_count=0, **kwargs)"),
    TRANSACTION_ENTRY(TickDataType, kTickClass, "TickData",
                      "TickData(ticker, *, timestamp, last_price, ..., bid=None, ask=None, **kwargs): bid and ask are "
                      "sequences of (price, volume[, n_orders]), best first, kept to the depth MD_CFG_BOOK_SIZE",
                      tick_own)};
#undef TRANSACTION_ENTRY

// Full qualified names, indexed in step with entries.
constexpr const char* kTypeNames[] = {
    "varnel.base.c_quotecore.c_transaction.TransactionData", "varnel.base.c_quotecore.c_transaction.TradeData",
    "varnel.base.c_quotecore.c_transaction.OrderData", "varnel.base.c_quotecore.c_transaction.TickDataLite",
    "varnel.base.c_quotecore.c_transaction.TickData"};

int ready_classes(PyObject* m) {
  if (record_kit::import_market_data() < 0) return -1;
  // The first pass only fills the type objects, so every type, including the TradeData base,
  // exists before any is readied.
  for (size_t i = 0; i < std::size(entries); ++i) {
    ClassEntry& e = entries[i];
    *e.type =
        pyrt::static_type(kTypeNames[i], sizeof(quotecore::MarketDataObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
    e.type->tp_doc = e.doc;
    e.type->tp_init = e.init;
    e.type->tp_vectorcall = e.construct;
  }
  // Classes are readied in entries order. TradeData passes no RecordClass and takes
  // TransactionDataType as its base.
  for (const auto& e : entries) {
    // TradeData is TransactionData under another name and inherits its properties.
    const bool trade = e.type == &TradeDataType;
    // Every class carries a copy of MarketData's table (same slots, same order).
    if (record_kit::ready_record_class(m, e.type, trade ? &TransactionDataType : record_kit::MarketDataType, e.attr,
                                       record_kit::md_table, trade ? nullptr : e.rc, e.own) < 0)
      return -1;
  }
  return 0;
}

// TransactionSide.sign: the direction of the side's code.
PyObject* side_sign(PyObject*, PyObject* side) {
  int32_t code;
  // The argument may be a TransactionSide or a plain int. It is converted to an int32 code and
  // checked against that range.
  return pyrt::to_int(side, &code, "md_side") ? PyLong_FromLong(md_side_sign(code)) : nullptr;
}
PyMethodDef sign_def = {"sign", side_sign, METH_O,
                        "Direction of the side: -1 selling, +1 buying, 0 none (from the two low bits)."};

// TransactionSide and OrderType, from the native code tables.
int define_enums(PyObject* m) {
  const char* name = PyModule_GetName(m);
  // If the module has no name, PyModule_GetName has already set the error, and the empty Ref makes
  // this step return -1.
  Ref side = name ? pyrt::int_enum("TransactionSide", name, md_side_entry) : Ref();
  if (!side || pyrt::add_property(side.get(), &sign_def) < 0 ||
      PyModule_AddObjectRef(m, "TransactionSide", side.get()) < 0)
    return -1;
  // name is known to be non-null here, because a null name returned above.
  Ref order_type = pyrt::int_enum("OrderType", name, md_order_type_entry);
  if (!order_type || PyModule_AddObjectRef(m, "OrderType", order_type.get()) < 0) return -1;
  // The member caches are filled only after both enum classes are module attributes.
  return side_members.cache(m) < 0 || order_type_members.cache(m) < 0 ? -1 : 0;
}

int bind_and_register() {
  const char* qc = quotecore::kModule;
  // Each binding fails with -1 on the first name that cannot be bound.
  if (pyrt::bind_variable(qc, "MD_CFG_BOOK_SIZE", &BOOK_SIZE, quotecore::kBookSizeSig) < 0 ||
      pyrt::bind_function(qc, "c_init_buffer", &record_kit::init_buffer, quotecore::kInitBufferSig) < 0 ||
      pyrt::bind_function(qc, "c_set_id", &set_id, quotecore::kSetIdSig) < 0 ||
      pyrt::bind_function(qc, "c_get_id", &get_id, quotecore::kGetIdSig) < 0)
    return -1;
  // The constructor for type 20 builds TransactionData objects, not TradeData.
  return record_kit::register_constructors({{"transaction_from_header", record_kit::from_header<&TransactionDataType>},
                                            {"order_from_header", record_kit::from_header<&OrderDataType>},
                                            {"tick_lite_from_header", record_kit::from_header<&TickDataLiteType>},
                                            {"tick_from_header", record_kit::from_header<&TickDataType>}});
}

int exec_module(PyObject* m) {
  // Classes come first, then enums, then bindings. The id functions and the book depth are bound
  // only after the classes exist.
  if (ready_classes(m) < 0) return -1;
  if (define_enums(m) < 0) return -1;
  return bind_and_register();
}

}  // namespace
}  // namespace transaction

PYRT_DEFINE_MODULE(c_transaction, "Transaction, order-data and tick records over the market-data base.", nullptr,
                   transaction::exec_module, &transaction::MODULE);
