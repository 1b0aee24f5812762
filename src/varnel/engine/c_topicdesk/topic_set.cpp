// TopicSet: the topics of the system's events, the realtime-topic cache (push) and the reading of
// an exact realtime topic back into its fields (parse).
#include <cstring>
#include <string>

#include "internal.h"

namespace topicdesk {

// Both stay null until import_classes in module.cpp sets them. ts_new, push and parse all
// dereference TopicType, so module set-up has to finish first.
PyTypeObject* TopicType = nullptr;
PyTypeObject* DorvikExType = nullptr;

namespace {

using pyrt::Ref;

TopicSetObject* ts_of(PyObject* o) { return reinterpret_cast<TopicSetObject*>(o); }

// The vocabulary, in field order.
struct TopicField {
  const char* name;
  const char* text;
  PyObject* TopicSetObject::*field;
};
// ts_getset refers to these entries by index (kTopics[0] to kTopics[8]). Reordering them would
// attach a getter to the wrong topic. `text` is the string given to the Topic constructor in
// ts_new.
constexpr TopicField kTopics[] = {
    {"on_order", "on_order", &TopicSetObject::on_order},
    {"on_report", "on_report", &TopicSetObject::on_report},
    {"eod", "eod", &TopicSetObject::eod},
    {"eod_done", "eod_done", &TopicSetObject::eod_done},
    {"bod", "bod", &TopicSetObject::bod},
    {"bod_done", "bod_done", &TopicSetObject::bod_done},
    {"launch_order", "launch_order.{ticker}", &TopicSetObject::launch_order},
    {"cancel_order", "cancel_order.{ticker}", &TopicSetObject::cancel_order},
    {"realtime", "realtime.{ticker}.{dtype}", &TopicSetObject::realtime},
};

// Interned once by ready_topic_set and never released. They are used as attribute names and as
// keyword names for format().
PyObject* str_format = nullptr;
PyObject* str_ticker = nullptr;
PyObject* str_dtype = nullptr;
PyObject* str_is_exact = nullptr;

PyObject* py_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Each call lets a subclass's Python override of push or parse answer first, when skip_dispatch is
// 0. A nonzero rc means the override handled the call: positive returns its checked result,
// negative returns null with the error set.
pyrt::Overridable m_push{"push", &TopicSetType, py_push};
pyrt::Overridable m_parse{"parse", &TopicSetType, py_parse};

// A cache level read back from the dict the caller may have replaced: a dict, or TypeError.
bool require_dict(PyObject* obj) {
  // A missing value and None both get the TypeError the interpreter raises when iterating None.
  // Any other non-dict gets an "expected dict" error.
  if (obj && PyDict_Check(obj)) return true;
  if (!obj || obj == Py_None)
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
  else
    pyrt::raise_expected("dict", obj);
  return false;
}

bool require_topic(PyObject* obj) {
  // None passes, as well as any Topic or subclass instance.
  if (obj == Py_None || PyObject_TypeCheck(obj, TopicType)) return true;
  pyrt::raise_cannot_convert("", obj, TopicType->tp_name);
  return false;
}

// The exact realtime topic of a record: cached per ticker and record type.
PyObject* c_push(TopicSetObject* self, PyObject* market_data, int skip_dispatch) {
  PyObject* me = reinterpret_cast<PyObject*>(self);
  Ref hold_self = Ref::borrow(me);
  Ref hold_md = Ref::borrow(market_data);
  // When called from C with skip_dispatch 0, an override's result must be a Topic or None, or
  // conversion fails.
  if (!skip_dispatch) {
    Ref result;
    const pyrt::Expect a_topic{.type = TopicType, .none_too = true, .cannot_convert = true};
    if (int rc = m_push.call(me, {market_data}, a_topic, &result)) return rc > 0 ? result.release() : nullptr;
  }
  if (!pyrt::check_arg_type(market_data, record_kit::MarketDataType, "market_data", false)) return nullptr;
  md_variant* record = quotecore::record_of(market_data);
  if (!record) return nullptr;
  // A record without a ticker has nothing to put in the {ticker} placeholder.
  if (!record->ticker)
    return PyErr_Format(PyExc_ValueError, "This %.200s record has no ticker, so it has no realtime topic",
                        Py_TYPE(market_data)->tp_name);
  const int32_t dtype = static_cast<int32_t>(record->dtype);
  // Records of one ticker usually share one interned text: its str is kept and reused.
  Ref ticker = self->ticker_memo.get(record->ticker);
  if (!ticker) return nullptr;

  // The cache and the realtime topic are held by new references for the whole call. This is
  // because format() runs Python code that could replace them.
  Ref cache = Ref::borrow(self->push_topic_map);
  if (!require_dict(cache.get())) return nullptr;
  // A missing ticker gets a fresh inner dict. That dict is only stored into the cache after a
  // topic is built, so a failure leaves no empty entry behind.
  Ref inner = Ref::borrow(PyDict_GetItemWithError(cache.get(), ticker.get()));
  if (!inner && PyErr_Occurred()) return nullptr;
  const bool new_inner = !inner;
  if (new_inner && !(inner = Ref::steal(PyDict_New()))) return nullptr;
  if (!require_dict(inner.get())) return nullptr;

  // Only codes that name a record type are cache keys: every such code fits in the low byte, and a
  // larger one must not be taken for the code in its low byte.
  const bool cacheable = dtype >= 0 && dtype < 256;
  Ref key = Ref::steal(PyLong_FromLong(dtype));
  if (!key) return nullptr;
  if (cacheable && !new_inner) {
    // A cached value is re-checked, because the cache dict can be reached and edited from Python.
    if (PyObject* cached = PyDict_GetItemWithError(inner.get(), key.get())) {
      if (!require_topic(cached)) return nullptr;
      return Py_NewRef(cached);
    }
    if (PyErr_Occurred()) return nullptr;
  }

  const quotecore::MarketDataMethods* table = record_kit::as_md(market_data)->vtab;
  // A record whose table pointer is null falls back to the base MarketData table for its type
  // name.
  Ref name = Ref::steal((table ? table : record_kit::md_table)->c_dtype_name(record_kit::as_md(market_data)));
  if (!name) return nullptr;
  Ref realtime = Ref::borrow(self->realtime);
  // Calls realtime.format(ticker=..., dtype=...) with the ticker str and the type name. Whatever
  // comes back must pass require_topic.
  Ref format = Ref::steal(PyObject_GetAttr(realtime.get(), str_format));
  if (!format) return nullptr;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItem(kwargs.get(), str_ticker, ticker.get()) < 0 ||
      PyDict_SetItem(kwargs.get(), str_dtype, name.get()) < 0)
    return nullptr;
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref topic = empty ? Ref::steal(PyObject_Call(format.get(), empty.get(), kwargs.get())) : Ref();
  if (!topic || !require_topic(topic.get())) return nullptr;
  // Non-cacheable codes leave the cache untouched. That includes the new inner dict, which is then
  // dropped.
  if (cacheable) {
    if (PyDict_SetItem(inner.get(), key.get(), topic.get()) < 0) return nullptr;
    if (new_inner && PyDict_SetItem(cache.get(), ticker.get(), inner.get()) < 0) return nullptr;
  }
  return topic.release();
}

// "Topic <topic> ..." with the topics formatted by the interpreter's format().
PyObject* topic_error(PyObject* topic, const char* middle, PyObject* other) {
  // Both topics go through format() with an empty spec. If either formatting fails, that error is
  // returned instead of the ValueError.
  Ref a = Ref::steal(PyObject_Format(topic, nullptr));
  Ref b = other ? Ref::steal(PyObject_Format(other, nullptr)) : Ref();
  if (!a || (other && !b)) return nullptr;
  if (other) return PyErr_Format(PyExc_ValueError, "Topic %U%s%U", a.get(), middle, b.get());
  return PyErr_Format(PyExc_ValueError, "Topic %U%s", a.get(), middle);
}

// Frees the match list on every return path of c_parse, including the early error returns.
struct MatchList {
  evt_topic_match* list = nullptr;
  ~MatchList() { c_topic_match_free(list); }
};

PyObject* decode(const char* text, uint64_t length) {
  // A null text decodes as "" rather than being read.
  if (!text) return PyUnicode_FromStringAndSize("", 0);
  return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), nullptr);
}

