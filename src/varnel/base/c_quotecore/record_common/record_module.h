// What the record modules (c_orderkit, c_barline, c_sidechan) share: the classes and named
// entries they bind from the market-data base and the exchange-profile module, and the helpers
// every record class needs (the record check, the registry constructor, keyword-only
// construction, re-construction in place, texts for representations).
//
// Linked statically into each module; every module has its own copy of the bound pointers.
#pragma once
#include <Python.h>

#include <cstdint>
#include <iterator>
#include <type_traits>

#include "base/c_quotecore/quotecore.h"
#include "base/c_quotecore/record_rules/trade_records.h"
#include "exchange_profile/sessiongrid.h"
#include "pyrt/pyrt.h"

namespace records {

using quotecore::MarketDataObject;

// ---- bound at import ----------------------------------------------------------------------------
extern PyTypeObject* MarketDataType;
extern const quotecore::MarketDataMethods* md_table;
extern PyTypeObject* ExchangeProfileType;
extern PyObject** PROFILE;                        // c_sessiongrid's PROFILE global
extern quotecore::InitBufferFn init_buffer;      // c_init_buffer

// Imports MarketData with its table (the base of every record class).
int import_market_data();

// The import steps every record module shares after readying its classes: the classes named by its
// declarations (datetime, c_sessiongrid, c_quotecore, mintrel; size-checked), the named variables
// of the modules it builds on and the function c_init_buffer. `registry` receives the address of
// each registry variable, in quotecore::kRegistry order.
using RegistryAddresses = quotecore::c_from_header_func* [std::size(quotecore::kRegistry)];
int import_common_classes();
int bind_common_entries(RegistryAddresses& registry);

// Stores `fn` into c_quotecore's registry variable `name` (the last step of a module's import).
int register_constructor(const char* name, quotecore::c_from_header_func fn);

// ---- records ------------------------------------------------------------------------------------
inline MarketDataObject* as_md(PyObject* o) { return reinterpret_cast<MarketDataObject*>(o); }

// The __dict__ property every record class has (the instance dictionary of MarketData's object).
#define RECORDS_DICT_GETSET {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr}

// The record type code of each payload layout of the record modules.
template <class Record>
struct RecordCode;
template <>
struct RecordCode<md_trade_report> : std::integral_constant<int32_t, DTYPE_REPORT> {};
template <>
struct RecordCode<md_trade_instruction> : std::integral_constant<int32_t, DTYPE_INSTRUCTION> {};
template <>
struct RecordCode<md_bar_data> : std::integral_constant<int32_t, DTYPE_BAR> {};
template <>
struct RecordCode<md_internal_data> : std::integral_constant<int32_t, DTYPE_INTERNAL> {};

// The object's record as the layout `Record`, or null with an exception set: an object made by the
// class's allocation alone holds none (ValueError), and an object of a class derived from two
// record classes may hold the other class's record (TypeError). Nothing reads or writes a record's
// payload without this check.
template <class Record>
Record* require(PyObject* self) {
  return reinterpret_cast<Record*>(quotecore::record_of_type(self, RecordCode<Record>::value));
}

// The registry constructor shape: an object of `type` made through its allocation (constructor not
// run), holding `record` with the owner flag given. Nothing else is set.
PyObject* object_from_header(PyTypeObject* type, md_variant* record, int owner);

// Gives a freshly made record to the object a constructor runs on. A live object that owns a
// record of the same type keeps that record and has it rewritten in place (views and native lists
// may hold it, so it is never freed while the object lives); otherwise the object takes `fresh`.
// An object that owns a record of another type (its class derives from two record classes and the
// other's constructor ran first) keeps it: TypeError, -1. Either way `fresh` is consumed; on
// success the object owns its record with data_addr set.
int install_record(PyObject* self, md_variant* fresh);

// Frees a record made for a constructor that failed before handing it over.
struct RecordGuard {
  md_variant* record;
  ~RecordGuard();
  md_variant* release() {
    md_variant* r = record;
    record = nullptr;
    return r;
  }
};

// Keyword-only construction: a positional argument raises "__init__() takes exactly 0 positional
// arguments (N given)", a missing required keyword "__init__() needs keyword-only argument NAME".
// `names` is null-terminated; `required` lists the required ones in the order they are reported.
// Unknown keywords go into *extra (a new dict, or null when there are none).
int parse_keywords(const char* const* names, const char* const* required, PyObject* args, PyObject* kwargs,
                   PyObject** out, PyObject** extra);

// The same for one constructor, with its parameter names interned once: the common call (keywords
// only, every name known, the required ones present) is matched by identity of the interned
// keyword names; anything else goes through parse_keywords, which also words every error.
class KeywordParser {
 public:
  static constexpr int kMaxNames = 16;
  KeywordParser(const char* const* names, const char* const* required);
  int parse(PyObject* args, PyObject* kwargs, PyObject** out, PyObject** extra);

 private:
  const char* const* names_;
  const char* const* required_;
  int count_ = 0;
  unsigned required_mask_ = 0;
  PyObject* interned_[kMaxNames] = {};
};

// The ticker parameter: exactly a str (None refused) that comes back the same from the record's
// byte form; its UTF-8 text, or null with TypeError (not a str) or ValueError (empty, a NUL).
const char* ticker_text(PyObject* ticker);

// Updates the object's instance dictionary with the extra keywords (through its `update` method).
int store_extras(PyObject* self, PyObject* extra);

// ---- texts --------------------------------------------------------------------------------------
// format(value, spec) of the attribute `name` of `obj`, as a new str.
PyObject* format_attr(PyObject* obj, const char* name, const char* spec = "");
// The attribute `name` of `obj` passed through its strftime with `fmt`.
PyObject* strftime_attr(PyObject* obj, const char* name, const char* fmt);
// The __name__ of the object's class (new str).
PyObject* class_name(PyObject* self);
// "<ClassName>(Uninitialized)" for an object without a record.
PyObject* uninitialized_repr(PyObject* self);
// Builds a text piece by piece. Once a piece has failed, the later ones are not computed (no
// Python code runs with an exception pending) and finish() returns null.
class TextBuilder {
 public:
  TextBuilder();
  TextBuilder& str(const char* text);
  TextBuilder& obj(PyObject* stolen);  // a str made by the caller (null marks a failure)
  TextBuilder& class_name(PyObject* self);
  TextBuilder& attr(PyObject* o, const char* name, const char* spec = "");  // format(o.name, spec)
  TextBuilder& strftime(PyObject* o, const char* name, const char* fmt);   // o.name.strftime(fmt)
  bool ok() const { return static_cast<bool>(parts_); }
  PyObject* finish();

 private:
  pyrt::Ref parts_;  // list of str; null after a failure
};

// PROFILE's c_timestamp_to_datetime applied to a Unix time.
PyObject* profile_datetime(double unix_ts);

// Class check with the interpreter's text naming the expected class as given:
// "Argument 'NAME' has incorrect type (expected EXPECTED, got TYPE)". None passes only when allowed.
bool check_instance(PyObject* obj, PyTypeObject* type, const char* name, const char* expected, bool none_allowed);

}  // namespace records
