// SimMatchEx: the Python face of the simulated exchange for one ticker. It owns a matching core,
// keeps the working and finished orders in dicts, and connects the core to an event engine: a
// native engine gets the core itself (binding.cpp), any other engine gets Python handlers.
#include "internal.h"

#include <datetime.h>

#include <cmath>
#include <cstring>

namespace fillforge {

using pyrt::Ref;

PyTypeObject SimMatchExType;

md_trade_instruction* instruction_of(PyObject* order) {
  if (!PyObject_TypeCheck(order, TradeInstructionType)) return nullptr;
  md_variant* header = reinterpret_cast<quotecore::MarketDataObject*>(order)->header;
  return header && header->dtype == DTYPE_INSTRUCTION ? reinterpret_cast<md_trade_instruction*>(header) : nullptr;
}

namespace {

SimMatchExMethods sim_methods;

// ---- helpers -------------------------------------------------------------------------------------

matching_core* core_of(PyObject* self) {
  matching_core* core = as_sim(self)->core;
  if (!core) PyErr_Format(PyExc_RuntimeError, "%.200s has no matching core", Py_TYPE(self)->tp_name);
  return core;
}

PyObject* class_name(PyObject* self) {
  return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

PyObject* not_deletable() {
  PyErr_SetString(PyExc_NotImplementedError, "__del__");
  return nullptr;
}

// Concatenates str() of each piece (each piece a new reference; null marks a failure).
PyObject* concat(std::initializer_list<PyObject*> pieces) {
  Ref list = Ref::steal(PyList_New(0));
  bool ok = static_cast<bool>(list);
  for (PyObject* piece : pieces) {
    Ref owned = Ref::steal(piece);
    Ref text = ok && owned ? Ref::steal(PyObject_Str(owned.get())) : Ref();
    ok = text && PyList_Append(list.get(), text.get()) == 0;
  }
  if (!ok) return nullptr;
  Ref empty = Ref::steal(PyUnicode_FromString(""));
  return empty ? PyUnicode_Join(empty.get(), list.get()) : nullptr;
}
PyObject* text(const char* s) { return PyUnicode_FromString(s); }
PyObject* borrowed(PyObject* o) { return Py_NewRef(o); }

// The record of a trade instruction, type checked; null with ValueError when it holds none.
md_trade_instruction* instruction_record(PyObject* order) {
  md_trade_instruction* record = instruction_of(order);
  if (!record)
    PyErr_Format(PyExc_ValueError, "This %.200s object holds no trade instruction record", Py_TYPE(order)->tp_name);
  return record;
}

PyObject* duplicate_text(PyObject* order) {
  return concat({text("Invalid instruction "), borrowed(order), text(", OrderId already in working or history")});
}

PyObject* duplicate_error(PyObject* order) {
  Ref message = Ref::steal(duplicate_text(order));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

// Why an order that passed the id check cannot be launched all the same, as a new str; null when it
// can (null with an exception set when the text cannot be made: check PyErr_Occurred). The core
// holds this very object already (its id was reset while it works): a second node would take every
// trade twice. Or it is filled, with nothing left to fill (its id left `history` with clear(), or
// it was renamed). Read natively: Python runs only to make the text of a refusal.
PyObject* relaunch_refusal(matching_core* core, PyObject* order, const md_trade_instruction* record) {
  if (c_matching_core_find_object(core, as_core_object(order))) return duplicate_text(order);
  if (record->order_state != STATE_FILLED) return nullptr;
  return concat(
      {text("Invalid instruction "), borrowed(order), text(", it is filled; reset() it before launching it again")});
}

// 1 when `id` is a key of `working` or `history`, 0 when of neither, -1 with the error of a look-up
// (a dict set to None, a key's __eq__).
int known_id(PyObject* self, PyObject* id) {
  for (PyObject* SimMatchExObject::*field : {&SimMatchExObject::working, &SimMatchExObject::history}) {
    Ref dict = Ref::borrow(as_sim(self)->*field);
    const int found = PySequence_Contains(dict.get(), id);
    if (found != 0) return found;
  }
  return 0;
}

// The key of an exchange ticker that no record can carry (empty, holding a NUL, not encodable): no
// record's ticker has its address or its text.
constexpr char kUncarriedTicker[] = "";

// Whether a record of the ticker `theirs` (the record's interned pointer, or null) is one this
// exchange takes: any record when the exchange has no ticker, else one of its ticker. Records
// carry the pointer the exchange interned unless they were made in the other kind of memory; only
// then are the texts compared. Read natively: no Python code runs between this answer and what it
// allows.
inline bool takes_ticker(const SimMatchExObject* s, const char* theirs) {
  const char* mine = s->ticker_key;  // null only without a ticker
  if (theirs == mine) [[likely]]
    return true;
  return !mine || (theirs && std::strcmp(theirs, mine) == 0);
}

// Sets the exchange's ticker (None or a str) with its interned text.
bool store_ticker(PyObject* self, PyObject* value) {
  const char* key = nullptr;
  if (value != Py_None) {
    key = kUncarriedTicker;
    Py_ssize_t len;
    const char* text = PyUnicode_AsUTF8AndSize(value, &len);
    if (!text) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
      PyErr_Clear();
    } else if (!c_md_ticker_refusal(text, static_cast<size_t>(len))) {
      key = md_intern_ticker(MD_DEFAULT_ALLOCATOR ? *MD_DEFAULT_ALLOCATOR : nullptr, C_POOL, C_INTRA_POOL, text,
                             static_cast<size_t>(len), true);
      if (!key) {
        PyErr_SetString(PyExc_MemoryError, "Failed to intern ticker string");
        return false;
      }
    }
  }
  SimMatchExObject* s = as_sim(self);
  s->ticker_key = key;
  pyrt::set_field(s->ticker, value);
  return true;
}

// "<what> <object>, <whose> ticker 'BBB' is not this exchange's ticker 'AAA'" (a record without a
// ticker shows None), as a new str; null with an exception set.
PyObject* ticker_mismatch(PyObject* self, const char* what, PyObject* object, const char* whose, const char* theirs) {
  Ref ticker = theirs
                   ? Ref::steal(PyUnicode_DecodeUTF8(theirs, static_cast<Py_ssize_t>(std::strlen(theirs)), "replace"))
                   : Ref::borrow(Py_None);
  Ref ticker_repr = ticker ? Ref::steal(PyObject_Repr(ticker.get())) : Ref();
  Ref exchange = ticker_repr ? Ref::borrow(as_sim(self)->ticker) : Ref();
  Ref exchange_repr = exchange ? Ref::steal(PyObject_Repr(exchange.get())) : Ref();
  if (!exchange_repr) return nullptr;
  return concat({text(what), borrowed(object), text(", "), text(whose), text(" ticker "), ticker_repr.release(),
                 text(" is not this exchange's ticker "), exchange_repr.release()});
}

// random.Random(seed) through the module's py_random.
PyObject* make_random(uint64_t seed) {
  Ref module = Ref::steal(module_attr("py_random"));
  Ref value = module ? Ref::steal(PyLong_FromUnsignedLongLong(seed)) : Ref();
  return value ? PyObject_CallMethod(module.get(), "Random", "O", value.get()) : nullptr;
}

// A seed argument: None draws 64 random bits, anything else converts to an unsigned 64-bit integer.
bool read_seed(PyObject* value, uint64_t* out) {
  Ref number;
  if (!value || value == Py_None) {
    Ref module = Ref::steal(module_attr("py_random"));
    number = module ? Ref::steal(PyObject_CallMethod(module.get(), "getrandbits", "i", 64)) : Ref();
  } else {
    number = Ref::steal(PyNumber_Long(value));
  }
  return number && pyrt::to_int(number.get(), out, "uint64_t");
}

bool apply_seed(PyObject* self, uint64_t seed) {
  Ref random = Ref::steal(make_random(seed));
  if (!random) return false;
  SimMatchExObject* s = as_sim(self);
  s->seed = seed;
  c_matching_core_reseed(s->core, seed);
  pyrt::set_field(s->random, random.get());
  return true;
}

// The clock for a log line, as "%Y-%m-%d %H:%M:%S" of the active profile's datetime. A clock the
// calendar cannot show (a record fed with such a timestamp) is written as its number: the line
// tells about work already done, which must not then be reported as failed.
PyObject* time_text(PyObject* self) {
  const double timestamp = as_sim(self)->core->timestamp;
  Ref when = Ref::steal(record_kit::profile_datetime(timestamp));
  if (!when) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
    PyErr_Clear();
    Ref number = Ref::steal(PyFloat_FromDouble(timestamp));
    return number ? PyObject_Repr(number.get()) : nullptr;
  }
  // Written here from the datetime's fields, for the years whose text is the same everywhere. The
  // interpreter's strftime writes the others (how a year before 1000 is padded depends on the C
  // library and the Python version) and any other class of datetime.
  const int year = PyDateTime_CheckExact(when.get()) ? PyDateTime_GET_YEAR(when.get()) : 0;
  if (year < 1000 || year > 9999) return PyObject_CallMethod(when.get(), "strftime", "s", "%Y-%m-%d %H:%M:%S");
  PyObject* text = PyUnicode_New(19, 127);
  if (!text) return nullptr;
  char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text));
  auto put = [&out](int value, int digits, char after) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
    out += digits;
    if (after) *out++ = after;
  };
  put(year, 4, '-');
  put(PyDateTime_GET_MONTH(when.get()), 2, '-');
  put(PyDateTime_GET_DAY(when.get()), 2, ' ');
  put(PyDateTime_DATE_GET_HOUR(when.get()), 2, ':');
  put(PyDateTime_DATE_GET_MINUTE(when.get()), 2, ':');
  put(PyDateTime_DATE_GET_SECOND(when.get()), 2, 0);
  return text;
}

}  // namespace

