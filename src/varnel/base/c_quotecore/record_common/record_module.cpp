/*
 * Shared support for record modules: binding to c_quotecore and the session module, building
 * record objects, parsing constructor keywords and composing repr text. A record module first
 * calls import_market_data and import_common_classes, which check each class's size against the
 * struct compiled here; it then binds the named entries and writes its constructor into
 * c_quotecore's registry slot through register_constructor. Constructors parse keywords with
 * KeywordParser, put a new record in place with install_record and pass unknown keywords to
 * store_extras. TextBuilder collects repr pieces and stops at the first failure, and
 * profile_datetime turns timestamps through the active exchange profile.
 */
#include "record_module.h"

#include <datetime.h>

#include <cstring>
#include <tuple>

#include "allocator_protocol/allocator_protocol.h"
#include "base/c_quotecore/core/md_wire.h"
#include "base/memplan_api.h"
#include "mintrel/env_api.h"

namespace records {

using pyrt::Ref;

// MarketDataType and md_table are filled by import_market_data; PROFILE and init_buffer are filled
// by bind_common_entries.
PyTypeObject* MarketDataType = nullptr;
const quotecore::MarketDataMethods* md_table = nullptr;
PyTypeObject* ExchangeProfileType = nullptr;
PyObject** PROFILE = nullptr;
quotecore::InitBufferFn init_buffer = nullptr;

namespace {

const sessiongrid::ExchangeProfileMethods* profile_table = nullptr;

// Only the size check matters here, so the class reference is dropped right away.
int import_checked(const char* module, const char* name, Py_ssize_t size) {
  PyTypeObject* t = pyrt::import_class(module, name, size);
  if (!t) return -1;
  Py_DECREF(t);
  return 0;
}

}  // namespace

int import_market_data() {
  MarketDataType = pyrt::import_class(quotecore::kModule, "MarketData", sizeof(MarketDataObject), &md_table);
  return MarketDataType ? 0 : -1;
}

int import_common_classes() {
  using namespace sessiongrid;
  // Each class is imported with the struct size this module was compiled against, so a mismatched
  // layout fails the import.
  const std::tuple<const char*, const char*, Py_ssize_t> classes[] = {
      {"datetime", "date", sizeof(PyDateTime_Date)},
      {"datetime", "time", sizeof(PyDateTime_Time)},
      {"datetime", "datetime", sizeof(PyDateTime_DateTime)},
      {"datetime", "timedelta", sizeof(PyDateTime_Delta)},
      {"datetime", "tzinfo", sizeof(PyDateTime_TZInfo)},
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
  };
  for (auto& [module, name, size] : classes)
    if (import_checked(module, name, size) < 0) return -1;
  // ExchangeProfile with its table: the time properties call its c_timestamp_to_datetime.
  ExchangeProfileType =
      pyrt::import_class(sessiongrid::kModule, "ExchangeProfile", sizeof(ExchangeProfileObject), &profile_table);
  return ExchangeProfileType ? 0 : -1;
}

// Binding goes by name and signature string; any mismatch or missing name returns -1.
int bind_common_entries(RegistryAddresses& registry) {
  const char* sg = sessiongrid::kModule;
  const char* qc = quotecore::kModule;
  PyObject** unused_profile = nullptr;
  size_t* book_size = nullptr;
  PyObject** preset = nullptr;
  allocator_protocol** schematic = nullptr;
  if (pyrt::bind_variable(sg, "PROFILE", &PROFILE, sessiongrid::kProfileSig) < 0 ||
      pyrt::bind_variable(sg, "PROFILE_CN", &unused_profile, sessiongrid::kProfileSig) < 0 ||
      pyrt::bind_variable(sg, "PROFILE_DEFAULT", &unused_profile, sessiongrid::kProfileSig) < 0)
    return -1;
  size_t i = 0;
  // The registry names are bound in kRegistry order, so registry[i] is the slot of kRegistry[i].
  for (const auto& entry : quotecore::kRegistry)
    if (pyrt::bind_variable(qc, entry.name, &registry[i++], quotecore::kFromHeaderSig) < 0) return -1;
  if (pyrt::bind_variable(qc, "MD_CFG_BOOK_SIZE", &book_size, quotecore::kBookSizeSig) < 0) return -1;
  for (const char* name : {"MD_BOOK5", "MD_BOOK10", "MD_BOOK20"})
    if (pyrt::bind_variable(qc, name, &preset, quotecore::kBookContextSig) < 0) return -1;
  if (pyrt::bind_variable(kMintrelEnvModule, "DEFAULT_ALLOCATOR_SCHEMATIC", &schematic, kSchematicSig) < 0)
    return -1;
  return pyrt::bind_function(qc, "c_init_buffer", &init_buffer, quotecore::kInitBufferSig);
}

// Binds the address of c_quotecore's registry variable and writes fn into it, so c_quotecore's
// record-type registry then builds this module's objects.
int register_constructor(const char* name, quotecore::c_from_header_func fn) {
  quotecore::c_from_header_func* slot = nullptr;
  if (pyrt::bind_variable(quotecore::kModule, name, &slot, quotecore::kFromHeaderSig) < 0) return -1;
  *slot = fn;
  return 0;
}

// Calls tp_new with no arguments, so __init__ never runs; the header and owner flag are set
// directly, with owner narrowed to 0 or 1.
PyObject* object_from_header(PyTypeObject* type, md_variant* record, int owner) {
  Ref empty = Ref::steal(PyTuple_New(0));
  Ref obj = empty ? Ref::steal(type->tp_new(type, empty.get(), nullptr)) : Ref();
  if (!obj) return nullptr;
  // tp_new of a subclass may return an object of another type; writing the header into it would
  // corrupt its layout.
  if (!PyObject_TypeCheck(obj.get(), type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj.get())->tp_name, type->tp_name);
    return nullptr;
  }
  as_md(obj.get())->header = record;
  as_md(obj.get())->owner = owner ? 1 : 0;
  return obj.release();
}

