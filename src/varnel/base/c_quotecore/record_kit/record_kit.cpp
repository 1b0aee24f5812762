/*
 * Implements the shared machinery of the record classes: binding the market-data base, the
 * exchange-profile classes and the registry variables at import, and the table-driven construction
 * of records. A RecordClass table drives construction: keywords_of interns its names,
 * parse_record_keywords matches a call against them, and init_record converts the values into a
 * staged copy, runs the class's check, complete and installed hooks around init_buffer, and hands
 * the result to install_record. getset_of turns the same tables into read-only properties whose
 * closures name the field and record type, so every read passes through record_of_type.
 * init_record calls init_buffer, so bind_common_entries must have succeeded before any record is
 * constructed. The text helpers and TextBuilder assemble representations from formatted attributes
 * and stop at the first failure.
 */
#include "record_kit.h"

#include <cstring>
#include <deque>

#include "allocator_protocol/allocator_protocol.h"
#include "base/c_quotecore/core/md_wire.h"
#include "base/memplan_api.h"
#include "mintrel/env_api.h"

namespace record_kit {

using pyrt::Ref;

// Process-wide pointers filled by the import functions below; they stay null until those succeed.
PyTypeObject* MarketDataType = nullptr;
const quotecore::MarketDataMethods* md_table = nullptr;
PyTypeObject* ExchangeProfileType = nullptr;
PyObject** PROFILE = nullptr;
quotecore::InitBufferFn init_buffer = nullptr;

namespace {

// ExchangeProfile's method table, read by profile_datetime through each profile object's vtab.
const sessiongrid::ExchangeProfileMethods* profile_table = nullptr;

}  // namespace

int import_market_data() {
  // Kept for the life of the process, as the module that exports it.
  MarketDataType = pyrt::import_type(quotecore::kModule, "MarketData", sizeof(MarketDataObject), &md_table).release();
  return MarketDataType ? 0 : -1;
}

int import_common_classes() {
  using namespace sessiongrid;
  if (pyrt::check_datetime_classes() < 0) return -1;
  // Each class is checked against the object size this code was built with; any failure ends the
  // import with -1 and an exception set.
  if (pyrt::check_classes({
          {sessiongrid::kModule, "SessionTime", sizeof(SessionTimeObject)},
          {sessiongrid::kModule, "SessionTimeRange", sizeof(SessionTimeRangeObject)},
          {sessiongrid::kModule, "SessionDate", sizeof(SessionDateObject)},
          {sessiongrid::kModule, "SessionDateEx", sizeof(SessionDateExObject)},
          {sessiongrid::kModule, "SessionDateRange", sizeof(SessionDateRangeObject)},
          {sessiongrid::kModule, "SessionDateTime", sizeof(SessionDateTimeObject)},
          {sessiongrid::kModule, "CallAuction", sizeof(CallAuctionObject)},
          {sessiongrid::kModule, "SessionBreak", sizeof(SessionBreakObject)},
          {quotecore::kModule, "BookConfigContext", sizeof(EnvConfigContextObject)},
          {quotecore::kModule, "FilterMode", sizeof(quotecore::FilterModeObject)},
          {kMintrelEnvModule, "EnvConfigContext", sizeof(EnvConfigContextObject)},
          {kMintrelEnvModule, "AllocatorConfigContext", sizeof(AllocatorConfigContextObject)},
      }) < 0)
    return -1;
  // ExchangeProfile with its table: the time properties call its c_timestamp_to_datetime.
  ExchangeProfileType =
      pyrt::import_type(sessiongrid::kModule, "ExchangeProfile", sizeof(ExchangeProfileObject), &profile_table)
          .release();
  return ExchangeProfileType ? 0 : -1;
}

// Each failed binding returns -1 at once, so a module with a missing or mis-signed entry fails to
// import instead of failing later. Registry slot i receives kRegistry[i], because i advances with
// the loop over kRegistry.
int bind_common_entries(RegistryAddresses& registry) {
  const char* sg = sessiongrid::kModule;
  const char* qc = quotecore::kModule;
  PyObject** unused_profile = nullptr;
  size_t* book_size = nullptr;
  PyObject** preset = nullptr;
  allocator_protocol** schematic = nullptr;
  // PROFILE_CN and PROFILE_DEFAULT are bound into the same local, which is then discarded; only
  // PROFILE is kept.
  if (pyrt::bind_variable(sg, "PROFILE", &PROFILE, sessiongrid::kProfileSig) < 0 ||
      pyrt::bind_variable(sg, "PROFILE_CN", &unused_profile, sessiongrid::kProfileSig) < 0 ||
      pyrt::bind_variable(sg, "PROFILE_DEFAULT", &unused_profile, sessiongrid::kProfileSig) < 0)
    return -1;
  size_t i = 0;
  for (const auto& entry : quotecore::kRegistry)
    if (pyrt::bind_variable(qc, entry.name, &registry[i++], quotecore::kFromHeaderSig) < 0) return -1;
  if (pyrt::bind_variable(qc, "MD_CFG_BOOK_SIZE", &book_size, quotecore::kBookSizeSig) < 0) return -1;
  for (const char* name : {"MD_BOOK5", "MD_BOOK10", "MD_BOOK20"})
    if (pyrt::bind_variable(qc, name, &preset, quotecore::kBookContextSig) < 0) return -1;
  if (pyrt::bind_variable(kMintrelEnvModule, "DEFAULT_ALLOCATOR_SCHEMATIC", &schematic, kSchematicSig) < 0) return -1;
  return pyrt::bind_function(qc, "c_init_buffer", &init_buffer, quotecore::kInitBufferSig);
}

// Each name is bound to its registry slot and the slot is written at once, so a failure partway
// leaves the earlier constructors registered.
int register_constructors(std::initializer_list<std::pair<const char*, quotecore::c_from_header_func>> entries) {
  for (auto [name, fn] : entries) {
    quotecore::c_from_header_func* slot = nullptr;
    if (pyrt::bind_variable(quotecore::kModule, name, &slot, quotecore::kFromHeaderSig) < 0) return -1;
    *slot = fn;
  }
  return 0;
}

// tp_new gets an empty argument tuple and no keywords, so no constructor runs. Since tp_new may
// return an object of another class, the class is checked before the header is written. data_addr
// keeps whatever tp_new left in it.
PyObject* object_from_header(PyTypeObject* type, md_variant* record, int owner) {
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref obj = empty ? Ref::steal(type->tp_new(type, empty.get(), nullptr)) : Ref();
  if (!obj) return nullptr;
  if (!PyObject_TypeCheck(obj.get(), type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj.get())->tp_name, type->tp_name);
    return nullptr;
  }
  as_md(obj.get())->header = record;
  as_md(obj.get())->owner = owner ? 1 : 0;
  return obj.release();
}