PyObject* launch_refusal(PyObject* self, PyObject* order, const md_trade_instruction* record) {
  if (reinterpret_cast<orderkit::TradeInstructionObject*>(order)->trades == Py_None)
    return concat({text("Invalid instruction "), borrowed(order),
                   text(", it has no trades dict (rebuilt by copy, pickle or from_bytes) and cannot be launched")});
  if (takes_ticker(as_sim(self), record->header.ticker)) return nullptr;
  return ticker_mismatch(self, "Invalid instruction ", order, "its", record->header.ticker);
}

namespace {

// The refusal of a record of another ticker, as a new str; null with an exception set. Native
// callers give no object: the text shows a copy of the record.
PyObject* other_ticker_text(PyObject* self, PyObject* market_data, const md_variant* record) {
  Ref object = market_data ? Ref::borrow(market_data) : Ref::steal(owning_record_copy(record));
  return object ? ticker_mismatch(self, "Invalid market data ", object.get(), "the record's", record->ticker) : nullptr;
}

}  // namespace

PyObject* raise_other_ticker(PyObject* self, PyObject* market_data, const md_variant* record) {
  Ref message = Ref::steal(other_ticker_text(self, market_data, record));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

bool warn_other_ticker(PyObject* self, PyObject* market_data, const md_variant* record) {
  SimMatchExObject* s = as_sim(self);
  if (s->warned_other_ticker) return true;
  s->warned_other_ticker = 1;  // first: a handler of the warning may put such records again
  Ref message = Ref::steal(other_ticker_text(self, market_data, record));
  Ref full = message ? Ref::steal(PyUnicode_FromFormat(
                           "%U; records of other tickers put on its topics are ignored (said once)", message.get()))
                     : Ref();
  return pyrt::log(MODULE, "warning", std::move(full)) == 0;
}

int feed_record(PyObject* self, const md_variant* record) {
  if (!takes_ticker(as_sim(self), record->ticker)) [[unlikely]]
    return FEED_OTHER_TICKER;
  matching_core* core = as_sim(self)->core;
  const uint64_t holds = core ? core->unpriced_bar_holds : 0;
  const int result = c_matching_core_on_market_data(core, record);
  SimMatchExObject* s = as_sim(self);
  if (!s->core || s->core->unpriced_bar_holds == holds || s->warned_unpriced_bars) return result;
  s->warned_unpriced_bars = 1;
  // Bar sources often leave the notional out; market orders then wait for data with a price.
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "%s %R: bars without notional cannot fill market orders (a bar with volume but notional 0 has no average "
      "price); market orders stay working until data with a price arrives",
      Py_TYPE(self)->tp_name, s->ticker ? s->ticker : Py_None));
  return pyrt::log(MODULE, "warning", std::move(message)) == 0 ? result : FEED_WARNING_FAILED;
}

// The instruction record of an order taken from an event, or null when the event path ignores the
// object (not an instruction its constructor made and owns).
md_trade_instruction* event_record(PyObject* order) {
  md_trade_instruction* record = instruction_of(order);
  auto* md = reinterpret_cast<quotecore::MarketDataObject*>(order);
  return record && md->data_addr && md->owner ? record : nullptr;
}

matching_core_order_node* named_node(matching_core* core, PyObject* order) {
  const md_trade_instruction* record = instruction_of(order);
  if (!record) return nullptr;
  matching_core_order_node* node = c_matching_core_find_object(core, as_core_object(order));
  return node ? node : c_matching_core_find_order(core, &record->order_id);
}

int cancel_launched(matching_core* core, const matching_core_order_node* node) {
  long_md_id id = node->order_id;  // the node may go during the cancel
  return c_matching_core_cancel(core, &id);
}

void launch_event(PyObject* self, PyObject* order) {
  md_trade_instruction* record = nullptr;
  matching_core* core = as_sim(self)->core;
  c_matching_core_prefetch_object(core, as_core_object(order));  // looked up after the checks below
  // Whoever put the event cannot be raised to: a refusal is logged, an error reported (or held).
  // True when the order is refused or the checks failed.
  auto refused = [self](Ref reason) {
    if (!reason && !PyErr_Occurred()) return false;
    if (!PyErr_Occurred()) pyrt::log(MODULE, "warning", std::move(reason));
    pyrt::report_or_hold(self);
    return true;
  };
  // The checks may run Python code (the order's repr, an id's __eq__, a `history` subclass's
  // __contains__, a collection's finalisers) that rewrites this order, or renames it: when any
  // instruction was written meanwhile they are made again, until a pass sees no write, so the order
  // is launched only under an id checked since its last change.
  for (;;) {
    const uint64_t writes = *md_instruction_changes;
    if (!(record = event_record(order))) return;
    Ref reason = Ref::steal(launch_refusal(self, order, record));
    if (!reason && !PyErr_Occurred()) {
      // The id the core launches it under, which its watcher makes the key in `working`.
      Ref id = Ref::steal(get_long_id(&record->order_id));
      const int known = id ? known_id(self, id.get()) : -1;
      if (known > 0) reason = Ref::steal(duplicate_text(order));
    }
    if (refused(std::move(reason))) return;
    if (*md_instruction_changes == writes) break;
  }
  // Last, as it runs no Python code unless it refuses: nothing changes the order between it and the
  // launch.
  if (refused(Ref::steal(relaunch_refusal(core, order, record)))) return;
  c_matching_core_launch(core, record, as_core_object(order));
}

