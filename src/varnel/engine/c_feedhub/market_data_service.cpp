// MarketDataService: the per-ticker subscription table (last price, time, update count, record
// types seen), the market clock, and the monitors it feeds through its MonitorManager.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal.h"

namespace feedhub {

using pyrt::Ref;

namespace {

// This is the clock before any record, and the answer of get_market_price when no price is known.
// market_datetime tests it with isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// This is the number of entries in the first table allocation. Each later extension doubles it,
// e.g. 65535 then 131070.
constexpr size_t kFirstCapacity = 65535;

MarketDataServiceObject* as_mds(PyObject* o) { return reinterpret_cast<MarketDataServiceObject*>(o); }
PyObject* as_obj(MarketDataServiceObject* o) { return reinterpret_cast<PyObject*>(o); }
MonitorManagerObject* as_mm(PyObject* o) { return reinterpret_cast<MonitorManagerObject*>(o); }

// These are declared ahead because the Overridable entries below name them as their native
// fallbacks.
PyObject* py_on_internal_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_on_market_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_get_market_price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_set_manager(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_add_monitor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_pop_monitor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_clear(PyObject* self, PyObject*);

// Exact instances carry no instance dict, so only a subclass can override a method.
pyrt::Overridable m_on_internal_data{"on_internal_data", &MarketDataServiceType, py_on_internal_data};
pyrt::Overridable m_on_market_data{"on_market_data", &MarketDataServiceType, py_on_market_data};
pyrt::Overridable m_get_market_price{"get_market_price", &MarketDataServiceType, py_get_market_price};
pyrt::Overridable m_set_manager{"set_manager", &MarketDataServiceType, py_set_manager};
pyrt::Overridable m_add_monitor{"add_monitor", &MarketDataServiceType, py_add_monitor};
pyrt::Overridable m_pop_monitor{"pop_monitor", &MarketDataServiceType, py_pop_monitor};
pyrt::Overridable m_clear{"clear", &MarketDataServiceType, py_clear};

// The str keys of tickers: records of one ticker share one interned text, so the key made for it
// is handed out again, which keeps the feeding path free of allocations once a ticker is known.
pyrt::TextMemo<512> ticker_keys;

// ---- the table ----------------------------------------------------------------------------------
void free_table(MarketDataServiceObject* self) {
  // The fields are reset before anything is freed, so the object already reads as an empty table.
  // The subscriptions dict is not touched here; callers clear it themselves.
  mds_subscription* buffer = self->subscription_buffer;
  const size_t n = self->n_subscribed;
  self->n_subscribed = 0;
  self->subscription_buffer = nullptr;
  self->subscription_capacity = 0;
  if (!buffer) return;
  // Each entry owns a strdup copy of its ticker, so it goes back with std::free.
  for (size_t i = 0; i < n; ++i) std::free(buffer[i].ticker);
  std::free(buffer);
}

// No text can be this long, so this length marks NUL-terminated input.
constexpr size_t kNulTerminated = static_cast<size_t>(-1);

// Whether an entry's ticker copy is `text` (`len` bytes, or up to its NUL for kNulTerminated).
bool same_ticker(const char* copy, const char* text, size_t len) {
  if (len == kNulTerminated) return std::strcmp(copy, text) == 0;
  // With a known length, strnlen over len + 1 bytes checks that the copy is exactly len bytes
  // before comparing. Copy "ABCD" against text "ABC" with len 3 gives 4 and fails, as does copy
  // "AB" against a 4-byte text holding a NUL.
  return strnlen(copy, len + 1) == len && std::memcmp(copy, text, len) == 0;
}

// The entry index `value` taken from `subscriptions` for the ticker `text`: the dict is open to
// Python, so the index must convert, lie below n_subscribed and name that ticker's entry.
// Returns false with ValueError otherwise.
bool checked_index(MarketDataServiceObject* self, PyObject* value, const char* text, size_t len, size_t* out) {
  size_t i = 0;
  bool converted;
  // Exact ints convert directly; other objects go through pyrt::to_int.
  if (PyLong_CheckExact(value)) {
    i = PyLong_AsSize_t(value);
    converted = !(i == static_cast<size_t>(-1) && PyErr_Occurred());
  } else {
    converted = pyrt::to_int(value, &i, "size_t");
  }
  if (converted) {
    // Converting may have run Python code that changed the table: read it only now.
    const mds_subscription* entry = i < self->n_subscribed ? &self->subscription_buffer[i] : nullptr;
    // The entry must carry the same ticker text, so an index naming another ticker's entry is
    // refused rather than updating the wrong price.
    if (entry && entry->ticker && same_ticker(entry->ticker, text, len)) {
      *out = i;
      return true;
    }
  }
  if (pyrt::interrupt_pending()) return false;  // an __index__ met Ctrl-C or sys.exit(): that stops the call
  // Any other conversion error is replaced by the ValueError below.
  PyErr_Clear();
  Ref shown = Ref::steal(PyObject_Repr(value));
  // When repr itself fails, its exception is the one left pending.
  if (!shown) return false;
  PyErr_Format(PyExc_ValueError, "subscriptions['%s'] holds %U, which is not the index of that ticker's entry", text,
               shown.get());
  return false;
}

// The flag of a record type, null for a type without one.
uint8_t* type_flag(mds_subscription& entry, int32_t dtype) {
  // Five record types carry a flag. For the others, the null result lets mds_c_update_subscription
  // raise after the entry is updated.
  switch (dtype) {
    case DTYPE_TRANSACTION:
      return &entry.subscribed_transaction;
    case DTYPE_ORDER:
      return &entry.subscribed_order;
    case DTYPE_TICK_LITE:
      return &entry.subscribed_tick_lite;
    case DTYPE_TICK:
      return &entry.subscribed_tick;
    case DTYPE_BAR:
      return &entry.subscribed_bar;
    default:
      return nullptr;
  }
}

// The price of the record types that have one (their layouts put it at the offsets below), 0.0
// for the others.
double record_price(const md_variant* record) {
  size_t offset;
  // Five types use fixed struct offsets. Report and instruction records ask quotecore where their
  // price lies.
  switch (record->dtype) {
    case DTYPE_TRANSACTION:
      offset = offsetof(md_transaction_data, price);
      break;
    case DTYPE_ORDER:
      offset = offsetof(md_order_data, price);
      break;
    case DTYPE_TICK_LITE:
      offset = offsetof(md_tick_data_lite, last_price);
      break;
    case DTYPE_TICK:
      offset = offsetof(md_tick_data, last_price);
      break;
    case DTYPE_BAR:
      offset = offsetof(md_bar_data, close_price);
      break;
    case DTYPE_REPORT:
    case DTYPE_INSTRUCTION:
      offset = c_md_price_offset(record->dtype);
      break;
    default:
      return 0.0;
  }
  double price;
  // The price is read by copying 8 bytes from the record's start plus the offset.
  std::memcpy(&price, reinterpret_cast<const char*>(record) + offset, sizeof price);
  return price;
}

// ---- table of native methods --------------------------------------------------------------------
void mds_c_subscription_buffer_extend(MarketDataServiceObject* self) {
  const size_t current = self->subscription_capacity;
  constexpr size_t kMaxEntries = std::numeric_limits<size_t>::max() / sizeof(mds_subscription);
  size_t capacity = current ? current * 2 : kFirstCapacity;
  mds_subscription* grown = nullptr;
  // The limit keeps capacity * sizeof(mds_subscription) from overflowing, and n_subscribed <=
  // current keeps the copy below inside the old buffer. Failing either reports MemoryError, as a
  // failed allocation does.
  if (current <= kMaxEntries / 2 && self->n_subscribed <= current)
    grown = static_cast<mds_subscription*>(std::calloc(capacity, sizeof(mds_subscription)));
  // The failure is signalled only through the Python error state, which register_ticker checks
  // with PyErr_Occurred.
  if (!grown) {
    PyErr_SetString(PyExc_MemoryError, "Failed to extend mds_subscription buffer");
    return;
  }
  if (self->subscription_buffer) {
    // Only the used entries are copied; calloc leaves the rest zero.
    std::memcpy(grown, self->subscription_buffer, self->n_subscribed * sizeof(mds_subscription));
    std::free(self->subscription_buffer);
  }
  self->subscription_buffer = grown;
  self->subscription_capacity = capacity;
}

// Registers a ticker not in the table: a new entry at n_subscribed with the service's copy of the
// text. Pure native work, so no Python code can run between choosing the index and counting it.
bool register_ticker(MarketDataServiceObject* self, const char* ticker, size_t* index) {
  if (self->n_subscribed >= self->subscription_capacity) {
    self->vtab->c_subscription_buffer_extend(self);
    if (PyErr_Occurred()) return false;
  }
  // The service keeps its own copy of the text, apart from the record's interned ticker.
  char* copy = strdup(ticker);
  if (!copy) {
    PyErr_SetString(PyExc_MemoryError, "Failed to copy the ticker of a new subscription");
    return false;
  }
  *index = self->n_subscribed;
  mds_subscription& entry = self->subscription_buffer[*index];
  // Zeroing gives the new entry no time, price, count or flags. n_subscribed rises only after the
  // entry is filled.
  std::memset(&entry, 0, sizeof entry);
  entry.ticker = copy;
  ++self->n_subscribed;
  return true;
}

// Undoes a registration whose dict entry could not be stored, if nothing changed the table since.
void unregister_last(MarketDataServiceObject* self, size_t index, const char* copy) {
  // The entry is removed only when it is still the last one and still holds `copy`; otherwise the
  // table is left as it is.
  if (self->n_subscribed != index + 1 || self->subscription_buffer[index].ticker != copy) return;
  std::free(self->subscription_buffer[index].ticker);
  std::memset(&self->subscription_buffer[index], 0, sizeof(mds_subscription));
  --self->n_subscribed;
}

PyObject* confirmation_text(PyObject* key, int32_t dtype) {
  const char* name = c_md_dtype_name(dtype);
  // The type may have no name, so its number is shown instead.
  if (name) return PyUnicode_FromFormat("MDS confirmed [%U] <%s> subscribed!", key, name);
  return PyUnicode_FromFormat("MDS confirmed [%U] <md_data_type %d> subscribed!", key, static_cast<int>(dtype));
}

void mds_c_update_subscription(MarketDataServiceObject* self, md_variant* record) {
  if (!record) {
    PyErr_SetString(PyExc_ValueError, "Cannot update a subscription from a null market data record");
    return;
  }
  if (!record->ticker) {
    PyErr_SetString(PyExc_ValueError, "Market data record has no ticker to subscribe");
    return;
  }
  // This keeps the service alive while logging may run Python code.
  Ref keep = Ref::borrow(as_obj(self));
  // The str key comes from the memo, made once per interned ticker.
  Ref key = ticker_keys.get(record->ticker);
  if (!key) return;
  Ref subscriptions = Ref::borrow(self->subscriptions);
  // The borrowed dict value is held, so a change to the dict during checked_index cannot free it.
  Ref found = Ref::borrow(PyDict_GetItemWithError(subscriptions.get(), key.get()));
  if (!found && PyErr_Occurred()) return;

  size_t index;
  bool registered = false;
  // A known ticker's index comes from the dict and is checked. A new ticker gets an entry
  // natively.
  if (found) {
    if (!checked_index(self, found.get(), record->ticker, kNulTerminated, &index)) return;
  } else {
    if (!register_ticker(self, record->ticker, &index)) return;
    registered = true;
  }
  const int32_t dtype = record->dtype;
  mds_subscription& entry = self->subscription_buffer[index];
  // Time, price and count are stored for every type. A DTYPE_REPORT record updates its entry's
  // price through c_md_price_offset, sets no flag, and then ends in the ValueError below.
  entry.timestamp = record->timestamp;
  entry.market_price = record_price(record);
  ++entry.update_count;
  uint8_t* flag = type_flag(entry, dtype);
  if (flag) *flag = 1;

  if (registered) {
    const char* copy = entry.ticker;
    // The dict maps the key to the entry's index. When storing it fails, the registration is
    // undone so the dict and the table agree.
    Ref value = Ref::steal(PyLong_FromSize_t(index));
    if (!value || PyDict_SetItem(subscriptions.get(), key.get(), value.get()) < 0) {
      unregister_last(self, index, copy);
      return;
    }
    // Logging runs Python (handlers may feed this service); the table is complete by now.
    if (pyrt::log(MODULE, "info", Ref::steal(confirmation_text(key.get(), dtype))) < 0) return;
  }
  // This is raised last, after the table and the dict were updated and the new ticker logged.
  if (!flag) PyErr_Format(PyExc_ValueError, "Unknown md_data_type %d", static_cast<int>(dtype));
}

// The manager is held through *hold, so it lives for the whole call even if set_manager replaces
// the service's field meanwhile.
MonitorManagerObject* manager_of(MarketDataServiceObject* self, Ref* hold) {
  *hold = Ref::borrow(self->monitor_manager);
  return as_mm(hold->get());
}

// Internal records bypass the table and the clock; only the manager sees them.
void mds_c_on_internal_data(MarketDataServiceObject* self, md_variant* record) {
  Ref keep = Ref::borrow(as_obj(self));
  Ref hold;
  MonitorManagerObject* manager = manager_of(self, &hold);
  manager->vtab->c_on_market_data(manager, record);
}

void mds_c_on_market_data(MarketDataServiceObject* self, md_variant* record) {
  if (!record) {
    PyErr_SetString(PyExc_ValueError, "Cannot feed a null market data record");
    return;
  }
  // The time is read before update_subscription, which may run Python code through logging.
  const double timestamp = record->timestamp;
  if (record->dtype == DTYPE_INTERNAL) {
    PyErr_SetString(PyExc_TypeError, "Internal data must be passed in using on_internal_data method");
    return;
  }
  Ref keep = Ref::borrow(as_obj(self));
  self->vtab->c_update_subscription(self, record);
  // The clock advances only when the table update raised nothing. A record of a type without a
  // flag updates its entry but leaves self->timestamp and the monitors untouched.
  if (PyErr_Occurred()) return;
  self->timestamp = timestamp;
  Ref hold;
  MonitorManagerObject* manager = manager_of(self, &hold);
  manager->vtab->c_on_market_data(manager, record);
}

// The record of a record-carrying argument (held by the caller for the whole call).
md_variant* record_of(PyObject* obj, PyTypeObject* type, const char* name, const char* expected) {
  if (!record_kit::check_instance(obj, type, name, expected, false)) return nullptr;
  return quotecore::record_of(obj);
}

void mds_on_internal_data(MarketDataServiceObject* self, PyObject* internal_data, int skip_dispatch) {
  // When a subclass overrides on_internal_data, ran calls the override and returns true. The
  // Python wrappers pass skip_dispatch 1, so an override that calls the base method does not come
  // back here.
  if (!skip_dispatch && m_on_internal_data.ran(as_obj(self), {internal_data})) return;
  // This keeps the argument alive while its record is used.
  Ref keep = Ref::borrow(internal_data);
  md_variant* record = record_of(internal_data, InternalDataType, "internal_data", "InternalData");
  if (record) self->vtab->c_on_internal_data(self, record);
}

void mds_on_market_data(MarketDataServiceObject* self, PyObject* market_data, int skip_dispatch) {
  if (!skip_dispatch && m_on_market_data.ran(as_obj(self), {market_data})) return;
  Ref keep = Ref::borrow(market_data);
  md_variant* record = record_of(market_data, record_kit::MarketDataType, "market_data", "MarketData");
  if (record) self->vtab->c_on_market_data(self, record);
}

double mds_get_market_price(MarketDataServiceObject* self, PyObject* ticker, int skip_dispatch) {
  if (!skip_dispatch) {
    Ref r;
    // found is negative on error and positive when an override answered. The override's result
    // must convert to float; otherwise the answer is NaN with the error set.
    int found = m_get_market_price.call(as_obj(self), {ticker}, &r);
    if (found < 0) return kNaN;
    if (found > 0) {
      double v = PyFloat_AsDouble(r.get());
      return v == -1.0 && PyErr_Occurred() ? kNaN : v;
    }
  }
  if (!pyrt::check_arg_type(ticker, &PyUnicode_Type, "ticker", false, true)) return kNaN;
  Py_ssize_t len;
  const char* text = PyUnicode_AsUTF8AndSize(ticker, &len);
  if (!text) return kNaN;
  Ref key = Ref::borrow(ticker);
  Ref subscriptions = Ref::borrow(self->subscriptions);
  Ref found = Ref::borrow(PyDict_GetItemWithError(subscriptions.get(), key.get()));
  // An unknown ticker gives NaN. A lookup error also gives NaN, with the error set, which
  // py_get_market_price tells apart through PyErr_Occurred.
  if (!found) return kNaN;
  size_t index;
  if (!checked_index(self, found.get(), text, static_cast<size_t>(len), &index)) return kNaN;
  const mds_subscription& entry = self->subscription_buffer[index];
  // An entry that never counted an update gives NaN as well.
  return entry.update_count ? entry.market_price : kNaN;
}

void mds_add_monitor(MarketDataServiceObject* self, PyObject* monitor, int skip_dispatch) {
  if (!skip_dispatch && m_add_monitor.ran(as_obj(self), {monitor})) return;
  Ref keep = Ref::borrow(as_obj(self));
  Ref held = Ref::borrow(monitor);
  Ref id = Ref::steal(PyObject_GetAttr(monitor, names.monitor_id));
  if (!id) return;
  Ref registry = Ref::borrow(self->monitor);
  // A monitor_id already registered through the service is refused with KeyError before the
  // manager is asked.
  int present = PyDict_Contains(registry.get(), id.get());
  if (present < 0) return;
  if (present) {
    PyErr_Format(PyExc_KeyError, "monitor_id %S already exists.", id.get());
    return;
  }
  Ref hold;
  MonitorManagerObject* manager = manager_of(self, &hold);
  // The manager adds first, and the registry takes the monitor only when that raised nothing, so a
  // refused monitor is not left registered.
  manager->vtab->add_monitor(manager, monitor, 0);
  if (PyErr_Occurred()) return;
  PyDict_SetItem(registry.get(), id.get(), monitor);
}

// The id that pop_monitor(monitor_name=...) removes: the last registered monitor of that name.
// Null without an exception when none has it.
PyObject* id_by_name(MarketDataServiceObject* self, PyObject* monitor_name) {
  // A list snapshot is walked because the attribute lookups and comparisons below run Python code
  // that may change the dict.
  Ref snapshot = Ref::steal(PyDict_Values(self->monitor));
  if (!snapshot) return nullptr;
  Ref chosen;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
    Ref monitor = Ref::borrow(PyList_GET_ITEM(snapshot.get(), i));
    Ref name = Ref::steal(PyObject_GetAttr(monitor.get(), names.name));
    if (!name) return nullptr;
    int equal = PyObject_RichCompareBool(name.get(), monitor_name, Py_EQ);
    if (equal < 0) return nullptr;
    // The loop goes on after a match, so the last match wins: monitors named "x" with ids 1 then 2
    // give 2.
    if (!equal) continue;
    chosen = Ref::steal(PyObject_GetAttr(monitor.get(), names.monitor_id));
    if (!chosen) return nullptr;
  }
  return chosen.release();
}

void log_error(PyObject* text) { pyrt::log(MODULE, "error", Ref::steal(text)); }

void mds_pop_monitor(MarketDataServiceObject* self, int nargs, PyObject* monitor, PyObject* monitor_id,
                     PyObject* monitor_name, int skip_dispatch) {
  // Parameters past the count given, or passed as null, are None.
  PyObject* given[3] = {monitor, monitor_id, monitor_name};
  // With nargs 2, monitor_name is treated as None even when a pointer is passed.
  for (int i = 0; i < 3; ++i)
    if (i >= nargs || !given[i]) given[i] = Py_None;
  if (!skip_dispatch) {
    // The override gets the selectors that were given, by keyword.
    PyObject* values[3];
    PyObject* keys[3];
    PyObject* const all_keys[3] = {names.monitor, names.monitor_id, names.monitor_name};
    size_t n = 0;
    // Only the non-None selectors reach the override, by keyword. pop_monitor(monitor_id=5) calls
    // it with monitor_id=5 alone; with none given, it is called with no arguments.
    for (int i = 0; i < 3; ++i) {
      if (given[i] == Py_None) continue;
      values[n] = given[i];
      keys[n++] = all_keys[i];
    }
    Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!kwnames) return;
    for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(keys[i]));
    if (m_pop_monitor.ran(as_obj(self), pyrt::Args(values, n, n ? kwnames.get() : nullptr))) return;
  }
  if (given[2] != Py_None && !pyrt::check_arg_type(given[2], &PyUnicode_Type, "monitor_name", true, true)) return;
  Ref keep = Ref::borrow(as_obj(self));
  Ref held[3] = {Ref::borrow(given[0]), Ref::borrow(given[1]), Ref::borrow(given[2])};
  Ref id;
  // Selectors are tried in the order monitor_id, monitor_name, monitor. An unknown name, or no
  // selector at all, is only logged at error level, and the call returns with no exception.
  if (given[1] != Py_None) {
    id = held[1];
  } else if (given[2] != Py_None) {
    id = Ref::steal(id_by_name(self, given[2]));
    if (!id) {
      if (!PyErr_Occurred()) log_error(PyUnicode_FromFormat("monitor_name %U not registered.", given[2]));
      return;
    }
  } else if (given[0] != Py_None) {
    id = Ref::steal(PyObject_GetAttr(given[0], names.monitor_id));
    if (!id) return;
  } else {
    log_error(PyUnicode_FromString("must assign a monitor, or monitor_id, or monitor_name to pop."));
    return;
  }
  // The registry entry goes first. An id not registered through the service raises KeyError, and
  // the manager is not asked.
  if (pop_key(self->monitor, id.get()) < 0) return;
  Ref hold;
  MonitorManagerObject* manager = manager_of(self, &hold);
  manager->vtab->pop_monitor(manager, id.get(), 0);
}