// An owned record of the same type is overwritten in place, so the pointers native code holds into
// it stay valid. Only the fresh block is freed with c_ap_free, since whatever it points to now
// belongs to the held record. A record of another type is refused after freeing fresh in full.
int install_record(PyObject* self, md_variant* fresh) {
  MarketDataObject* md = as_md(self);
  if (md->header && md->owner) {
    if (md->header->dtype != fresh->dtype) {
      int32_t wanted = fresh->dtype;
      c_md_record_free(fresh);
      return quotecore::refuse_other_record(self, md->header->dtype, wanted);
    }
    std::memcpy(md->header, fresh, c_md_get_size(fresh->dtype));
    c_ap_free(fresh);
  } else {
    // A view's record belongs to another object and is left alone.
    md->header = fresh;
  }
  md->owner = 1;
  md->data_addr = reinterpret_cast<uintptr_t>(md->header);
  return 0;
}

RecordGuard::~RecordGuard() {
  if (record) c_ap_free(record);
}

// Full parser, used whenever the fast path below cannot decide; it also raises the errors for bad
// or missing arguments.
int parse_keywords(const char* const* names, const char* const* required, PyObject* args, PyObject* kwargs,
                   PyObject** out, PyObject** extra) {
  return pyrt::parse_args({"__init__", names, 0, 0, required}, args, kwargs, out, extra);
}

// Bit i of required_mask_ is set when names_[i] is required, e.g. names {ticker, timestamp} with
// required {ticker} give mask 1.
KeywordParser::KeywordParser(const char* const* names, const char* const* required)
    : names_(names), required_(required) {
  while (names_[count_]) ++count_;
  for (int r = 0; required_[r]; ++r)
    for (int i = 0; i < count_; ++i)
      if (std::strcmp(names_[i], required_[r]) == 0) required_mask_ |= 1u << i;
}

// The fast path only handles keyword-only calls with at most kMaxNames names, so that 1u << i fits
// in the mask.
int KeywordParser::parse(PyObject* args, PyObject* kwargs, PyObject** out, PyObject** extra) {
  if (count_ > kMaxNames || (args && PyTuple_GET_SIZE(args) > 0) || !kwargs)
    return parse_keywords(names_, required_, args, kwargs, out, extra);
  // Names are interned once and reused by later calls.
  if (!interned_[0]) {
    for (int i = 0; i < count_; ++i)
      if (!(interned_[i] = PyUnicode_InternFromString(names_[i]))) return -1;
  }
  for (int i = 0; i < count_; ++i) out[i] = nullptr;
  unsigned seen = 0;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  // Keys are matched by identity against the interned names; a key that is equal but not the same
  // object falls back to the full parser rather than being rejected.
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    int i = 0;
    while (i < count_ && interned_[i] != key) ++i;
    if (i == count_) return parse_keywords(names_, required_, args, kwargs, out, extra);
    out[i] = value;
    seen |= 1u << i;
  }
  // If a required name is missing, the full parser raises the proper error.
  if ((seen & required_mask_) != required_mask_) return parse_keywords(names_, required_, args, kwargs, out, extra);
  *extra = nullptr;
  return 0;
}