const evt_topic_part* last_part(const evt_topic_part* p) {
  while (p && p->next) p = p->next;
  return p;
}

size_t count_parts(const evt_topic_part* p) {
  size_t n = 0;
  for (; p; p = p->next) ++n;
  return n;
}

// Lengths are compared first. Two zero-length parts are equal without their text pointers being
// read.
bool same_text(const evt_topic_part* a, const evt_topic_part* b) {
  return a->length == b->length && (a->length == 0 || std::memcmp(a->text, b->text, a->length) == 0);
}

// Walks the record-type table until c_md_dtype_entry returns null. A part matches only if its
// length equals the entry's full strlen, so a prefix of a name does not count.
bool is_record_type_name(const evt_topic_part* p) {
  for (size_t i = 0; const md_code_entry* e = c_md_dtype_entry(i); ++i)
    if (std::strlen(e->text) == p->length && std::memcmp(e->text, p->text, p->length) == 0) return true;
  return false;
}

// A ticker may hold dots ("600000.SH"): an exact topic with more parts than the realtime topic
// (prefix, ticker, type) reads as the prefix, the ticker made of every part in between, and a
// record-type name. The placeholder texts mapped to the two values, or null with `*fits` false
// when the topic is not of that form.
PyObject* parse_dotted_ticker(const evt_topic* realtime, const evt_topic* topic, bool* fits) {
  *fits = false;
  const evt_topic_part* prefix = realtime->parts;
  const evt_topic_part* ticker = prefix ? prefix->next : nullptr;
  const evt_topic_part* dtype = ticker ? ticker->next : nullptr;
  // The realtime topic must be exactly three parts: an exact prefix followed by two placeholders.
  // Any other shape returns with `*fits` false.
  if (!dtype || dtype->next || prefix->kind != TOPIC_PART_EXACT || ticker->kind != TOPIC_PART_ANY ||
      dtype->kind != TOPIC_PART_ANY)
    return nullptr;
  const evt_topic_part* first = topic->parts;
  const evt_topic_part* last = last_part(first);
  for (const evt_topic_part* p = first; p; p = p->next)
    if (p->kind != TOPIC_PART_EXACT) return nullptr;
  // A realtime topic with four exact parts, prefix matching and last part a type name, fits. A
  // non-exact part or a wrong prefix leaves `*fits` false, and the caller reports a mismatch.
  if (!first || !same_text(prefix, first) || !is_record_type_name(last)) return nullptr;
  *fits = true;
  std::string joined;
  // Joins the parts between the first and the last with dots. Prefix, "600000", "SH", type name
  // gives "600000.SH".
  for (const evt_topic_part* p = first->next; p != last; p = p->next) {
    if (!joined.empty()) joined += '.';
    joined.append(p->text, p->length);
  }
  // Each step runs only if the one before it succeeded. The first null falls through to the single
  // null return below.
  Ref ticker_key = Ref::steal(decode(ticker->text, ticker->length));
  Ref ticker_value = ticker_key ? Ref::steal(decode(joined.data(), joined.size())) : Ref();
  Ref dtype_key = ticker_value ? Ref::steal(decode(dtype->text, dtype->length)) : Ref();
  Ref dtype_value = dtype_key ? Ref::steal(decode(last->text, last->length)) : Ref();
  Ref result = dtype_value ? Ref::steal(PyDict_New()) : Ref();
  if (!result || PyDict_SetItem(result.get(), ticker_key.get(), ticker_value.get()) < 0 ||
      PyDict_SetItem(result.get(), dtype_key.get(), dtype_value.get()) < 0)
    return nullptr;
  return result.release();
}