void mds_set_manager(MarketDataServiceObject* self, PyObject* manager, int skip_dispatch) {
  if (!skip_dispatch && m_set_manager.ran(as_obj(self), {manager})) return;
  if (!pyrt::check_arg_type(manager, &MonitorManagerType, "manager", false)) return;
  Ref keep = Ref::borrow(as_obj(self));
  Ref incoming = Ref::borrow(manager);
  // The items snapshot keeps each monitor alive between its removal and its re-adding.
  Ref snapshot = Ref::steal(PyDict_Items(self->monitor));
  if (!snapshot) return;
  const Py_ssize_t n = PyList_GET_SIZE(snapshot.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(snapshot.get(), i));
    // Each monitor is popped by id (nargs 2 passes only monitor_id) with dispatch on, so subclass
    // overrides of pop_monitor and add_monitor run. Monitors added straight to the old manager
    // stay with it.
    self->vtab->pop_monitor(self, 2, nullptr, PyTuple_GET_ITEM(item.get(), 0), nullptr, 0);
    if (PyErr_Occurred()) return;
  }
  // The manager is swapped only after every pop succeeded.
  pyrt::set_field(self->monitor_manager, manager);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(snapshot.get(), i));
    self->vtab->add_monitor(self, PyTuple_GET_ITEM(item.get(), 1), 0);
    // An error stops the loop: monitors before it are in the new manager, and the rest are in
    // neither registry.
    if (PyErr_Occurred()) return;
  }
}

