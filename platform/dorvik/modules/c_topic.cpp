// dorvik.capi.c_topic: topics (dotted texts with placeholders), their parts and match results.
//
// Every topic record is one block of TOPIC_ALLOCATOR, a locked heap allocator without watchers, so
// matching may allocate its entries from any thread.
#include <cstring>
#include <string>

#include "dorvik_objects.h"
#include "dorvik_topic_parse.h"
#include "pyrt/pyrt.h"
#include "topic_pattern_re.h"

namespace {

using pyrt::Ref;

// Set once, by the first run of exec_module, and kept for the life of the process; later runs
// reuse it. exec_module publishes its address so other native code reaches the same allocator.
// Every topic record here is allocated from it.
allocator_protocol* TOPIC_ALLOCATOR = nullptr;

// Declared ahead because the functions below (substitute, topic_match_method, part_view) refer to
// the types before their definitions.
extern PyTypeObject TopicType;
extern PyTypeObject TopicPartType;
extern PyTypeObject TopicPartExactType;
extern PyTypeObject TopicPartAnyType;
extern PyTypeObject TopicPartRangeType;
extern PyTypeObject TopicPartPatternType;
extern PyTypeObject TopicMatchResultType;

// An unchecked cast: callers must already know that o is a Topic or a subclass of it.
TopicObject* topic_of(PyObject* o) { return reinterpret_cast<TopicObject*>(o); }

// A new Topic (of the base class) from UTF-8 text; ValueError for a syntax error.
PyObject* topic_from_text(PyTypeObject* type, PyObject* text) {
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n);
  if (!utf8) return nullptr;
  const char* error = nullptr;
  // The parse reports two kinds of failure. A null record with error set is a syntax error and
  // becomes ValueError. A null record with error still null is an allocation failure.
  evt_topic* record = c_evt_topic_parse(utf8, static_cast<uint64_t>(n), TOPIC_ALLOCATOR, &error);
  if (!record) {
    if (error) return PyErr_Format(PyExc_ValueError, "Invalid topic %R: %s", text, error);
    return PyErr_NoMemory();
  }
  // Allocating through the given type lets Topic subclasses get instances of their own class.
  // Until the object owns the record, the record must be freed here by hand.
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) {
    c_ap_free(record);
    return nullptr;
  }
  TopicObject* t = topic_of(self.get());
  t->topic = record;
  t->text = Py_NewRef(text);
  // -1 marks the hash as not yet computed; topic_hash fills it on first use.
  t->hash = -1;
  return self.release();
}

// Takes exactly one argument, topic, by position or by keyword; it must be a str before it is
// parsed.
PyObject* topic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"topic", nullptr};
  static const pyrt::Signature sig{"Topic", names, 1, 1};
  pyrt::Params<1> parsed;
  if (pyrt::parse_args(sig, args, kwargs, parsed) < 0) return nullptr;
  PyObject* text = parsed[0];
  if (!pyrt::check_arg_type(text, &PyUnicode_Type, "topic", false)) return nullptr;
  return topic_from_text(type, text);
}

void topic_dealloc(PyObject* self) {
  TopicObject* t = topic_of(self);
  // The record was allocated from TOPIC_ALLOCATOR, and every TopicPart view of this topic points
  // into it. Each view holds a reference to the topic, so this runs only after all views are gone.
  c_ap_free(t->topic);
  t->topic = nullptr;
  Py_CLEAR(t->text);
  Py_TYPE(self)->tp_free(self);
}

// Source form of a part, as the parser reads it.
void append_part_source(std::string& out, const evt_topic_part* p) {
  // Rebuilds the text the parser would read for one part. For example, an any part named id gives
  // "{id}", a one-of part with options a and b gives "(a|b)", and a pattern part gives "/text/".
  // Exact and unknown kinds copy their text as it is.
  switch (p->kind) {
    case TOPIC_PART_ANY:
      out += '{';
      out.append(p->text, p->length);
      out += '}';
      break;
    case TOPIC_PART_RANGE:
      out += '(';
      for (uint64_t i = 0; i < p->count; ++i) {
        if (i) out += '|';
        out.append(p->options[i], p->option_lengths[i]);
      }
      out += ')';
      break;
    case TOPIC_PART_PATTERN:
      out += '/';
      out.append(p->text, p->length);
      out += '/';
      break;
    default:
      out.append(p->text, p->length);
  }
}