namespace {

// ---- registration --------------------------------------------------------------------------------
// A TopicSet's topic field, or the attribute of another object that serves as a topic set.
PyObject* topic_field(PyObject* topic_set, const char* name, PyObject* topicdesk::TopicSetObject::*field) {
  if (TopicSetType && PyObject_TypeCheck(topic_set, TopicSetType)) {
    PyObject* topic = reinterpret_cast<topicdesk::TopicSetObject*>(topic_set)->*field;
    return Py_XNewRef(topic ? topic : Py_None);
  }
  return PyObject_GetAttrString(topic_set, name);
}

// topic_set.<name>(ticker=ticker)
PyObject* ticker_topic(PyObject* topic_set, const char* name, PyObject* topicdesk::TopicSetObject::*field,
                       PyObject* ticker) {
  Ref generic = Ref::steal(topic_field(topic_set, name, field));
  if (!generic) return nullptr;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "ticker", ticker));
  Ref empty = kwargs ? Ref::steal(PyTuple_New(0)) : Ref();
  return empty ? PyObject_Call(generic.get(), empty.get(), kwargs.get()) : nullptr;
}

bool require_topic(PyObject* topic) {
  if (PyObject_TypeCheck(topic, TopicType)) return true;
  pyrt::raise_expected(TopicType->tp_name, topic);
  return false;
}

// Undoes the current registration: unbinds the core, or removes the handlers from the Python engine
// they were registered on. Every handler removal is tried; the first error is raised (an interrupt
// met later takes the place of an ordinary one).
bool undo_registration(PyObject* self) {
  SimMatchExObject* s = as_sim(self);
  if (s->core && s->core->binding) c_matching_core_unregister(s->core);
  Ref engine = Ref::steal(s->handler_engine);
  Ref handlers = Ref::steal(s->handlers);
  s->handler_engine = nullptr;
  s->handlers = nullptr;
  if (!engine || !handlers) return true;
  pyrt::TakenError first;  // the first removal's error; the later ones are dropped, interrupts aside
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(handlers.get()); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(handlers.get(), i);
    Ref method = Ref::steal(PyObject_GetAttrString(engine.get(), "unregister_handler"));
    Ref kwargs = method ? Ref::steal(Py_BuildValue("{s:O,s:O}", "topic", PyTuple_GET_ITEM(pair, 0), "handler",
                                                   PyTuple_GET_ITEM(pair, 1)))
                        : Ref();
    Ref empty = kwargs ? Ref::steal(PyTuple_New(0)) : Ref();
    Ref r = empty ? Ref::steal(PyObject_Call(method.get(), empty.get(), kwargs.get())) : Ref();
    if (!r) pyrt::keep_first_error(first, pyrt::take_error());
  }
  if (first.empty()) return true;
  pyrt::restore_error(first);
  return false;
}

PyObject* make_hook(PyObject* topic, PyObject* hook_context) {
  PyObject* hook_type = reinterpret_cast<PyObject*>(EventHookType);
  Ref hook = Ref::steal(PyObject_CallMethod(hook_type, "__new__", "OOO", hook_type, topic, hook_context));
  if (hook && !PyObject_TypeCheck(hook.get(), EventHookType)) {
    pyrt::raise_expected(EventHookType->tp_name, hook.get());
    return nullptr;
  }
  return hook.release();
}