void mds_clear(MarketDataServiceObject* self, int skip_dispatch) {
  if (!skip_dispatch && m_clear.ran(as_obj(self))) return;
  Ref keep = Ref::borrow(as_obj(self));
  // The table and both dicts are emptied before the manager is cleared. The clock returns to NaN
  // only when the manager's clear raised nothing.
  free_table(self);
  Ref subscriptions = Ref::borrow(self->subscriptions);
  PyDict_Clear(subscriptions.get());
  Ref registry = Ref::borrow(self->monitor);
  PyDict_Clear(registry.get());
  Ref hold;
  MonitorManagerObject* manager = manager_of(self, &hold);
  manager->vtab->clear(manager, 0);
  if (PyErr_Occurred()) return;
  self->timestamp = kNaN;
}

const MarketDataServiceMethods mds_methods{mds_c_subscription_buffer_extend,
                                           mds_c_update_subscription,
                                           mds_c_on_internal_data,
                                           mds_c_on_market_data,
                                           mds_on_internal_data,
                                           mds_on_market_data,
                                           mds_get_market_price,
                                           mds_set_manager,
                                           mds_add_monitor,
                                           mds_pop_monitor,
                                           mds_clear};

// ---- Python wrappers ----------------------------------------------------------------------------
PyObject* py_on_internal_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref arg = pyrt::parse_one("on_internal_data", "internal_data", args, nargs, kwnames);
  if (!arg) return nullptr;
  PyObject* a = arg.get();
  if (!record_kit::check_instance(a, InternalDataType, "internal_data", "InternalData", false)) return nullptr;
  // skip_dispatch 1 is passed because the call already reached this method, so any override is not
  // consulted again. The argument type is checked just above.
  mds_on_internal_data(as_mds(self), a, 1);
  return none_or_error();
}