// The text a placeholder value stands for: str(value), which must read as literal parts only.
bool value_text(PyObject* name, PyObject* value, std::string& out) {
  Ref s = Ref::steal(PyObject_Str(value));
  if (!s) return false;
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (!utf8) return false;
  const char* error = nullptr;
  // The parse is only a check. It uses no allocator and frees the probe at once, so only the
  // exactness of str(value) counts. For example, 5 gives "5" and is accepted, while "{x}" is
  // rejected.
  evt_topic* probe = c_evt_topic_parse(utf8, static_cast<uint64_t>(n), nullptr, &error);
  bool literal = probe && probe->is_exact;
  c_ap_free(probe);
  // A null probe with no error message is an allocation failure, not bad text. A syntax error
  // leaves literal false and is reported below as a ValueError.
  if (!probe && !error) {
    PyErr_NoMemory();
    return false;
  }
  if (!literal) {
    PyErr_Format(PyExc_ValueError, "Invalid value %R for placeholder {%U}: it must be literal topic text", s.get(),
                 name);
    return false;
  }
  out.append(utf8, static_cast<size_t>(n));
  return true;
}

// Fills the named placeholders from kwargs; with `complete`, every placeholder must be filled
// (KeyError naming the first missing one) and the result is exact.
PyObject* substitute(PyObject* self, PyObject* kwargs, bool complete) {
  // Walks the linked parts, joins them with '.', and writes each placeholder either as its value's
  // text or in its source form. The text is then parsed again into a new base Topic, never a
  // subclass. For example, "a.{x}.(b|c)" with x=1 gives "a.1.(b|c)" when complete is false. With
  // complete true it raises ValueError once the walk reaches the one-of part.
  TopicObject* t = topic_of(self);
  std::string out;
  for (const evt_topic_part* p = t->topic->parts; p; p = p->next) {
    if (p != t->topic->parts) out += '.';
    if (p->kind == TOPIC_PART_ANY) {
      Ref name = Ref::steal(PyUnicode_DecodeUTF8(p->text, static_cast<Py_ssize_t>(p->length), nullptr));
      if (!name) return nullptr;
      // kwargs is null when the call had no keywords. The lookup returns a borrowed value, and
      // null with no error set just means the name is absent.
      PyObject* value = kwargs ? PyDict_GetItemWithError(kwargs, name.get()) : nullptr;
      if (value) {
        Ref hold = Ref::borrow(value);  // str(value) may run Python that changes kwargs
        if (!value_text(name.get(), value, out)) return nullptr;
        continue;
      }
      // Tells a failed lookup, such as an unhashable or failing key comparison, apart from a name
      // that is simply missing.
      if (PyErr_Occurred()) return nullptr;
      if (complete) {
        PyErr_SetObject(PyExc_KeyError, name.get());
        return nullptr;
      }
    } else if (complete && p->kind != TOPIC_PART_EXACT) {
      return PyErr_Format(PyExc_ValueError, "Topic %R has a one-of or pattern part and cannot be made exact", t->text);
    }
    append_part_source(out, p);
  }
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr));
  if (!text) return nullptr;
  // Parsing again gives the result a record of its own and checks that the joined text is still
  // valid.
  return topic_from_text(&TopicType, text.get());
}

// Calling a topic takes keywords only. Placeholders without a value stay in the result as they
// are.
PyObject* topic_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0) {
    pyrt::raise_argtuple_invalid("Topic.__call__", true, 0, 0, PyTuple_GET_SIZE(args));
    return nullptr;
  }
  return substitute(self, kwargs, false);
}

PyObject* topic_format_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0) {
    pyrt::raise_argtuple_invalid("format", true, 0, 0, PyTuple_GET_SIZE(args));
    return nullptr;
  }
  return substitute(self, kwargs, true);
}