PyObject* register_native(PyObject* self, PyObject* engine, PyObject* topic_set) {
  SimMatchExObject* s = as_sim(self);
  if (!pyrt::check_arg_type(topic_set, TopicSetType, "topic_set", false)) return nullptr;
  using TS = topicdesk::TopicSetObject;
  Ref launch = Ref::steal(ticker_topic(topic_set, "launch_order", &TS::launch_order, s->ticker));
  Ref cancel = launch && require_topic(launch.get())
                   ? Ref::steal(ticker_topic(topic_set, "cancel_order", &TS::cancel_order, s->ticker))
                   : Ref();
  Ref realtime = cancel && require_topic(cancel.get())
                     ? Ref::steal(ticker_topic(topic_set, "realtime", &TS::realtime, s->ticker))
                     : Ref();
  if (!realtime || !require_topic(realtime.get())) return nullptr;
  Ref on_order = Ref::steal(topic_field(topic_set, "on_order", &TS::on_order));
  Ref on_report = on_order && require_topic(on_order.get())
                      ? Ref::steal(topic_field(topic_set, "on_report", &TS::on_report))
                      : Ref();
  if (!on_report || !require_topic(on_report.get())) return nullptr;
  PyObject* context = dorvik::hook_context_of(engine);
  Ref launch_hook = Ref::steal(make_hook(launch.get(), context ? context : Py_None));
  Ref cancel_hook = launch_hook ? Ref::steal(make_hook(cancel.get(), context ? context : Py_None)) : Ref();
  Ref realtime_hook = cancel_hook ? Ref::steal(make_hook(realtime.get(), context ? context : Py_None)) : Ref();
  if (!realtime_hook) return nullptr;

  // Everything is checked: the fields change, the previous registration goes, the new one comes.
  pyrt::set_field(s->topic_set, topic_set);
  pyrt::set_field(s->dorvik, engine);
  if (!undo_registration(self)) return nullptr;
  matching_core_binding tmpl = {};
  tmpl.engine = dorvik::engine_of(engine);
  tmpl.exact_topic_map = dorvik::exact_map_of(engine);
  tmpl.generic_topic_map = dorvik::generic_map_of(engine);
  tmpl.launch_topic = topic_record(launch.get());
  tmpl.launch_hook = hook_record(launch_hook.get());
  tmpl.launch_hook_object = launch_hook.get();
  tmpl.cancel_topic = topic_record(cancel.get());
  tmpl.cancel_hook = hook_record(cancel_hook.get());
  tmpl.cancel_hook_object = cancel_hook.get();
  tmpl.realtime_topic = topic_record(realtime.get());
  tmpl.realtime_hook = hook_record(realtime_hook.get());
  tmpl.realtime_hook_object = realtime_hook.get();
  tmpl.order_topic = topic_record(on_order.get());
  tmpl.order_topic_object = on_order.get();
  tmpl.report_topic = topic_record(on_report.get());
  tmpl.report_topic_object = on_report.get();
  tmpl.engine_object = engine;
  tmpl.topic_objects[BINDING_LAUNCH] = launch.get();
  tmpl.topic_objects[BINDING_CANCEL] = cancel.get();
  tmpl.topic_objects[BINDING_REALTIME] = realtime.get();
  tmpl.owner = s;
  int result = c_matching_core_register(s->core, &tmpl);
  if (result != 0) {
    Ref name = Ref::steal(class_name(self));
    if (name)
      PyErr_Format(PyExc_RuntimeError, "Failed to register %U on the event engine, error code %d", name.get(), result);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Makes `handlers`, just registered on the Python engine `engine`, the registration that unregister
// undoes. The engine's register_handler runs Python code, which may have registered this exchange
// again meanwhile: that registration is undone first, so that no handlers stay on an engine where
// nothing tracks them. False with the error of that undoing (the new handlers are kept all the same).
bool keep_handlers(PyObject* self, PyObject* engine, Ref handlers) {
  SimMatchExObject* s = as_sim(self);
  const bool undone = undo_registration(self);
  Py_XSETREF(s->handler_engine, Py_NewRef(engine));
  Py_XSETREF(s->handlers, handlers.release());
  return undone;
}

PyObject* register_handlers(PyObject* self, PyObject* engine, PyObject* topic_set) {
  SimMatchExObject* s = as_sim(self);
  using TS = topicdesk::TopicSetObject;
  Ref launch = Ref::steal(ticker_topic(topic_set, "launch_order", &TS::launch_order, s->ticker));
  Ref cancel = launch ? Ref::steal(ticker_topic(topic_set, "cancel_order", &TS::cancel_order, s->ticker)) : Ref();
  Ref realtime = cancel ? Ref::steal(ticker_topic(topic_set, "realtime", &TS::realtime, s->ticker)) : Ref();
  Ref launch_handler = realtime ? Ref::steal(PyObject_GetAttrString(self, "launch_order")) : Ref();
  Ref cancel_handler = launch_handler ? Ref::steal(PyObject_GetAttrString(self, "cancel_order")) : Ref();
  Ref handlers = cancel_handler ? Ref::steal(Py_BuildValue("((OO)(OO)(OO))", launch.get(), launch_handler.get(),
                                                           cancel.get(), cancel_handler.get(), realtime.get(), self))
                                : Ref();
  if (!handlers) return nullptr;
  pyrt::set_field(s->topic_set, topic_set);
  pyrt::set_field(s->dorvik, engine);
  if (!undo_registration(self)) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(handlers.get()); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(handlers.get(), i);
    Ref method = Ref::steal(PyObject_GetAttrString(engine, "register_handler"));
    Ref kwargs = method ? Ref::steal(Py_BuildValue("{s:O,s:O}", "topic", PyTuple_GET_ITEM(pair, 0), "handler",
                                                   PyTuple_GET_ITEM(pair, 1)))
                        : Ref();
    Ref empty = kwargs ? Ref::steal(PyTuple_New(0)) : Ref();
    Ref r = empty ? Ref::steal(PyObject_Call(method.get(), empty.get(), kwargs.get())) : Ref();
    if (!r) {
      // Take away what was registered so far, keeping the error.
      Ref done = Ref::steal(PyTuple_GetSlice(handlers.get(), 0, i));
      pyrt::ErrorGuard failure;  // comes back whatever the undoing raises, unless it is an interrupt
      if (done) {
        keep_handlers(self, engine, std::move(done));
        undo_registration(self);
      }
      return nullptr;
    }
  }
  if (!keep_handlers(self, engine, std::move(handlers))) return nullptr;
  Py_RETURN_NONE;
}

// ---- native table -------------------------------------------------------------------------------
int c_on_market_data(SimMatchExObject* self, const md_variant* record) {
  PyObject* me = reinterpret_cast<PyObject*>(self);
  if (!record) return c_matching_core_on_market_data(self->core, record);
  Operation op(me);
  if (!op) return MATCHING_CORE_ERR_ARGS;
  pyrt::HeldInterruptScope own_interrupt;  // see sim_launch_order
  int result = feed_record(me, record);
  if (result == FEED_OTHER_TICKER) return raise_other_ticker(me, nullptr, record), MATCHING_CORE_ERR_ARGS;
  if (result == FEED_WARNING_FAILED) {
    pyrt::report_or_hold(me);  // the bar was applied; only the warning failed
    result = MATCHING_CORE_OK;
  }
  own_interrupt.raise_held();  // left pending for the native caller, which checks PyErr_Occurred()
  return result;
}

// ---- construction and release -------------------------------------------------------------------
PyObject* sim_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);

PyObject* sim_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  SimMatchExObject* s = as_sim(self.get());
  s->vtab = &sim_methods;
  s->owner = 1;
  s->vectorcall = sim_vectorcall;
  for (PyObject** field : {&s->ticker, &s->dorvik, &s->topic_set, &s->working, &s->history, &s->random})
    *field = Py_NewRef(Py_None);
  s->core = c_matching_core_new(0);
  if (!s->core) {
    Ref name = Ref::steal(class_name(self.get()));
    if (name) PyErr_Format(PyExc_MemoryError, "Failed to allocate %U context", name.get());
    return nullptr;
  }
  s->watcher = c_matching_core_add_watcher(s->core, c_fillforge_callback, s, nullptr);
  if (!s->watcher) {
    Ref name = Ref::steal(class_name(self.get()));
    if (name) PyErr_Format(PyExc_RuntimeError, "Failed to register callback for %U, error code -6", name.get());
    return nullptr;
  }
  s->watcher->handle = s->watcher;
  return self.release();
}

int sim_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"ticker", "dorvik", "topic_set", "seed", nullptr};
  static const pyrt::Signature sig{"__init__", names, 4, 1};
  Operation op(self);
  if (!op) return -1;
  pyrt::Params<4> v;
  Ref extras;
  if (pyrt::parse_args(sig, args, kwargs, v, &extras) < 0) return -1;
  if (!pyrt::check_arg_type(v[0], &PyUnicode_Type, "ticker", true, true)) return -1;
  matching_core* core = core_of(self);
  if (!core) return -1;

  double fee_rate = 0.0, lag_ts = 0.0, hit_prob = 1.0, slippery_rate = 0.0001;
  int instant_fill = 0, incremental = 0;
  uint64_t lag_n = 0;
  auto get = [&](const char* key) -> PyObject* {
    return extras ? PyDict_GetItemString(extras.get(), key) : nullptr;  // borrowed; the dict is ours
  };
  auto truth = [](PyObject* value, int* out) {
    if (!value) return true;
    *out = PyObject_IsTrue(value);
    return *out >= 0;
  };
  PyObject* value;
  if (((value = get("fee_rate")) && !pyrt::to_double(value, &fee_rate)) || !truth(get("instant_fill"), &instant_fill) ||
      ((value = get("lag_ts")) && !pyrt::to_double(value, &lag_ts)) ||
      ((value = get("lag_n_transaction")) && !pyrt::to_int(value, &lag_n, "uint64_t")) ||
      ((value = get("hit_prob")) && !pyrt::to_double(value, &hit_prob)) ||
      ((value = get("slippery_rate")) && !pyrt::to_double(value, &slippery_rate)) ||
      !truth(get("incremental_order_volume"), &incremental))
    return -1;
  uint64_t seed;
  if (!read_seed(v[3], &seed)) return -1;
  Ref working = Ref::steal(PyDict_New());
  Ref history = working ? Ref::steal(PyDict_New()) : Ref();
  if (!history) return -1;

  // Running the constructor again starts afresh: no registration, no working orders.
  if (!undo_registration(self)) return -1;
  c_matching_core_clear(core);
  core->fee_rate = fee_rate;
  core->instant_fill = instant_fill ? 1 : 0;
  core->lag_ts = lag_ts;
  core->lag_n_transaction = lag_n;
  core->hit_prob = hit_prob;
  core->slippery_rate = slippery_rate;
  core->incremental_order_volume = incremental ? 1 : 0;
  SimMatchExObject* s = as_sim(self);
  if (!store_ticker(self, v[0])) return -1;
  pyrt::set_field(s->dorvik, v[1] && v[1] != Py_None ? v[1] : (DORVIK && *DORVIK ? *DORVIK : Py_None));
  pyrt::set_field(s->topic_set, v[2] && v[2] != Py_None ? v[2] : (TOPIC && *TOPIC ? *TOPIC : Py_None));
  pyrt::set_field(s->working, working.get());
  pyrt::set_field(s->history, history.get());
  return apply_seed(self, seed) ? 0 : -1;
}