// The placeholder texts of the realtime topic mapped to the texts filling them in an exact topic.
PyObject* c_parse(TopicSetObject* self, PyObject* topic, int skip_dispatch) {
  PyObject* me = reinterpret_cast<PyObject*>(self);
  Ref hold_self = Ref::borrow(me);
  Ref hold_topic = Ref::borrow(topic);
  // An override's result must be a dict or None.
  if (!skip_dispatch) {
    Ref result;
    const pyrt::Expect a_dict{.type = &PyDict_Type, .none_too = true, .cannot_convert = true};
    if (int rc = m_parse.call(me, {topic}, a_dict, &result)) return rc > 0 ? result.release() : nullptr;
  }
  if (!pyrt::check_arg_type(topic, TopicType, "topic", false)) return nullptr;
  Ref realtime = Ref::borrow(self->realtime);
  // The realtime attribute is re-checked because it may hold something other than a Topic.
  if (!PyObject_TypeCheck(realtime.get(), TopicType)) {
    pyrt::raise_cannot_convert("", realtime.get(), TopicType->tp_name);
    return nullptr;
  }
  evt_topic* a = reinterpret_cast<TopicObject*>(realtime.get())->topic;
  evt_topic* b = reinterpret_cast<TopicObject*>(topic)->topic;
  if (!a || !b)
    return PyErr_Format(PyExc_TypeError, "This %.200s object holds no topic record",
                        Py_TYPE(!a ? realtime.get() : topic)->tp_name);
  MatchList m;
  // The match runs before the exactness check, so any interrupt held during a pattern search is
  // raised even for a non-exact topic.
  m.list = c_topic_match(a, b);
  // A Ctrl-C or exit request met in a pattern search is the caller's, now.
  if (pyrt::raise_held()) return nullptr;
  Ref is_exact = Ref::steal(PyObject_GetAttr(topic, str_is_exact));
  if (!is_exact) return nullptr;
  int exact = PyObject_IsTrue(is_exact.get());
  if (exact < 0) return nullptr;
  if (!exact) return topic_error(topic, " is not an exact topic.", nullptr);
  // A longer topic skips the match list and takes the dotted-ticker path. The list is still freed
  // by MatchList.
  if (count_parts(b->parts) > count_parts(a->parts)) {
    bool fits = false;
    PyObject* result = parse_dotted_ticker(a, b, &fits);
    return fits ? result : topic_error(topic, " not match with ", realtime.get());
  }
  // Two topics with parts always give at least one entry: no list means none could be allocated.
  if (!m.list && a->parts && b->parts) return PyErr_NoMemory();
  Ref result = Ref::steal(PyDict_New());
  if (!result) return nullptr;
  // Any unmatched entry makes the whole topic a mismatch, even if earlier entries already filled
  // the dict.
  for (evt_topic_match* e = m.list; e; e = e->next) {
    if (!e->matched) return topic_error(topic, " not match with ", realtime.get());
    const evt_topic_part* pa = e->part_a;
    const evt_topic_part* pb = e->part_b;
    // Only a placeholder with a text of its own names a field; a one-of part holds option tables.
    if (!pa || !pb || (pa->kind != TOPIC_PART_ANY && pa->kind != TOPIC_PART_PATTERN)) continue;
    Ref k = Ref::steal(decode(pa->text, pa->length));
    Ref v = Ref::steal(decode(pb->text, pb->length));
    if (!k || !v || PyDict_SetItem(result.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return result.release();
}

// The C-level method table. ts_new stores it in each instance's vtab, and set_method_table
// registers it on the type. Calls through it reach c_push and c_parse directly.
const TopicSetMethods kMethods{c_push, c_parse};

PyObject* py_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // skip_dispatch is 1 because this call already came through the Python method, so an override is
  // not looked up again.
  Ref md = pyrt::parse_one("push", "market_data", args, nargs, kwnames);
  return md ? c_push(ts_of(self), md.get(), 1) : nullptr;  // c_push checks the argument's class
}

PyObject* py_parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref topic = pyrt::parse_one("parse", "topic", args, nargs, kwnames);
  if (!topic || !pyrt::check_arg_type(topic.get(), TopicType, "topic", false)) return nullptr;
  return c_parse(ts_of(self), topic.get(), 1);
}

// Construction and lifetime ------------------------------------------------------------------------

int ts_traverse(PyObject* self, visitproc visit, void* arg) {
  TopicSetObject* t = ts_of(self);
  Py_VISIT(t->dict);
  // Visits each topic field through the kTopics member pointers, so a field added to kTopics is
  // traversed too.
  for (const TopicField& f : kTopics) Py_VISIT(t->*f.field);
  Py_VISIT(t->push_topic_map);
  return 0;  // the ticker memo holds only str objects: no cycles
}

// Py_CLEAR leaves the fields null, and the getters report a null field as None.
int ts_clear(PyObject* self) {
  TopicSetObject* t = ts_of(self);
  Py_CLEAR(t->dict);
  for (const TopicField& f : kTopics) Py_CLEAR(t->*f.field);
  Py_CLEAR(t->push_topic_map);
  t->ticker_memo.clear();
  return 0;
}

void ts_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The object is untracked before it is cleared, so the collector never visits it half-torn-down.
  PyObject_GC_UnTrack(self);
  ts_clear(self);
  type->tp_free(self);
}