// Formats the text, so a format spec such as ">20" applies to the topic text as to any str.
PyObject* topic_dunder_format(PyObject* self, PyObject* spec) { return PyObject_Format(topic_of(self)->text, spec); }

PyObject* topic_str(PyObject* self) { return Py_NewRef(topic_of(self)->text); }

PyObject* topic_repr(PyObject* self) { return PyUnicode_FromFormat("Topic(%R)", topic_of(self)->text); }

Py_hash_t topic_hash(PyObject* self) {
  TopicObject* t = topic_of(self);
  // A failing PyObject_Hash returns -1 with its error set, and the cache then stays unfilled for
  // the next try.
  if (t->hash == -1) t->hash = PyObject_Hash(t->text);
  return t->hash;
}

PyObject* topic_richcompare(PyObject* a, PyObject* b, int op) {
  // Only == and != between Topics (subclasses included) are answered; any other pair or operator
  // returns NotImplemented. Equality is byte equality of the parsed records' texts.
  if (!PyObject_TypeCheck(b, &TopicType) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const evt_topic* x = topic_of(a)->topic;
  const evt_topic* y = topic_of(b)->topic;
  bool equal = x->length == y->length && std::memcmp(x->text, y->text, x->length) == 0;
  return PyBool_FromLong(equal == (op == Py_EQ));
}

PyObject* topic_reduce(PyObject* self, PyObject*) {
  // Always rebuilds a base Topic from the text, so a pickled subclass instance comes back as
  // Topic.
  return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(&TopicType), topic_of(self)->text);
}

PyObject* topic_match_method(PyObject* self, PyObject* other) {
  if (!pyrt::check_arg_type(other, &TopicType, "other", false)) return nullptr;
  evt_topic_match* list = c_topic_match(topic_of(self)->topic, topic_of(other)->topic);
  // A Ctrl-C or exit request met in a pattern search is the caller's, now.
  if (pyrt::raise_held()) {
    c_topic_match_free(list);
    return nullptr;
  }
  // A null list with no error set is not a failure; it becomes a result with no entries.
  if (!list && PyErr_Occurred()) return nullptr;
  Ref result = Ref::steal(TopicMatchResultType.tp_alloc(&TopicMatchResultType, 0));
  if (!result) {
    c_topic_match_free(list);
    return nullptr;
  }
  auto* r = reinterpret_cast<TopicMatchResultObject*>(result.get());
  // The result keeps both topics alive, because every entry's part pointers point into their
  // records.
  r->list = list;
  r->topic_a = Py_NewRef(self);
  r->topic_b = Py_NewRef(other);
  return result.release();
}

// Maps a part kind to its view class; an unknown kind gets the base TopicPart.
PyTypeObject* part_type_of(int32_t kind) {
  switch (kind) {
    case TOPIC_PART_EXACT:
      return &TopicPartExactType;
    case TOPIC_PART_ANY:
      return &TopicPartAnyType;
    case TOPIC_PART_RANGE:
      return &TopicPartRangeType;
    case TOPIC_PART_PATTERN:
      return &TopicPartPatternType;
    default:
      return &TopicPartType;
  }
}

PyObject* part_view(evt_topic_part* part, PyObject* owner) {
  // A match entry may lack the part on one side; that side reads as None.
  if (!part) Py_RETURN_NONE;
  PyTypeObject* type = part_type_of(part->kind);
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto* p = reinterpret_cast<TopicPartObject*>(o);
  p->part = part;
  // The part lives inside the owner's topic record, so the view holds the owner to keep that
  // memory alive.
  p->owner = Py_NewRef(owner);
  return o;
}

PyObject* topic_get_parts(PyObject* self, void*) {
  TopicObject* t = topic_of(self);
  // The tuple is sized from part_count and filled by walking the list. If a view fails, the partly
  // filled tuple is dropped with the Ref.
  Ref parts = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(t->topic->part_count)));
  if (!parts) return nullptr;
  Py_ssize_t i = 0;
  for (evt_topic_part* p = t->topic->parts; p; p = p->next) {
    PyObject* v = part_view(p, self);
    if (!v) return nullptr;
    PyTuple_SET_ITEM(parts.get(), i++, v);
  }
  return parts.release();
}