int sim_traverse(PyObject* self, visitproc visit, void* arg) {
  SimMatchExObject* s = as_sim(self);
  Py_VISIT(s->dorvik);
  Py_VISIT(s->topic_set);
  Py_VISIT(s->working);
  Py_VISIT(s->history);
  Py_VISIT(s->random);
  Py_VISIT(s->handler_engine);
  Py_VISIT(s->handlers);
  if (s->core) {
    for (matching_core_order_node* n = s->core->working; n; n = n->next)
      if (!n->removed) Py_VISIT(as_object(n->order));
    if (int r = binding_traverse(s->core->binding, visit, arg)) return r;
  }
  return 0;
}

// Breaks cycles: the binding and the working orders go, the fields become None. Handlers on a
// Python engine are not called off here (no Python code runs while the collector clears); the
// references to them are dropped.
int sim_clear(PyObject* self) {
  SimMatchExObject* s = as_sim(self);
  if (s->core && s->core->binding) c_matching_core_unregister(s->core);
  Py_CLEAR(s->handler_engine);
  Py_CLEAR(s->handlers);
  if (s->core) {
    if (s->watcher) c_matching_core_remove_watcher(s->core, s->watcher);
    s->watcher = nullptr;
    c_matching_core_release(s->core);
  }
  for (PyObject** field : {&s->dorvik, &s->topic_set, &s->working, &s->history, &s->random})
    pyrt::set_field(*field, Py_None);
  return 0;
}

void sim_dealloc(PyObject* self) {
  SimMatchExObject* s = as_sim(self);
  PyObject_GC_UnTrack(self);
  if (s->weakreflist) PyObject_ClearWeakRefs(self);
  // Unbind first: publishing counts its failures on this object.
  if (s->core && s->core->binding) c_matching_core_unregister(s->core);
  if (s->core) {
    if (s->watcher) c_matching_core_remove_watcher(s->core, s->watcher);
    s->watcher = nullptr;
    matching_core* core = s->core;
    s->core = nullptr;
    if (s->owner) c_matching_core_destroy(core);
  }
  Py_CLEAR(s->handler_engine);
  Py_CLEAR(s->handlers);
  for (PyObject** field : {&s->ticker, &s->dorvik, &s->topic_set, &s->working, &s->history, &s->random})
    Py_CLEAR(*field);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
}

// ---- __call__ ------------------------------------------------------------------------------------

PyObject* handle_order(PyObject* self, PyObject* order) {
  Ref type = Ref::steal(PyObject_GetAttrString(order, "order_type_int"));
  if (!type) return nullptr;
  long code = PyLong_AsLong(type.get());
  if (code == -1 && PyErr_Occurred()) return nullptr;
  const char* method = code == ORDER_LIMIT ? "launch_order" : code == ORDER_CANCEL ? "cancel_order" : nullptr;
  if (!method) {
    Ref message = Ref::steal(concat({text("Invalid order "), borrowed(order)}));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return nullptr;
  }
  Ref name = Ref::steal(PyUnicode_FromString(method));
  Ref kwnames = name ? Ref::steal(PyTuple_Pack(1, NAME_ORDER)) : Ref();
  if (!kwnames) return nullptr;
  PyObject* call_args[] = {self, order};
  return PyObject_VectorcallMethod(name.get(), call_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
}

PyObject* sim_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Operation op(callable);
  if (!op) return nullptr;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs) {
    pyrt::raise_argtuple_invalid("__call__", true, 0, 0, nargs);
    return nullptr;
  }
  PyObject* order = nullptr;
  PyObject* market_data = nullptr;
  Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    if (key == NAME_MARKET_DATA || PyUnicode_Compare(key, NAME_MARKET_DATA) == 0)
      market_data = args[i];
    else if (key == NAME_ORDER || PyUnicode_Compare(key, NAME_ORDER) == 0)
      order = args[i];
  }
  if (PyErr_Occurred()) return nullptr;
  Ref hold_market_data = Ref::borrow(market_data);
  if (order && order != Py_None) {
    Ref r = Ref::steal(handle_order(callable, order));
    if (!r) return nullptr;
  }
  if (market_data && market_data != Py_None) {
    if (!pyrt::check_arg_type(market_data, record_kit::MarketDataType, "market_data", false)) return nullptr;
    md_variant* record = quotecore::record_of(market_data);
    if (!record || !core_of(callable)) return nullptr;
    pyrt::HeldInterruptScope own_interrupt;  // see sim_launch_order
    const int fed = feed_record(callable, record);
    if (fed == FEED_OTHER_TICKER) return raise_other_ticker(callable, market_data, record);
    const bool warning_failed = fed == FEED_WARNING_FAILED;
    // An interrupt held from a call-out outranks the warning's own error.
    if (own_interrupt.raise_held() || warning_failed) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---- best_price / worst_price -------------------------------------------------------------------
PyObject* pick_price(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* func, bool best) {
  static const char* const names[] = {"side", nullptr};
  PyObject* side = nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_CompareWithASCIIString(key, names[0]) == 0) {
      side = args[nargs + i];
    } else {
      pyrt::raise_unexpected_keyword(func, key);
      return nullptr;
    }
  }
  if (!side) {
    Ref name = Ref::steal(PyUnicode_FromString(names[0]));
    if (name) pyrt::raise_keyword_required(func, name.get());
    return nullptr;
  }
  Ref sign_obj = Ref::steal(PyObject_GetAttrString(side, "sign"));
  int8_t sign;
  if (!sign_obj || !pyrt::to_int(sign_obj.get(), &sign, "int8_t")) return nullptr;
  auto* prices = static_cast<double*>(PyMem_Malloc(static_cast<size_t>(nargs ? nargs : 1) * sizeof(double)));
  if (!prices) {
    PyErr_Format(PyExc_MemoryError, "Failed to allocate %zd price slots", nargs);
    return nullptr;
  }
  struct Free {
    double* p;
    ~Free() {
      pyrt::stay_if_abandoned();
      PyMem_Free(p);
    }
  } guard{prices};
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    if (args[i] == Py_None)
      prices[i] = NAN;
    else if (!pyrt::to_double(args[i], &prices[i]))
      return nullptr;
  }
  bool found = false;
  double chosen = NAN;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    double p = prices[i];
    if (!std::isfinite(p)) continue;
    if (!found) {
      chosen = p;
      found = true;
      continue;
    }
    if (sign == 0) {
      Ref message = Ref::steal(concat({text("Invalid side "), borrowed(side), text("!")}));
      if (message) PyErr_SetObject(PyExc_ValueError, message.get());
      return nullptr;
    }
    // best: the cheapest for a buyer, the dearest for a seller; worst the other way round.
    bool lower = (sign > 0) == best;
    chosen = lower ? std::fmin(chosen, p) : std::fmax(chosen, p);
  }
  if (!found) {
    PyErr_SetString(PyExc_ValueError, "No valid prices provided");
    return nullptr;
  }
  return PyFloat_FromDouble(chosen);
}