int install_record(PyObject* self, md_variant* fresh) {
  MarketDataObject* md = as_md(self);
  // Only an owned record is rewritten in place; a null header or a view's borrowed record is
  // simply replaced by fresh.
  if (md->header && md->owner) {
    if (md->header->dtype != fresh->dtype) {
      int32_t wanted = fresh->dtype;
      // fresh is freed before the error is raised, so the caller's record is consumed on this path
      // too.
      c_md_record_free(fresh);
      return quotecore::refuse_other_record(self, md->header->dtype, wanted);
    }
    // Books of the record being rewritten belong to it and go with its old contents.
    c_md_tick_free_books(md->header);
    // The rewrite copies the whole record, header included, for c_md_get_size bytes of its type.
    // The copied contents, books included, now belong to the old record, so only fresh's block is
    // released, with c_ap_free rather than c_md_record_free.
    std::memcpy(md->header, fresh, c_md_get_size(fresh->dtype));
    c_ap_free(fresh);
  } else {
    // A view's record belongs to another object and is left alone.
    md->header = fresh;
  }
  md->owner = 1;
  // Set on both paths, so data_addr always equals the header this object owns after success.
  md->data_addr = reinterpret_cast<uintptr_t>(md->header);
  return 0;
}

RecordGuard::~RecordGuard() {
  // A tick's books may already hang off the record (the bid book is made before the ask's levels
  // are converted): they go with it.
  c_md_record_free(record);
}