PyObject* topic_get_text(PyObject* self, void*) { return Py_NewRef(topic_of(self)->text); }
PyObject* topic_get_is_exact(PyObject* self, void*) { return PyBool_FromLong(topic_of(self)->topic->is_exact); }

PyGetSetDef topic_getset[] = {
    {"text", topic_get_text, nullptr, "str: the topic text", nullptr},
    {"is_exact", topic_get_is_exact, nullptr, "bool: True when no part is a placeholder", nullptr},
    {"parts", topic_get_parts, nullptr, "tuple of TopicPart: the parts in order", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// format goes through pyrt::varargs, which adapts the args/kwargs function to the METH_VARARGS |
// METH_KEYWORDS calling form.
PyMethodDef topic_methods[] = {{"format", pyrt::varargs(topic_format_method), METH_VARARGS | METH_KEYWORDS,
                                "format(self, **values) -> Topic: every {name} filled; an exact topic"},
                               {"match", topic_match_method, METH_O, "match(self, Topic other) -> TopicMatchResult"},
                               {"__format__", topic_dunder_format, METH_O, nullptr},
                               {"__reduce__", topic_reduce, METH_NOARGS, nullptr},
                               {nullptr, nullptr, 0, nullptr}};

// Built once during static initialisation. Py_TPFLAGS_BASETYPE allows Python subclasses, which
// topic_new then allocates through their own type.
PyTypeObject TopicType = [] {
  PyTypeObject t =
      pyrt::static_type("dorvik.capi.c_topic.Topic", sizeof(TopicObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  t.tp_doc = "Topic(str topic): a dotted event topic; calling it with keywords fills placeholders";
  t.tp_new = topic_new;
  t.tp_dealloc = topic_dealloc;
  t.tp_call = topic_call;
  t.tp_str = topic_str;
  t.tp_repr = topic_repr;
  t.tp_hash = topic_hash;
  t.tp_richcompare = topic_richcompare;
  t.tp_methods = topic_methods;
  t.tp_getset = topic_getset;
  return t;
}();

// TopicPart ---------------------------------------------------------------------------------------

TopicPartObject* part_of(PyObject* o) { return reinterpret_cast<TopicPartObject*>(o); }

void part_dealloc(PyObject* self) {
  // Only the owner reference is dropped: the part memory belongs to the owner's record and is
  // freed with it.
  Py_CLEAR(part_of(self)->owner);
  Py_TYPE(self)->tp_free(self);
}

PyObject* part_get_kind(PyObject* self, void*) { return PyLong_FromLong(part_of(self)->part->kind); }

PyObject* part_get_text(PyObject* self, void*) {
  const evt_topic_part* p = part_of(self)->part;
  // A one-of part has options instead of text, and a part whose text pointer is null also reads as
  // None.
  if (p->kind == TOPIC_PART_RANGE || !p->text) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(p->text, static_cast<Py_ssize_t>(p->length), nullptr);
}

PyObject* part_get_options(PyObject* self, void*) {
  const evt_topic_part* p = part_of(self)->part;
  // Every kind except one-of reads None here.
  if (p->kind != TOPIC_PART_RANGE) Py_RETURN_NONE;
  Ref out = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(p->count)));
  if (!out) return nullptr;
  for (uint64_t i = 0; i < p->count; ++i) {
    PyObject* s = PyUnicode_DecodeUTF8(p->options[i], static_cast<Py_ssize_t>(p->option_lengths[i]), nullptr);
    if (!s) return nullptr;
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), s);
  }
  return out.release();
}

PyObject* part_repr(PyObject* self) {
  std::string source;
  append_part_source(source, part_of(self)->part);
  // Decoding with "replace" keeps the repr from failing on bytes that are not valid UTF-8. tp_name
  // is the full dotted name, for example dorvik.capi.c_topic.TopicPartRange('(a|b)').
  return PyUnicode_FromFormat("%s(%R)", Py_TYPE(self)->tp_name,
                              Ref::steal(PyUnicode_DecodeUTF8(source.data(), source.size(), "replace")).get());
}