PyObject* py_on_market_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref arg = pyrt::parse_one("on_market_data", "market_data", args, nargs, kwnames);
  if (!arg) return nullptr;
  PyObject* a = arg.get();
  mds_on_market_data(as_mds(self), a, 1);  // checks the argument before anything else
  return none_or_error();
}

PyObject* py_get_market_price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref arg = pyrt::parse_one("get_market_price", "ticker", args, nargs, kwnames);
  if (!arg) return nullptr;
  PyObject* a = arg.get();
  if (!pyrt::check_arg_type(a, &PyUnicode_Type, "ticker", false, true)) return nullptr;
  double v = mds_get_market_price(as_mds(self), a, 1);
  // NaN is also a valid price, so only the error state tells a failure.
  if (PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(v);
}

PyObject* py_set_manager(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref arg = pyrt::parse_one("set_manager", "manager", args, nargs, kwnames);
  if (!arg) return nullptr;
  PyObject* a = arg.get();
  if (!pyrt::check_arg_type(a, &MonitorManagerType, "manager", false)) return nullptr;
  mds_set_manager(as_mds(self), a, 1);
  return none_or_error();
}

PyObject* py_add_monitor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref arg = pyrt::parse_one("add_monitor", "monitor", args, nargs, kwnames);
  if (!arg) return nullptr;
  PyObject* a = arg.get();
  mds_add_monitor(as_mds(self), a, 1);
  return none_or_error();
}