PyObject* best_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pick_price(args, nargs, kwnames, "best_price", true);
}
PyObject* worst_price(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return pick_price(args, nargs, kwnames, "worst_price", false);
}

// ---- methods -------------------------------------------------------------------------------------
PyObject* sim_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"topic_set", "dorvik", nullptr};
  static const pyrt::Signature sig{"register", names, 2, 0};
  Operation op(self);
  if (!op) return nullptr;
  pyrt::Params<2> v;
  if (pyrt::parse_fastcall(sig, args, nargs, kwnames, v) < 0) return nullptr;
  SimMatchExObject* s = as_sim(self);
  if (!core_of(self)) return nullptr;
  if (s->ticker == Py_None) {
    PyErr_Format(PyExc_ValueError, "%.200s without a ticker cannot be registered on an event engine",
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  Ref topic_set = Ref::borrow(v[0] && v[0] != Py_None ? v[0] : s->topic_set);
  Ref engine = Ref::borrow(v[1] && v[1] != Py_None ? v[1] : s->dorvik);
  if (PyObject_TypeCheck(engine.get(), DorvikType)) return register_native(self, engine.get(), topic_set.get());
  return register_handlers(self, engine.get(), topic_set.get());
}

PyObject* sim_unregister(PyObject* self, PyObject*) {
  Operation op(self);
  if (!op || !core_of(self) || !undo_registration(self)) return nullptr;
  Py_RETURN_NONE;
}

// False with ValueError when there is a reason (a new str), or with the error of making it.
bool accept(Ref reason) {
  if (reason) PyErr_SetObject(PyExc_ValueError, reason.get());
  return !PyErr_Occurred();
}

// False with ValueError when the order's record is gone or the exchange cannot take the order.
bool refuse_unlaunchable(PyObject* self, PyObject* order) {
  const md_trade_instruction* record = instruction_record(order);
  return record && accept(Ref::steal(launch_refusal(self, order, record)));
}

// False with ValueError when the core holds the order already or it is filled.
bool refuse_relaunch(matching_core* core, PyObject* order) {
  const md_trade_instruction* record = instruction_record(order);
  return record && accept(Ref::steal(relaunch_refusal(core, order, record)));
}

// False with the ValueError of a duplicate when `id` is a key of `working` or `history`.
bool refuse_duplicate(PyObject* self, PyObject* order, PyObject* id) {
  const int known = known_id(self, id);
  if (known > 0) duplicate_error(order);
  return known == 0;
}

PyObject* sim_launch_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"order", nullptr};
  static const pyrt::Signature sig{"launch_order", names, 1, 1};
  Operation op(self);
  if (!op) return nullptr;
  pyrt::Params<1> v;
  Ref extra;
  if (pyrt::parse_fastcall(sig, args, nargs, kwnames, v, &extra) < 0) return nullptr;
  Ref order = Ref::borrow(v[0]);
  if (!pyrt::check_arg_type(order.get(), TradeInstructionType, "order", false)) return nullptr;
  matching_core* core = core_of(self);
  if (!core || !instruction_record(order.get())) return nullptr;
  c_matching_core_prefetch_object(core, as_core_object(order.get()));  // looked up after the checks below
  if (!reinterpret_cast<quotecore::MarketDataObject*>(order.get())->owner) {
    // The core writes the record in place for as long as the order works: a view's record may go
    // away with another object.
    Ref message = Ref::steal(concat({text("Invalid instruction "), borrowed(order.get()),
                                     text(", it views a record it does not own and cannot be launched")}));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return nullptr;
  }
  // Instruction writes before the checks: the Python code they and the call-outs below run (an id's
  // __eq__, a `history` subclass's __contains__, the warning's handlers, the order's __setattr__)
  // may rename the order or change it otherwise.
  uint64_t writes = *md_instruction_changes;
  if (!refuse_unlaunchable(self, order.get())) return nullptr;
  Ref id = Ref::steal(PyObject_GetAttrString(order.get(), "order_id"));
  if (!id || !refuse_duplicate(self, order.get(), id.get()) || !refuse_relaunch(core, order.get())) return nullptr;
  md_trade_instruction* record = instruction_record(order.get());
  if (!record) return nullptr;
  if (std::isnan(record->limit_price) && record->order_type == ORDER_LIMIT) {
    if (pyrt::log(MODULE, "warning",
                  Ref::steal(concat(
                      {text("order "), borrowed(order.get()), text(" does not have a valid limit price!")}))) < 0)
      return nullptr;
  }
  Ref count = Ref::steal(PyLong_FromUnsignedLongLong(core->last_transaction_count));
  if (!count || PyObject_SetAttrString(order.get(), "transaction_count_at_placement", count.get()) < 0) return nullptr;
  // Python code ran above (it may even have run the order's constructor again): check again. When
  // it wrote any instruction, it may have renamed the order, or launched it and seen it finish, so
  // its id as it is now is looked for in working and history, until a look-up (which may run Python
  // code too) sees no write: the core launches it only under an id checked since its last change.
  while (*md_instruction_changes != writes) {
    writes = *md_instruction_changes;
    id = Ref::steal(PyObject_GetAttrString(order.get(), "order_id"));
    if (!id || !refuse_duplicate(self, order.get(), id.get())) return nullptr;
  }
  if (!refuse_unlaunchable(self, order.get())) return nullptr;
  record = instruction_record(order.get());
  // The core refuses an order it holds itself, with the same text (below); a filled one it would take.
  if (record->order_state == STATE_FILLED && !refuse_relaunch(core, order.get())) return nullptr;
  // The core's call-outs may run while another operation of this module holds an interrupt (this
  // call made by a finaliser during that one's clean-up): that interrupt is the other one's to raise.
  pyrt::HeldInterruptScope own_interrupt;
  int result = c_matching_core_launch(core, record, as_core_object(order.get()));
  // An interrupt a watcher call-out raised: the launch (and its instant fill) stands.
  if (own_interrupt.raise_held()) return nullptr;
  if (result == MATCHING_CORE_OK) Py_RETURN_NONE;
  if (result == MATCHING_CORE_ERR_ALLOC) return PyErr_NoMemory();
  return duplicate_error(order.get());
}

// The side's text for the cancel log line when the order's side code names no side (the order
// constructor takes any int32, the side getter refuses such a code): the code itself, so that a
// cancel that took effect is not reported as a failure. Null with the getter's error otherwise.
Ref raw_side_text(PyObject* order, const Ref& when) {
  if (!when || !PyErr_ExceptionMatches(PyExc_ValueError)) return Ref();
  md_variant* header = reinterpret_cast<quotecore::MarketDataObject*>(order)->header;
  if (!header || header->dtype != DTYPE_INSTRUCTION) return Ref();
  PyErr_Clear();
  return Ref::steal(PyUnicode_FromFormat("%d", reinterpret_cast<md_trade_instruction*>(header)->side));
}