PyObject* ts_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  TopicSetObject* t = ts_of(self.get());
  t->vtab = &kMethods;
  if (!(t->dict = PyDict_New())) return nullptr;
  // Every field holds None before any Topic is built. If a later step fails, the Ref drops self
  // and teardown finds valid references everywhere except the still-null dict.
  for (const TopicField& f : kTopics) t->*f.field = Py_NewRef(Py_None);
  t->push_topic_map = Py_NewRef(Py_None);
  for (const TopicField& f : kTopics) {
    Ref text = Ref::steal(PyUnicode_FromString(f.text));
    Ref topic = text ? Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(TopicType), text.get())) : Ref();
    if (!topic) return nullptr;
    pyrt::set_field(t->*f.field, topic.get());
  }
  Ref cache = Ref::steal(PyDict_New());
  if (!cache) return nullptr;
  pyrt::set_field(t->push_topic_map, cache.get());
  return self.release();
}

// Arguments are accepted and ignored (object.__init__ would refuse them).
int ts_init(PyObject*, PyObject*, PyObject*) { return 0; }

// The closure is the kTopics entry whose member pointer selects the field.
PyObject* ts_get_field(PyObject* self, void* closure) {
  PyObject* v = ts_of(self)->*(static_cast<const TopicField*>(closure)->field);
  return Py_NewRef(v ? v : Py_None);
}