PyObject* py_pop_monitor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const params[] = {"monitor", "monitor_id", "monitor_name", nullptr};
  pyrt::Params<3> a;
  if (pyrt::parse_fastcall({"pop_monitor", params, 3, 0}, args, nargs, kwnames, a) < 0) return nullptr;
  if (a[2] && !pyrt::check_arg_type(a[2], &PyUnicode_Type, "monitor_name", true, true)) return nullptr;
  // Absent parameters arrive as null and become None inside mds_pop_monitor.
  mds_pop_monitor(as_mds(self), 3, a[0], a[1], a[2], 1);
  return none_or_error();
}

PyObject* py_clear(PyObject* self, PyObject*) {
  mds_clear(as_mds(self), 1);
  return none_or_error();
}

// service(market_data): straight to the native feed; an override of on_market_data is not used.
PyObject* mds_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const params[] = {"market_data", nullptr};
  pyrt::Params<1> md;
  if (pyrt::parse_args({"__call__", params, 1, 1}, args, kwargs, md) < 0) return nullptr;
  md_variant* record = record_of(md[0], record_kit::MarketDataType, "market_data", "MarketData");
  if (!record) return nullptr;
  mds_c_on_market_data(as_mds(self), record);
  return none_or_error();
}

// service[monitor_id]: the monitor registered through the service under that id.
PyObject* mds_subscript(PyObject* self, PyObject* key) {
  Ref registry = Ref::borrow(as_mds(self)->monitor);
  Ref id = Ref::borrow(key);
  PyObject* monitor = PyDict_GetItemWithError(registry.get(), id.get());
  if (monitor) return Py_NewRef(monitor);
  // The key becomes the KeyError's only argument, tuples included.
  if (!PyErr_Occurred()) raise_key_error(id.get());
  return nullptr;
}