PyObject* sim_cancel_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"order", "order_id", nullptr};
  static const pyrt::Signature sig{"cancel_order", names, 2, 0};
  Operation op(self);
  if (!op) return nullptr;
  pyrt::Params<2> v;
  Ref extra;
  if (pyrt::parse_fastcall(sig, args, nargs, kwnames, v, &extra) < 0) return nullptr;
  PyObject* order = v[0] ? v[0] : Py_None;
  PyObject* order_id = v[1] ? v[1] : Py_None;
  if (!pyrt::check_arg_type(order, TradeInstructionType, "order", true)) return nullptr;
  if (order == Py_None && order_id == Py_None) {
    PyErr_SetString(PyExc_ValueError, "Must assign a order or order_id to cancel order");
    return nullptr;
  }
  matching_core* core = core_of(self);
  if (!core) return nullptr;
  Ref id = order_id != Py_None ? Ref::borrow(order_id) : Ref::steal(PyObject_GetAttrString(order, "order_id"));
  if (!id) return nullptr;
  Ref working = Ref::borrow(as_sim(self)->working);
  Ref w = Ref::steal(PyObject_CallMethod(working.get(), "get", "O", id.get()));
  if (!w) return nullptr;
  // Found natively from here on, with no Python code between the look-up and the cancel: an order
  // given is looked for itself first (its id may have been reset since its launch); else the order
  // `working` holds under the id, which is the id it was launched with.
  const bool given = order_id == Py_None && instruction_of(order);
  matching_core_order_node* node = given ? c_matching_core_find_object(core, as_core_object(order)) : nullptr;
  if (!node) node = named_node(core, w.get());
  Ref cancelled = node ? Ref::borrow(node->order ? as_object(node->order) : w.get()) : Ref();
  pyrt::HeldInterruptScope own_interrupt;  // see sim_launch_order
  const int result = node ? cancel_launched(core, node) : MATCHING_CORE_ERR_NOT_FOUND;
  if (own_interrupt.raise_held()) return nullptr;  // the cancel stands; nothing is logged
  PyObject* message;
  if (result != 0) {
    Ref when = Ref::steal(time_text(self));
    if (!when) return nullptr;
    message = PyUnicode_FromFormat("[%S] failed to cancel %S order!", when.get(), id.get());
  } else {
    // One lookup after the other: none may run while another's error is pending.
    Ref when = Ref::steal(time_text(self));
    Ref side = when ? Ref::steal(PyObject_GetAttrString(cancelled.get(), "side")) : Ref();
    Ref side_name =
        side ? Ref::steal(PyObject_GetAttrString(side.get(), "name")) : raw_side_text(cancelled.get(), when);
    Ref ticker = side_name ? Ref::steal(PyObject_GetAttrString(cancelled.get(), "ticker")) : Ref();
    if (!ticker) return nullptr;
    message = PyUnicode_FromFormat("[%S] Sim-canceled %S %S order!", when.get(), side_name.get(), ticker.get());
  }
  if (pyrt::log(MODULE, "info", Ref::steal(message)) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* sim_eod(PyObject* self, PyObject*) {
  Operation op(self);
  if (!op) return nullptr;
  matching_core* core = core_of(self);
  if (!core) return nullptr;
  pyrt::HeldInterruptScope own_interrupt;  // see sim_launch_order
  c_matching_core_eod(core);
  if (own_interrupt.raise_held()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* sim_clear_method(PyObject* self, PyObject*) {
  Operation op(self);
  if (!op) return nullptr;
  matching_core* core = core_of(self);
  if (!core) return nullptr;
  c_matching_core_clear(core);
  SimMatchExObject* s = as_sim(self);
  for (PyObject* dict : {s->working, s->history}) {
    Ref held = Ref::borrow(dict);
    Ref r = Ref::steal(PyObject_CallMethod(held.get(), "clear", nullptr));
    if (!r) return nullptr;
  }
  if (!apply_seed(self, s->seed)) return nullptr;
  Py_RETURN_NONE;
}

// engine.put(topic=topic_set.<topic>, <name>=value, **extra)
PyObject* publish_through_put(PyObject* self, const char* topic_name, const char* name, PyObject* value,
                              PyObject* extra) {
  SimMatchExObject* s = as_sim(self);
  Ref engine = Ref::borrow(s->dorvik);
  Ref topic_set = Ref::borrow(s->topic_set);
  Ref topic = Ref::steal(PyObject_GetAttrString(topic_set.get(), topic_name));
  Ref put = topic ? Ref::steal(PyObject_GetAttrString(engine.get(), "put")) : Ref();
  Ref kwargs = put ? Ref::steal(Py_BuildValue("{s:O,s:O}", "topic", topic.get(), name, value)) : Ref();
  if (!kwargs) return nullptr;
  if (extra) {
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(extra, &pos, &key, &item)) {
      int present = PyDict_Contains(kwargs.get(), key);
      if (present < 0) return nullptr;
      if (present) {
        PyErr_Format(PyExc_TypeError, "put() got multiple values for keyword argument '%U'", key);
        return nullptr;
      }
      if (PyDict_SetItem(kwargs.get(), key, item) < 0) return nullptr;
    }
  }
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref r = empty ? Ref::steal(PyObject_Call(put.get(), empty.get(), kwargs.get())) : Ref();
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyObject* sim_on_order(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"order", nullptr};
  static const pyrt::Signature sig{"on_order", names, 1, 1};
  pyrt::Params<1> v;
  Ref extra;  // not passed on
  if (pyrt::parse_fastcall(sig, args, nargs, kwnames, v, &extra) < 0) return nullptr;
  return publish_through_put(self, "on_order", "order", v[0], nullptr);
}

PyObject* sim_on_report(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"report", nullptr};
  static const pyrt::Signature sig{"on_report", names, 1, 1};
  pyrt::Params<1> v;
  Ref extras;
  if (pyrt::parse_fastcall(sig, args, nargs, kwnames, v, &extras) < 0) return nullptr;
  return publish_through_put(self, "on_report", "report", v[0], extras.get());
}

using pyrt::fastcall;

PyMethodDef sim_py_methods[] = {
    {"register", fastcall(sim_register), METH_FASTCALL | METH_KEYWORDS,
     "register(self, TopicSet topic_set=None, Dorvik dorvik=None)"},
    {"unregister", sim_unregister, METH_NOARGS, "unregister(self)"},
    {"launch_order", fastcall(sim_launch_order), METH_FASTCALL | METH_KEYWORDS,
     "launch_order(self, TradeInstruction order, **kwargs)"},
    {"cancel_order", fastcall(sim_cancel_order), METH_FASTCALL | METH_KEYWORDS,
     "cancel_order(self, TradeInstruction order=None, order_id=None, **kwargs)"},
    {"eod", sim_eod, METH_NOARGS, "eod(self)"},
    {"clear", sim_clear_method, METH_NOARGS, "clear(self)"},
    {"on_order", fastcall(sim_on_order), METH_FASTCALL | METH_KEYWORDS, "on_order(self, order, **kwargs)"},
    {"on_report", fastcall(sim_on_report), METH_FASTCALL | METH_KEYWORDS, "on_report(self, report, **kwargs)"},
    {"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
    {"best_price", fastcall(best_price), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "best_price(*price, side) -> float"},
    {"worst_price", fastcall(worst_price), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "worst_price(*price, side) -> float"},
    {nullptr, nullptr, 0, nullptr}};

// ---- properties ----------------------------------------------------------------------------------
template <class T>
T& core_field(PyObject* self, T matching_core::*field) {
  return as_sim(self)->core->*field;
}

PyObject* get_timestamp(PyObject* self, void*) {
  return core_of(self) ? PyFloat_FromDouble(core_field(self, &matching_core::timestamp)) : nullptr;
}
int set_timestamp(PyObject* self, PyObject* value, void*) {
  double v;
  if (!value) return not_deletable(), -1;
  Operation op(self);
  if (!op || !core_of(self) || !pyrt::to_double(value, &v)) return -1;
  core_field(self, &matching_core::timestamp) = v;
  return 0;
}

PyObject* get_last_price(PyObject* self, void*) {
  if (!core_of(self)) return nullptr;
  double v = core_field(self, &matching_core::last_price);
  if (std::isnan(v)) Py_RETURN_NONE;
  return PyFloat_FromDouble(v);
}
int set_last_price(PyObject* self, PyObject* value, void*) {
  double v = NAN;
  if (!value) return not_deletable(), -1;
  Operation op(self);
  if (!op || !core_of(self) || (value != Py_None && !pyrt::to_double(value, &v))) return -1;
  core_field(self, &matching_core::last_price) = v;
  return 0;
}

PyObject* get_transaction_count(PyObject* self, void*) {
  return core_of(self) ? PyLong_FromUnsignedLongLong(core_field(self, &matching_core::last_transaction_count))
                       : nullptr;
}
int set_transaction_count(PyObject* self, PyObject* value, void*) {
  uint64_t v;
  if (!value) return not_deletable(), -1;
  Operation op(self);
  if (!op || !core_of(self) || !pyrt::to_int(value, &v, "uint64_t")) return -1;
  core_field(self, &matching_core::last_transaction_count) = v;
  return 0;
}

PyObject* get_seed(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_sim(self)->seed); }
int set_seed(PyObject* self, PyObject* value, void*) {
  uint64_t seed;
  if (!value) return not_deletable(), -1;
  Operation op(self);
  if (!op || !core_of(self) || !read_seed(value, &seed)) return -1;
  return apply_seed(self, seed) ? 0 : -1;
}

PyObject* get_publish_failures(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_sim(self)->publish_failures);
}