namespace {

// The keyword names of each class, interned once so that the usual call matches them by identity.
// A deque: an entry added for one class (a str subclass's __eq__ may construct another record
// class first) leaves the entries callers are reading where they are.
struct Keywords {
  const RecordClass* rc;
  int count;
  PyObject* interned[kMaxKeywords];
  const char* names[kMaxKeywords + 1];
  const char* required[kMaxKeywords + 1];
  unsigned required_mask;  // bit i: names[i] is required
};

// Results are cached in rc.keywords, so interning happens once per class. Names are ticker, then
// rc.time_keyword, then each field in table order. Bit i of required_mask marks names[i] as
// required. Example: three fields with only the second required give names ticker, time, f0, f1,
// f2 and mask 0b1011, and the required list reads ticker, time, f1.
const Keywords* keywords_of(const RecordClass& rc) {
  if (rc.keywords) return static_cast<const Keywords*>(rc.keywords);
  static std::deque<Keywords> cache;
  for (const auto& k : cache)
    if (k.rc == &rc) return &k;
  // The two extra slots are ticker and the time keyword. The name arrays keep one spare entry
  // each, which stays null as their terminator.
  if (rc.n_fields + 2 > kMaxKeywords) {
    PyErr_Format(PyExc_SystemError, "%s takes more keywords than the parser holds", rc.func);
    return nullptr;
  }
  Keywords k{&rc, 0, {}, {}, {}, 0};
  int n_required = 0;
  auto add = [&](const char* name, bool required) {
    if (required) {
      k.required[n_required++] = name;
      k.required_mask |= 1u << k.count;
    }
    k.names[k.count++] = name;
  };
  add("ticker", true);
  add(rc.time_keyword, true);
  for (size_t i = 0; i < rc.n_fields; ++i) add(rc.fields[i].name, rc.fields[i].required);
  for (int i = 0; i < k.count; ++i)
    if (!(k.interned[i] = PyUnicode_InternFromString(k.names[i]))) return nullptr;  // kept for good
  const Keywords* made = &cache.emplace_back(k);
  rc.keywords = made;
  return made;
}

// memcpy is used because field offsets into the record need not suit T's alignment.
template <class T>
void store(md_variant* r, size_t offset, T v) {
  std::memcpy(reinterpret_cast<char*>(r) + offset, &v, sizeof v);
}

template <class T>
T load(const md_variant* r, size_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const char*>(r) + offset, sizeof v);
  return v;
}

}  // namespace

// With value null, Double and Int32 store the field's fallback and UInt64 stores 0. Custom fields
// get the value, possibly null, and the field's address in the record. Param fields store nothing;
// their values reach only the class's hooks through the values array.
bool write_field(md_variant* staged, const Field& f, PyObject* value) {
  switch (f.kind) {
    case Kind::Double: {
      double v = f.fallback;
      if (value && !pyrt::to_double(value, &v)) return false;
      store(staged, f.offset, v);
      return true;
    }
    case Kind::Int32: {
      int32_t v = static_cast<int32_t>(f.fallback);
      if (value && !pyrt::to_int(value, &v, f.int_name)) return false;
      store(staged, f.offset, v);
      return true;
    }
    case Kind::UInt64: {
      uint64_t v = 0;
      if (value && !pyrt::to_uint64(value, &v, "uint64_t")) return false;
      store(staged, f.offset, v);
      return true;
    }
    case Kind::Custom:
      return f.convert(value, reinterpret_cast<char*>(staged) + f.offset);
    case Kind::Param:
      return true;
  }
  return false;
}

PyObject* read_field(const md_variant* r, const Field& f) {
  // A field's own reader takes precedence over its kind. An Int32 field with members returns the
  // matching member object instead of a plain int.
  if (f.read) return f.read(reinterpret_cast<const char*>(r) + f.offset);
  switch (f.kind) {
    case Kind::Double:
      return PyFloat_FromDouble(load<double>(r, f.offset));
    case Kind::Int32: {
      int32_t v = load<int32_t>(r, f.offset);
      return f.members ? f.members->member(v) : PyLong_FromLong(v);
    }
    case Kind::UInt64:
      return PyLong_FromUnsignedLongLong(load<uint64_t>(r, f.offset));
    default:
      break;
  }
  PyErr_Format(PyExc_SystemError, "field %s has no reading", f.name);
  return nullptr;
}

namespace {

// A property's closure: the field and the record type it belongs to.
struct Accessor {
  int32_t dtype;
  const Field* field;
};

PyObject* get_field(PyObject* self, void* closure) {
  const auto* a = static_cast<const Accessor*>(closure);
  // record_of_type returns null with an exception set when the object holds no record of this
  // type, and that null is passed on.
  md_variant* r = quotecore::record_of_type(self, a->dtype);
  return r ? read_field(r, *a->field) : nullptr;
}

}  // namespace