// len() counts subscribed tickers, while subscripting looks up monitors.
Py_ssize_t mds_length(PyObject* self) { return static_cast<Py_ssize_t>(as_mds(self)->n_subscribed); }

// ---- properties ---------------------------------------------------------------------------------
PyObject* get_market_price_map(PyObject* o, void*) {
  MarketDataServiceObject* self = as_mds(o);
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  // Nothing below runs Python code, but the table is read afresh at each step all the same.
  for (size_t i = 0; i < self->n_subscribed; ++i) {
    const mds_subscription& entry = self->subscription_buffer[i];
    // Entries without an update are left out.
    if (!entry.update_count) continue;
    Ref key = Ref::steal(PyUnicode_FromString(entry.ticker));
    // The Ref stays empty when the key failed, so the test below catches both failures.
    Ref price = key ? Ref::steal(PyFloat_FromDouble(entry.market_price)) : Ref();
    if (!price || PyDict_SetItem(out.get(), key.get(), price.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* market_datetime(MarketDataServiceObject* self) {
  // With no record accepted yet, the result is None.
  if (std::isnan(self->timestamp)) Py_RETURN_NONE;
  Ref profile = Ref::borrow(self->profile);
  // The profile must be an ExchangeProfile, whose method turns the Unix time into a datetime.
  if (!profile || !PyObject_TypeCheck(profile.get(), record_kit::ExchangeProfileType)) {
    PyErr_SetString(PyExc_RuntimeError, "The service has no exchange profile");
    return nullptr;
  }
  auto* p = reinterpret_cast<sessiongrid::ExchangeProfileObject*>(profile.get());
  return p->vtab->c_timestamp_to_datetime(p, self->timestamp);
}

PyObject* get_market_time(PyObject* o, void*) { return market_datetime(as_mds(o)); }

PyObject* get_market_date(PyObject* o, void*) {
  Ref dt = Ref::steal(market_datetime(as_mds(o)));
  // None and errors pass through unchanged.
  if (!dt || dt.get() == Py_None) return dt.release();
  return PyObject_CallMethod(dt.get(), "date", nullptr);
}

// A null field reads as None.
PyObject* get_field(PyObject* field) { return Py_NewRef(field ? field : Py_None); }
PyObject* get_subscriptions(PyObject* o, void*) { return get_field(as_mds(o)->subscriptions); }
PyObject* get_profile(PyObject* o, void*) { return get_field(as_mds(o)->profile); }
PyObject* get_monitor(PyObject* o, void*) { return get_field(as_mds(o)->monitor); }
PyObject* get_monitor_manager(PyObject* o, void*) { return get_field(as_mds(o)->monitor_manager); }
PyObject* get_timestamp(PyObject* o, void*) { return PyFloat_FromDouble(as_mds(o)->timestamp); }
PyObject* get_n_subscribed(PyObject* o, void*) { return PyLong_FromSize_t(as_mds(o)->n_subscribed); }

// ---- object life --------------------------------------------------------------------------------
PyObject* mds_new(PyTypeObject* type, PyObject*, PyObject*) {
  // On a failure below, o releases the partly built object. mds_finalize skips an object missing a
  // field, and mds_dealloc clears only non-null fields.
  Ref o = Ref::steal(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  MarketDataServiceObject* self = as_mds(o.get());
  self->vtab = &mds_methods;
  self->timestamp = kNaN;
  self->monitor_manager = new_monitor_manager();
  if (!self->monitor_manager) return nullptr;
  self->subscriptions = PyDict_New();
  if (!self->subscriptions) return nullptr;
  // Until __init__ runs, the profile is the bound PROFILE, or None.
  self->profile = Py_NewRef(record_kit::PROFILE && *record_kit::PROFILE ? *record_kit::PROFILE : Py_None);
  self->monitor = PyDict_New();
  if (!self->monitor) return nullptr;
  return o.release();
}

// MarketDataService(profile=None): None means the PROFILE bound at this moment.
int mds_init(PyObject* o, PyObject* args, PyObject* kwargs) {
  static const char* const params[] = {"profile", nullptr};
  pyrt::Params<1> parsed;
  if (pyrt::parse_args({"__init__", params, 1, 0}, args, kwargs, parsed) < 0) return -1;
  PyObject* profile = parsed[0];
  // An explicit profile must be an ExchangeProfile or None.
  if (profile && !pyrt::check_arg_type(profile, record_kit::ExchangeProfileType, "profile", true)) return -1;
  if (!profile || profile == Py_None) {
    profile = record_kit::PROFILE ? *record_kit::PROFILE : nullptr;
    // Unlike mds_new, which falls back to None, __init__ refuses with RuntimeError when PROFILE is
    // unbound or not an ExchangeProfile.
    if (!profile || !PyObject_TypeCheck(profile, record_kit::ExchangeProfileType)) {
      PyErr_SetString(PyExc_RuntimeError, "The active exchange profile PROFILE is not available");
      return -1;
    }
  }
  pyrt::set_field(as_mds(o)->profile, profile);
  return 0;
}

int mds_traverse(PyObject* o, visitproc visit, void* arg) {
  MarketDataServiceObject* self = as_mds(o);
  // Only the four object fields are visited; the table's ticker copies are C strings.
  Py_VISIT(self->subscriptions);
  Py_VISIT(self->profile);
  Py_VISIT(self->monitor);
  Py_VISIT(self->monitor_manager);
  return 0;
}

// Breaks cycles through the dicts (monitors that refer back to their service) and keeps every
// field in place, so nothing that still runs meets a missing one.
int mds_tp_clear(PyObject* o) {
  MarketDataServiceObject* self = as_mds(o);
  if (self->subscriptions) PyDict_Clear(self->subscriptions);
  if (self->monitor) PyDict_Clear(self->monitor);
  return 0;
}

// Destruction runs the overridable clear while the object is whole; its failure is reported as
// unraisable, except an interrupt, which nobody here can take: it is raised again in the main
// thread at its next check.
void mds_finalize(PyObject* o) {
  MarketDataServiceObject* self = as_mds(o);
  if (!self->vtab || !self->monitor_manager || !self->subscriptions || !self->monitor) return;
  pyrt::ErrorGuard pending;
  // skip_dispatch 0 is passed, so a subclass override of clear runs here.
  self->vtab->clear(self, 0);
  pyrt::report_without_caller(o);
}

void mds_dealloc(PyObject* o) {
  // A finaliser that made the object reachable again stops destruction here.
  if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected by the finaliser
  // The object is untracked before its fields are cleared, so the collector cannot meet a
  // half-freed object.
  PyObject_GC_UnTrack(o);
  MarketDataServiceObject* self = as_mds(o);
  // Whatever an overriding clear left behind is freed here.
  free_table(self);
  Py_CLEAR(self->subscriptions);
  Py_CLEAR(self->profile);
  Py_CLEAR(self->monitor);
  Py_CLEAR(self->monitor_manager);
  Py_TYPE(o)->tp_free(o);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
using pyrt::fastcall;

PyMethodDef mds_py_methods[] = {
    {"on_internal_data", fastcall(py_on_internal_data), kFast,
     "MarketDataService.on_internal_data(self, InternalData internal_data)"},
    {"on_market_data", fastcall(py_on_market_data), kFast,
     "MarketDataService.on_market_data(self, MarketData market_data)"},
    {"get_market_price", fastcall(py_get_market_price), kFast,
     "MarketDataService.get_market_price(self, str ticker) -> float"},
    {"set_manager", fastcall(py_set_manager), kFast, "MarketDataService.set_manager(self, MonitorManager manager)"},
    {"add_monitor", fastcall(py_add_monitor), kFast, "MarketDataService.add_monitor(self, monitor)"},
    {"pop_monitor", fastcall(py_pop_monitor), kFast,
     "MarketDataService.pop_monitor(self, monitor=None, monitor_id=None, str monitor_name=None)"},
    {"clear", py_clear, METH_NOARGS, "MarketDataService.clear(self)"},
    {"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef mds_getset[] = {
    {"market_price", get_market_price_map, nullptr, "ticker -> last price, in registration order (a new dict)",
     nullptr},
    {"market_time", get_market_time, nullptr, "datetime of the last record accepted, or None", nullptr},
    {"market_date", get_market_date, nullptr, "date of the last record accepted, or None", nullptr},
    {"subscriptions", get_subscriptions, nullptr, "ticker -> entry index", nullptr},
    {"profile", get_profile, nullptr, "the exchange profile of market_time and market_date", nullptr},
    {"timestamp", get_timestamp, nullptr, "Unix time of the last record accepted (NaN before any)", nullptr},
    {"n_subscribed", get_n_subscribed, nullptr, "number of registered tickers", nullptr},
    {"monitor", get_monitor, nullptr, "monitor_id -> monitor, for monitors registered through the service", nullptr},
    {"monitor_manager", get_monitor_manager, nullptr, "the manager that feeds the monitors", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The mapping and sequence slots report the same length, so len() gives the ticker count either
// way.
PyMappingMethods mds_as_mapping = [] {
  PyMappingMethods m{};
  m.mp_length = mds_length;
  m.mp_subscript = mds_subscript;
  return m;
}();

PySequenceMethods mds_as_sequence = [] {
  PySequenceMethods s{};
  s.sq_length = mds_length;
  return s;
}();

}  // namespace

PyTypeObject MarketDataServiceType = [] {
  // BASETYPE lets Python subclasses override methods through the Overridable entries; HAVE_GC
  // enables mds_traverse and mds_tp_clear.
  PyTypeObject t = pyrt::static_type("varnel.engine.c_feedhub.MarketDataService", sizeof(MarketDataServiceObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_new = mds_new;
  t.tp_init = mds_init;
  t.tp_dealloc = mds_dealloc;
  t.tp_finalize = mds_finalize;
  t.tp_traverse = mds_traverse;
  t.tp_clear = mds_tp_clear;
  t.tp_call = mds_call;
  t.tp_as_mapping = &mds_as_mapping;
  t.tp_as_sequence = &mds_as_sequence;
  t.tp_methods = mds_py_methods;
  t.tp_getset = mds_getset;
  t.tp_doc =
      "MarketDataService(ExchangeProfile profile=None): last price and time per ticker, and the monitors "
      "fed with every record.";
  return t;
}();

int ready_market_data_service(PyObject* m) {
  if (pyrt::add_type(m, &MarketDataServiceType, "MarketDataService") < 0) return -1;
  // The native method table is attached only after the type has been added to the module.
  return pyrt::set_method_table(&MarketDataServiceType, &mds_methods);
}

}  // namespace feedhub