PyObject* ts_get_cache(PyObject* self, void*) {
  PyObject* v = ts_of(self)->push_topic_map;
  return Py_NewRef(v ? v : Py_None);
}

PyGetSetDef ts_getset[] = {
    {"__dict__", PyObject_GenericGetDict, nullptr, nullptr, nullptr},
    {"on_order", ts_get_field, nullptr, "Topic: order events", const_cast<TopicField*>(&kTopics[0])},
    {"on_report", ts_get_field, nullptr, "Topic: trade-report events", const_cast<TopicField*>(&kTopics[1])},
    {"eod", ts_get_field, nullptr, "Topic: end of day", const_cast<TopicField*>(&kTopics[2])},
    {"eod_done", ts_get_field, nullptr, "Topic: end of day finished", const_cast<TopicField*>(&kTopics[3])},
    {"bod", ts_get_field, nullptr, "Topic: beginning of day", const_cast<TopicField*>(&kTopics[4])},
    {"bod_done", ts_get_field, nullptr, "Topic: beginning of day finished", const_cast<TopicField*>(&kTopics[5])},
    {"launch_order", ts_get_field, nullptr, "Topic: order launch requests of a ticker",
     const_cast<TopicField*>(&kTopics[6])},
    {"cancel_order", ts_get_field, nullptr, "Topic: order cancel requests of a ticker",
     const_cast<TopicField*>(&kTopics[7])},
    {"realtime", ts_get_field, nullptr, "Topic: market data of a ticker and record type",
     const_cast<TopicField*>(&kTopics[8])},
    {"push_topic_map", ts_get_cache, nullptr, "dict: the realtime-topic cache itself (ticker -> {type code -> Topic})",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Pickling is refused through __reduce__.
PyMethodDef ts_base_methods[] = {{"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
                                 {nullptr, nullptr, 0, nullptr}};

// Not part of tp_methods. attach_methods adds these to the type dict after the classes they read
// are imported.
PyMethodDef ts_py_methods[] = {
    {"push", pyrt::fastcall(py_push), METH_FASTCALL | METH_KEYWORDS,
     "TopicSet.push(self, MarketData market_data) -> Topic"},
    {"parse", pyrt::fastcall(py_parse), METH_FASTCALL | METH_KEYWORDS, "TopicSet.parse(self, Topic topic) -> dict"},
};

}  // namespace

// BASETYPE allows the subclasses whose push and parse overrides m_push and m_parse dispatch to.
// HAVE_GC pairs with ts_traverse and ts_clear. tp_dictoffset points at the per-instance dict made
// in ts_new.
PyTypeObject TopicSetType = [] {
  PyTypeObject t = pyrt::static_type("varnel.engine.c_topicdesk.TopicSet", sizeof(TopicSetObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_doc = "TopicSet(*args, **kwargs): the event topics of the system; arguments are ignored";
  t.tp_new = ts_new;
  t.tp_init = ts_init;
  t.tp_dealloc = ts_dealloc;
  t.tp_traverse = ts_traverse;
  t.tp_clear = ts_clear;
  t.tp_getset = ts_getset;
  t.tp_methods = ts_base_methods;
  t.tp_dictoffset = offsetof(TopicSetObject, dict);
  return t;
}();

int ready_topic_set(PyObject* module) {
  // Strings already interned are kept, so a second call does not replace them.
  for (auto [slot, text] :
       {std::pair{&str_format, "format"}, {&str_ticker, "ticker"}, {&str_dtype, "dtype"}, {&str_is_exact, "is_exact"}})
    if (!*slot && !(*slot = PyUnicode_InternFromString(text))) return -1;
  if (pyrt::add_type(module, &TopicSetType, "TopicSet") < 0) return -1;
  return pyrt::set_method_table(&TopicSetType, &kMethods);
}

int attach_methods() {
  for (PyMethodDef& def : ts_py_methods) {
    Ref descr = Ref::steal(PyDescr_NewMethod(&TopicSetType, &def));
    if (!descr || PyDict_SetItemString(TopicSetType.tp_dict, def.ml_name, descr.get()) < 0) return -1;
  }
  // Required after writing into tp_dict directly, so the type's attribute cache sees push and
  // parse.
  PyType_Modified(&TopicSetType);
  return 0;
}

}  // namespace topicdesk