// out receives one borrowed value per name in names order, null for each name not given. extra is
// filled only on the slow path, since the fast path accepts no unknown keyword.
int parse_record_keywords(const RecordClass& rc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** out, Ref* extra) {
  const Keywords* kw = keywords_of(rc);
  if (!kw) return -1;
  for (int i = 0; i < kw->count; ++i) out[i] = nullptr;
  Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs == 0) {
    // The usual call: every keyword one of the class's own, found by identity; callers mostly pass
    // them in table order, so the search starts after the previous match.
    bool usual = true;
    int next = 0;
    unsigned seen = 0;
    for (Py_ssize_t j = 0; j < n && usual; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      int i = -1;
      // The search is circular and starts just after the last match. Example: kwnames (ticker,
      // time, price) in table order each match on the first probe, because next is 0, then 1, then
      // 2.
      for (int step = 0, at = next; step < kw->count; ++step, ++at) {
        if (at == kw->count) at = 0;
        if (kw->interned[at] == key) {
          i = at;
          break;
        }
      }
      // An unknown name or a repeated one abandons the fast path; the slow path then reports the
      // error in its own wording.
      if (i < 0 || (seen & (1u << i))) {
        usual = false;
      } else {
        out[i] = args[j];
        seen |= 1u << i;
        next = i + 1;
      }
    }
    // A call that omits a required keyword also takes the slow path, which raises the
    // missing-argument error.
    usual = usual && (seen & kw->required_mask) == kw->required_mask;
    if (usual) return 0;
  }
  // Everything else (and every error's wording) goes through the binding layer's parser. The values
  // it places are the caller's own arguments, which the caller holds for the call.
  pyrt::Params<kMaxKeywords> parsed;
  if (pyrt::parse_fastcall({rc.func, kw->names, 0, 0, kw->required}, args, nargs, kwnames, parsed, extra) < 0)
    return -1;
  // Every out slot is overwritten here, so values placed by an abandoned fast path do not survive.
  for (int i = 0; i < kw->count; ++i) out[i] = parsed[i];
  return 0;
}

int init_record(PyObject* self, const RecordClass& rc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* v[kMaxKeywords];
  Ref extras;
  if (parse_record_keywords(rc, args + nargs, nargs, kwnames, v, &extras) < 0) return -1;
  PyObject* const* values = v + 2;  // the fields' values, in table order
  const char* ticker = nullptr;
  // ticker_first decides only whether a bad ticker is reported before or after the field
  // conversion errors.
  if (rc.ticker_first && !(ticker = ticker_text(v[0]))) return -1;
  double timestamp;
  if (!pyrt::to_double(v[1], &timestamp)) return -1;
  // The fields are converted into a staged copy first: nothing is allocated until every argument
  // has converted, and the class check sees the converted values.
  const size_t size = c_md_get_size(rc.dtype);
  // Only the first size bytes are zeroed and used; DTYPE_MAX_SIZE bounds every record type.
  alignas(16) unsigned char staged_bytes[DTYPE_MAX_SIZE];
  std::memset(staged_bytes, 0, size);
  auto* staged = reinterpret_cast<md_variant*>(staged_bytes);
  staged->dtype = rc.dtype;
  staged->timestamp = timestamp;
  // Custom fields are held back until after rc.check, which therefore sees every plain field
  // converted but no Custom one.
  for (size_t i = 0; i < rc.n_fields; ++i)
    if (rc.fields[i].kind != Kind::Custom && !write_field(staged, rc.fields[i], values[i])) return -1;
  if (!rc.ticker_first && !(ticker = ticker_text(v[0]))) return -1;
  if (rc.check && rc.check(staged, values) < 0) return -1;
  for (size_t i = 0; i < rc.n_fields; ++i)
    if (rc.fields[i].kind == Kind::Custom && !write_field(staged, rc.fields[i], values[i])) return -1;

  // init_buffer fills the header from the ticker and timestamp. Only the payload past
  // MD_HEADER_SIZE is then taken from the staged copy, so the staged header serves the conversions
  // and the check alone.
  RecordGuard fresh{init_buffer(rc.dtype, ticker, timestamp)};
  if (!fresh.record) return -1;
  std::memcpy(reinterpret_cast<char*>(fresh.record) + MD_HEADER_SIZE, staged_bytes + MD_HEADER_SIZE,
              size - MD_HEADER_SIZE);
  // A failing complete hook leaves the record to the guard, which frees it. release hands the
  // record over before install_record consumes it, whether or not that call succeeds.
  if (rc.complete && rc.complete(fresh.record, values) < 0) return -1;
  if (install_record(self, fresh.release()) < 0) return -1;
  if (rc.installed && rc.installed(self) < 0) return -1;
  // An object given extra keywords returns here still tracked, since its instance dict then
  // exists.
  if (extras) return store_extras(self, extras.get());
  // Nothing in a plain record of a native class can take part in a reference cycle until it gets
  // an instance dict (which tracks it again), so the collector need not walk it. Python
  // subclasses may add fields of their own and stay tracked.
  if (!rc.holds_objects && !(Py_TYPE(self)->tp_flags & Py_TPFLAGS_HEAPTYPE) && !as_md(self)->dict &&
      PyObject_GC_IsTracked(self))
    PyObject_GC_UnTrack(self);
  return 0;
}