// Checks that ticker is a str, then that its UTF-8 text survives the byte form; returns null with
// an exception set otherwise.
const char* ticker_text(PyObject* ticker) {
  if (!pyrt::check_arg_type(ticker, &PyUnicode_Type, "ticker", false, true)) return nullptr;
  return quotecore::ticker_utf8(ticker);
}

// Keywords the parser did not recognise are stored in the instance dict, which is created on first
// use, by calling dict.update(**extra).
int store_extras(PyObject* self, PyObject* extra) {
  if (!extra) return 0;
  Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
  Ref update = dict ? Ref::steal(PyObject_GetAttrString(dict.get(), "update")) : Ref();
  Ref empty = update ? Ref::steal(PyTuple_New(0)) : Ref();
  Ref r = empty ? Ref::steal(PyObject_Call(update.get(), empty.get(), extra)) : Ref();
  return r ? 0 : -1;
}

// Same as format(getattr(obj, name), spec); for example, spec ".2f" turns 1.5 into "1.50".
PyObject* format_attr(PyObject* obj, const char* name, const char* spec) {
  Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
  Ref fmt = value ? Ref::steal(PyUnicode_FromString(spec)) : Ref();
  return fmt ? PyObject_Format(value.get(), fmt.get()) : nullptr;
}

PyObject* strftime_attr(PyObject* obj, const char* name, const char* fmt) {
  Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
  return value ? PyObject_CallMethod(value.get(), "strftime", "s", fmt) : nullptr;
}

// Reads the runtime type's __name__, so a Python subclass shows its own name.
PyObject* class_name(PyObject* self) {
  return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

// For example, "<MarketData>(Uninitialized)" for an object whose constructor has not run.
PyObject* uninitialized_repr(PyObject* self) {
  Ref name = Ref::steal(class_name(self));
  return name ? PyUnicode_FromFormat("<%U>(Uninitialized)", name.get()) : nullptr;
}

TextBuilder::TextBuilder() : parts_(Ref::steal(PyList_New(0))) {}

// Steals the piece even on failure; a null piece or a failed append clears parts_, which makes
// ok() false and turns later calls into no-ops while the first exception stays set.
TextBuilder& TextBuilder::obj(PyObject* stolen) {
  Ref piece = Ref::steal(stolen);
  if (parts_ && (!piece || PyList_Append(parts_.get(), piece.get()) < 0)) parts_ = Ref();
  return *this;
}

TextBuilder& TextBuilder::str(const char* text) { return ok() ? obj(PyUnicode_FromString(text)) : *this; }
TextBuilder& TextBuilder::class_name(PyObject* self) { return ok() ? obj(records::class_name(self)) : *this; }

TextBuilder& TextBuilder::attr(PyObject* o, const char* name, const char* spec) {
  return ok() ? obj(format_attr(o, name, spec)) : *this;
}

TextBuilder& TextBuilder::strftime(PyObject* o, const char* name, const char* fmt) {
  return ok() ? obj(strftime_attr(o, name, fmt)) : *this;
}

// Joins the pieces with no separator.
PyObject* TextBuilder::finish() {
  if (!ok()) return nullptr;
  Ref empty = Ref::steal(PyUnicode_FromString(""));
  return empty ? PyUnicode_Join(empty.get(), parts_.get()) : nullptr;
}

// PROFILE is read at call time, and its type is checked before the cast, because the bound
// variable may hold None or another object.
PyObject* profile_datetime(double unix_ts) {
  PyObject* profile = PROFILE ? *PROFILE : nullptr;
  if (!profile || !ExchangeProfileType || !PyObject_TypeCheck(profile, ExchangeProfileType)) {
    PyErr_SetString(PyExc_RuntimeError, "The active exchange profile PROFILE is not available");
    return nullptr;
  }
  auto* p = reinterpret_cast<sessiongrid::ExchangeProfileObject*>(profile);
  return p->vtab->c_timestamp_to_datetime(p, unix_ts);
}

// None is accepted only when none_allowed is set; otherwise a TypeError names the argument, the
// expected type and the type received.
bool check_instance(PyObject* obj, PyTypeObject* type, const char* name, const char* expected, bool none_allowed) {
  if ((none_allowed && obj == Py_None) || PyObject_TypeCheck(obj, type)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
               Py_TYPE(obj)->tp_name);
  return false;
}

}  // namespace records