PyGetSetDef part_getset[] = {
    {"kind", part_get_kind, nullptr, "int: 0 exact, 1 any, 2 one-of, 3 pattern", nullptr},
    {"text", part_get_text, nullptr, "str or None: the part's text (None for a one-of part)", nullptr},
    {"options", part_get_options, nullptr, "tuple or None: the options of a one-of part", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Only the base class gets the getters; the four subclasses inherit them through tp_base. None of
// these types sets Py_TPFLAGS_BASETYPE, so none can be subclassed.
PyTypeObject make_part_type(const char* name, PyTypeObject* base, const char* doc) {
  PyTypeObject t = pyrt::static_type(name, sizeof(TopicPartObject), Py_TPFLAGS_DEFAULT);
  t.tp_doc = doc;
  t.tp_base = base;
  t.tp_dealloc = part_dealloc;
  t.tp_repr = part_repr;
  if (!base) t.tp_getset = part_getset;
  return t;
}

PyTypeObject TopicPartType = make_part_type("dorvik.capi.c_topic.TopicPart", nullptr, "One part of a Topic (a view).");
PyTypeObject TopicPartExactType =
    make_part_type("dorvik.capi.c_topic.TopicPartExact", &TopicPartType, "A literal part.");
PyTypeObject TopicPartAnyType =
    make_part_type("dorvik.capi.c_topic.TopicPartAny", &TopicPartType, "A '{name}' placeholder part.");
PyTypeObject TopicPartRangeType =
    make_part_type("dorvik.capi.c_topic.TopicPartRange", &TopicPartType, "A '(a|b)' one-of part.");
PyTypeObject TopicPartPatternType =
    make_part_type("dorvik.capi.c_topic.TopicPartPattern", &TopicPartType, "A '/expr/' pattern part.");

// TopicMatchResult --------------------------------------------------------------------------------

TopicMatchResultObject* result_of(PyObject* o) { return reinterpret_cast<TopicMatchResultObject*>(o); }

void result_dealloc(PyObject* self) {
  TopicMatchResultObject* r = result_of(self);
  // The list is freed before the topics are released, because its entries point into their
  // records.
  c_topic_match_free(r->list);
  r->list = nullptr;
  Py_CLEAR(r->topic_a);
  Py_CLEAR(r->topic_b);
  Py_TYPE(self)->tp_free(self);
}

PyObject* result_get_matched(PyObject* self, void*) {
  return PyBool_FromLong(c_topic_match_all(result_of(self)->list));
}

// [(matched, part_a, part_b, text), ...] in position order.
PyObject* result_get_entries(PyObject* self, void*) {
  TopicMatchResultObject* r = result_of(self);
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (evt_topic_match* m = r->list; m; m = m->next) {
    Ref a = Ref::steal(part_view(m->part_a, r->topic_a));
    Ref b = Ref::steal(part_view(m->part_b, r->topic_b));
    Ref text =
        m->text ? Ref::steal(PyUnicode_DecodeUTF8(m->text, static_cast<Py_ssize_t>(m->length), nullptr)) : pyrt::none();
    if (!a || !b || !text) return nullptr;
    // PyTuple_Pack takes its own references, so passing the borrowed Py_True or Py_False is
    // enough.
    Ref entry = Ref::steal(PyTuple_Pack(4, m->matched ? Py_True : Py_False, a.get(), b.get(), text.get()));
    if (!entry || PyList_Append(out.get(), entry.get()) < 0) return nullptr;
  }
  return out.release();
}

PyGetSetDef result_getset[] = {
    {"matched", result_get_matched, nullptr, "bool: every position matched", nullptr},
    {"entries", result_get_entries, nullptr, "list of (matched, part_a, part_b, text) per position", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject TopicMatchResultType = [] {
  PyTypeObject t =
      pyrt::static_type("dorvik.capi.c_topic.TopicMatchResult", sizeof(TopicMatchResultObject), Py_TPFLAGS_DEFAULT);
  t.tp_doc = "The part-by-part match of two topics (Topic.match).";
  t.tp_dealloc = result_dealloc;
  t.tp_getset = result_getset;
  return t;
}();

// Named entries -----------------------------------------------------------------------------------

evt_topic* get_internal_topic(PyObject* obj) {
  if (!obj || !PyObject_TypeCheck(obj, &TopicType)) {
    PyErr_Format(PyExc_TypeError, "expected a dorvik Topic, got %.200s", obj ? Py_TYPE(obj)->tp_name : "NULL");
    return nullptr;
  }
  return topic_of(obj)->topic;
}

// The map behind an EventHookMap (the class is looked up in its module, imported on first use).
bytemap* get_internal_map(PyObject* obj) {
  Ref cls = Ref::steal(
      PyObject_GetAttrString(Ref::steal(PyImport_ImportModule(kDorvikEngineExModule)).get(), "EventHookMap"));
  if (!cls) return nullptr;
  int ok = obj ? PyObject_IsInstance(obj, cls.get()) : 0;
  if (ok < 0) return nullptr;
  // The basicsize check makes sure that the class's instances are at least as large as
  // EventHookMapObject. Only then does the cast below read its map field from inside the object.
  if (!ok || !PyType_Check(cls.get()) ||
      reinterpret_cast<PyTypeObject*>(cls.get())->tp_basicsize < static_cast<Py_ssize_t>(sizeof(EventHookMapObject))) {
    PyErr_Format(PyExc_TypeError, "expected an EventHookMap, got %.200s", obj ? Py_TYPE(obj)->tp_name : "NULL");
    return nullptr;
  }
  return reinterpret_cast<EventHookMapObject*>(obj)->map;
}

int exec_module(PyObject* module) {
  // Installed before any Topic exists, so matching a pattern part always has a search function.
  c_topic_match_set_pattern_search(c_topic_pattern_search_re);
  // The guard keeps a second run of exec_module from replacing the allocator that existing records
  // were allocated from.
  if (!TOPIC_ALLOCATOR) {
    heap_allocator* heap = c_heap_allocator_new(1 << 16, 1 << 24, 8);
    if (!heap || !(TOPIC_ALLOCATOR = c_ap_template_new(nullptr, heap, true, false, true))) {
      PyErr_NoMemory();
      return -1;
    }
  }
  if (pyrt::publish_variable(module, "TOPIC_ALLOCATOR", &TOPIC_ALLOCATOR, kTopicAllocatorSig) < 0 ||
      pyrt::publish_function(module, "get_internal_map", &get_internal_map, kGetInternalMapSig) < 0 ||
      pyrt::publish_function(module, "get_internal_topic", &get_internal_topic, kGetInternalTopicSig) < 0)
    return -1;
  // A failure at any step returns -1 with the error left set, so the module import fails.
  if (pyrt::add_type(module, &TopicType, "Topic") < 0 || pyrt::add_type(module, &TopicPartType, "TopicPart") < 0 ||
      pyrt::add_type(module, &TopicPartExactType, "TopicPartExact") < 0 ||
      pyrt::add_type(module, &TopicPartAnyType, "TopicPartAny") < 0 ||
      pyrt::add_type(module, &TopicPartRangeType, "TopicPartRange") < 0 ||
      pyrt::add_type(module, &TopicPartPatternType, "TopicPartPattern") < 0 ||
      pyrt::add_type(module, &TopicMatchResultType, "TopicMatchResult") < 0)
    return -1;
  // These constants carry the same values that TopicPart.kind returns, so Python code can compare
  // against them.
  const struct {
    const char* name;
    int value;
  } kinds[] = {{"TOPIC_PART_EXACT", TOPIC_PART_EXACT},
               {"TOPIC_PART_ANY", TOPIC_PART_ANY},
               {"TOPIC_PART_RANGE", TOPIC_PART_RANGE},
               {"TOPIC_PART_PATTERN", TOPIC_PART_PATTERN}};
  for (const auto& k : kinds)
    if (PyModule_AddIntConstant(module, k.name, k.value) < 0) return -1;
  return 0;
}

}  // namespace

// exec_module is the module's exec step and runs each time the module is executed.
PYRT_DEFINE_MODULE(c_topic, "Event topics: Topic, its parts and match results.", nullptr, exec_module);