// Turns a tuple and dict call into the vectorcall layout: positional values first, then keyword
// values in the dict's iteration order, with their names in kwnames. Example: args () and kwargs
// {ticker: 'A', time: 1.0} give nargs 0, kwnames ('ticker', 'time') and values ['A', 1.0].
int CallArguments::load(PyObject* args, PyObject* kwargs) {
  nargs = args ? PyTuple_GET_SIZE(args) : 0;
  Py_ssize_t n = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  if (n && !(kwnames = Ref::steal(PyTuple_New(n)))) return -1;
  for (Py_ssize_t i = 0; i < nargs; ++i) held.push_back(Ref::borrow(PyTuple_GET_ITEM(args, i)));
  Py_ssize_t pos = 0, j = 0;
  PyObject *key, *value;
  while (j < n && PyDict_Next(kwargs, &pos, &key, &value)) {
    PyTuple_SET_ITEM(kwnames.get(), j++, Py_NewRef(key));
    held.push_back(Ref::borrow(value));
  }
  // values is filled only after held is complete and points at the held objects themselves, so
  // growth of held cannot leave it stale.
  for (const auto& r : held) values.push_back(r.get());
  return 0;
}

int init_record_from_dict(PyObject* self, const RecordClass& rc, PyObject* args, PyObject* kwargs) {
  CallArguments call;
  if (call.load(args, kwargs) < 0) return -1;
  return init_record(self, rc, call.values.data(), call.nargs, call.kwnames.get());
}

// Vectorcall entry: the object is made with tp_new and an empty tuple, then initialized.
// PyVectorcall_NARGS strips the offset flag from nargsf. On failure the Ref drops the half-built
// object.
PyObject* construct_record(const RecordClass& rc, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyTypeObject* type = rc.type;
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref obj = empty ? Ref::steal(type->tp_new(type, empty.get(), nullptr)) : Ref();
  if (!obj) return nullptr;
  if (init_record(obj.get(), rc, args, PyVectorcall_NARGS(nargsf), kwnames) < 0) return nullptr;
  return obj.release();
}

// Each call appends a new array that is never freed, because the class keeps pointing at it. The
// accessors live in a deque, so their addresses, used as closures, stay fixed as more are added.
// Order: field properties, view properties, the class's own entries, __dict__, and the terminating
// sentinel.
PyGetSetDef* getset_of(const RecordClass& rc, const PyGetSetDef* own) {
  static std::deque<Accessor> accessors;             // stable addresses for the closures
  static std::deque<std::vector<PyGetSetDef>> made;  // the arrays handed to the classes
  std::vector<PyGetSetDef>& defs = made.emplace_back();
  auto add = [&](const Field* fields, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (fields[i].property && fields[i].kind != Kind::Param)
        defs.push_back({fields[i].name, get_field, nullptr, fields[i].doc,
                        &accessors.emplace_back(Accessor{rc.dtype, &fields[i]})});
  };
  add(rc.fields, rc.n_fields);
  add(rc.views, rc.n_views);
  for (; own && own->name; ++own) defs.push_back(*own);
  defs.push_back(RECORDS_DICT_GETSET);
  defs.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  return defs.data();
}

int ready_record_class(PyObject* m, PyTypeObject* type, PyTypeObject* base, const char* attr, const void* table,
                       const RecordClass* rc, const PyGetSetDef* own) {
  // tp_base and tp_getset are set before add_type, which is where they must already be in place.
  type->tp_base = base;
  if (rc) type->tp_getset = getset_of(*rc, own);
  return pyrt::add_type(m, type, attr) < 0 ? -1 : pyrt::set_method_table(type, table);
}