PyObject* get_matching_config(PyObject* self, void*) {
  matching_core* c = core_of(self);
  if (!c) return nullptr;
  return Py_BuildValue("{s:d,s:O,s:{s:d,s:K},s:{s:d,s:d},s:O}", "fee_rate", c->fee_rate, "instant_fill",
                       c->instant_fill ? Py_True : Py_False, "lag", "ts", c->lag_ts, "n_transaction",
                       static_cast<unsigned long long>(c->lag_n_transaction), "hit", "prob", c->hit_prob, "slippery",
                       c->slippery_rate, "incremental_order_volume", c->incremental_order_volume ? Py_True : Py_False);
}

PyObject* get_market_time(PyObject* self, void*) {
  return core_of(self) ? record_kit::profile_datetime(as_sim(self)->core->timestamp) : nullptr;
}

// Object fields: the closure says which field and the type a new value must have ("str", "dict"; no
// type: any object). None is always accepted, and deleting stores None.
struct FieldSpec {
  PyObject* SimMatchExObject::*field;
  PyTypeObject* type;
  const char* type_name;
};
FieldSpec field_specs[] = {
    {&SimMatchExObject::ticker, &PyUnicode_Type, "str"}, {&SimMatchExObject::dorvik, nullptr, nullptr},
    {&SimMatchExObject::topic_set, nullptr, nullptr},    {&SimMatchExObject::random, nullptr, nullptr},
    {&SimMatchExObject::working, &PyDict_Type, "dict"},  {&SimMatchExObject::history, &PyDict_Type, "dict"}};

PyObject* get_field(PyObject* self, void* closure) {
  PyObject* v = as_sim(self)->*(static_cast<FieldSpec*>(closure)->field);
  return Py_NewRef(v ? v : Py_None);
}
int set_field_property(PyObject* self, PyObject* value, void* closure) {
  auto* spec = static_cast<FieldSpec*>(closure);
  if (!value) value = Py_None;
  if (spec->type && value != Py_None && !PyObject_TypeCheck(value, spec->type)) {
    pyrt::raise_expected(spec->type_name, value);
    return -1;
  }
  if (spec->field == &SimMatchExObject::ticker) return store_ticker(self, value) ? 0 : -1;
  pyrt::set_field(as_sim(self)->*(spec->field), value);
  return 0;
}

PyGetSetDef sim_getset[] = {
    {"timestamp", get_timestamp, set_timestamp, "the exchange clock: the time of the last record fed", nullptr},
    {"last_price", get_last_price, set_last_price, "price of the last record fed, None before any", nullptr},
    {"last_transaction_count", get_transaction_count, set_transaction_count, "transactions fed so far", nullptr},
    {"seed", get_seed, set_seed, "seed of the fill generator and of `random`", nullptr},
    {"matching_config", get_matching_config, nullptr, "the matching configuration (fixed at construction)", nullptr},
    {"market_time", get_market_time, nullptr, "the clock as a datetime of the active profile", nullptr},
    {"publish_failures", get_publish_failures, nullptr,
     "order and report events that could not be queued on a bound engine (lost)", nullptr},
    {"ticker", get_field, set_field_property, "the ticker", &field_specs[0]},
    {"dorvik", get_field, set_field_property, "the event engine", &field_specs[1]},
    {"topic_set", get_field, set_field_property, "the topic set", &field_specs[2]},
    {"random", get_field, set_field_property, "random.Random seeded with `seed`", &field_specs[3]},
    {"working", get_field, set_field_property, "order id -> working TradeInstruction", &field_specs[4]},
    {"history", get_field, set_field_property, "order id -> TradeInstruction that left the exchange", &field_specs[5]},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

int ready_sim_match(PyObject* m) {
  PyDateTime_IMPORT;  // this file's datetime C API (datetime.h keeps one per translation unit)
  if (!PyDateTimeAPI) return -1;
  sim_methods.c_on_market_data = c_on_market_data;
  PyTypeObject& t = SimMatchExType;
  t = pyrt::static_type("varnel.backtest.c_fillforge.SimMatchEx", sizeof(SimMatchExObject),
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL);
  t.tp_new = sim_new;
  t.tp_init = sim_init;
  t.tp_dealloc = sim_dealloc;
  t.tp_traverse = sim_traverse;
  t.tp_clear = sim_clear;
  t.tp_call = PyVectorcall_Call;
  t.tp_vectorcall_offset = offsetof(SimMatchExObject, vectorcall);
  t.tp_weaklistoffset = offsetof(SimMatchExObject, weakreflist);
  t.tp_methods = sim_py_methods;
  t.tp_getset = sim_getset;
  t.tp_doc =
      "SimMatchEx(str ticker, dorvik=None, topic_set=None, seed=None, **kwargs): the simulated exchange of one "
      "ticker. Keywords: double fee_rate=0.0, bool instant_fill=False, double lag_ts=0.0, uint64_t "
      "lag_n_transaction=0, double hit_prob=1.0, double slippery_rate=0.0001, bool incremental_order_volume=False.";
  if (pyrt::add_type(m, &t, "SimMatchEx") < 0 || pyrt::set_method_table(&t, &sim_methods) < 0) return -1;
  return 0;
}

}  // namespace fillforge