const char* ticker_text(PyObject* ticker) {
  // Class and value checks come first; the text returned is the one quotecore::ticker_utf8 gives
  // for the str.
  if (!pyrt::check_arg_type(ticker, &PyUnicode_Type, "ticker", false, true)) return nullptr;
  return quotecore::ticker_utf8(ticker);
}

int store_extras(PyObject* self, PyObject* extra) {
  if (!extra) return 0;
  // The update is done by calling dict.update(**extra), so the dict's own update method sees every
  // extra keyword.
  Ref dict = Ref::steal(quotecore::get_instance_dict(self));
  Ref update = dict ? Ref::steal(PyObject_GetAttrString(dict.get(), "update")) : Ref();
  Ref empty = update ? Ref::steal(PyTuple_New(0)) : Ref();
  Ref r = empty ? Ref::steal(PyObject_Call(update.get(), empty.get(), extra)) : Ref();
  return r ? 0 : -1;
}

PyObject* format_attr(PyObject* obj, const char* name, const char* spec) {
  Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
  Ref fmt = value ? Ref::steal(PyUnicode_FromString(spec)) : Ref();
  return fmt ? PyObject_Format(value.get(), fmt.get()) : nullptr;
}

PyObject* strftime_attr(PyObject* obj, const char* name, const char* fmt) {
  Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
  return value ? PyObject_CallMethod(value.get(), "strftime", "s", fmt) : nullptr;
}

PyObject* class_name(PyObject* self) {
  return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

PyObject* uninitialized_repr(PyObject* self) {
  Ref name = Ref::steal(class_name(self));
  return name ? PyUnicode_FromFormat("<%U>(Uninitialized)", name.get()) : nullptr;
}

TextBuilder::TextBuilder() : parts_(Ref::steal(PyList_New(0))) {}

// obj always takes ownership of stolen. A null piece or a failed append drops the whole list, and
// ok() then turns every later call into a no-op.
TextBuilder& TextBuilder::obj(PyObject* stolen) {
  Ref piece = Ref::steal(stolen);
  if (parts_ && (!piece || PyList_Append(parts_.get(), piece.get()) < 0)) parts_ = Ref();
  return *this;
}

// The ok() check comes before the piece is built, so no Python code runs once an earlier piece has
// failed.
TextBuilder& TextBuilder::str(const char* text) { return ok() ? obj(PyUnicode_FromString(text)) : *this; }
TextBuilder& TextBuilder::class_name(PyObject* self) { return ok() ? obj(record_kit::class_name(self)) : *this; }

TextBuilder& TextBuilder::attr(PyObject* o, const char* name, const char* spec) {
  return ok() ? obj(format_attr(o, name, spec)) : *this;
}

TextBuilder& TextBuilder::strftime(PyObject* o, const char* name, const char* fmt) {
  return ok() ? obj(strftime_attr(o, name, fmt)) : *this;
}

PyObject* TextBuilder::finish() {
  if (!ok()) return nullptr;
  // Pieces are joined with an empty separator, so the text is their plain concatenation.
  Ref empty = Ref::steal(PyUnicode_FromString(""));
  return empty ? PyUnicode_Join(empty.get(), parts_.get()) : nullptr;
}

PyObject* profile_datetime(double unix_ts) {
  // PROFILE is read on each call, so whatever object the module variable holds at that moment is
  // used. The type check guards the vtab access that follows.
  PyObject* profile = PROFILE ? *PROFILE : nullptr;
  if (!profile || !ExchangeProfileType || !PyObject_TypeCheck(profile, ExchangeProfileType)) {
    PyErr_SetString(PyExc_RuntimeError, "The active exchange profile PROFILE is not available");
    return nullptr;
  }
  auto* p = reinterpret_cast<sessiongrid::ExchangeProfileObject*>(profile);
  return p->vtab->c_timestamp_to_datetime(p, unix_ts);
}

// Passes the expected class name through to pyrt::check_arg_type, which words the type error.
bool check_instance(PyObject* obj, PyTypeObject* type, const char* name, const char* expected, bool none_allowed) {
  return pyrt::check_arg_type(obj, type, name, none_allowed, false, expected);
}

}  // namespace record_kit
