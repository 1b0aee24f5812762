// The record-class kit every record module (c_transaction, c_orderkit, c_barline, c_sidechan)
// is built with: the classes and named entries they bind from the market-data base and the
// exchange-profile module; the description of a record class as a table (RecordClass: fields
// with offsets, kinds, conversions and defaults, required keywords, the class's own steps); and
// the one keyword parser, record check, install/rewrite path, registration path, property
// getters and repr entry that serve every class. A module is its tables plus what is truly its
// own (books, bar spans, order life cycle, JSON forms).
//
// Linked statically into each module; every module has its own copy of the bound pointers.
#pragma once
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/c_quotecore/quotecore.h"
#include "base/c_quotecore/record_rules/trade_records.h"
#include "exchange_profile/sessiongrid.h"
#include "pyrt/pyrt.h"

namespace record_kit {

using quotecore::MarketDataObject;

// ---- bound at import ----------------------------------------------------------------------------
extern PyTypeObject* MarketDataType;
extern const quotecore::MarketDataMethods* md_table;
extern PyTypeObject* ExchangeProfileType;
extern PyObject** PROFILE;                   // c_sessiongrid's PROFILE global
extern quotecore::InitBufferFn init_buffer;  // c_init_buffer

// Imports MarketData with its table (the base of every record class).
int import_market_data();

// The import steps every record module shares after readying its classes: the classes named by its
// declarations (datetime, c_sessiongrid, c_quotecore, mintrel; size-checked), the named variables
// of the modules it builds on and the function c_init_buffer. `registry` receives the address of
// each registry variable, in quotecore::kRegistry order.
using RegistryAddresses = quotecore::c_from_header_func * [std::size(quotecore::kRegistry)];
int import_common_classes();
int bind_common_entries(RegistryAddresses& registry);

// Stores each constructor into c_quotecore's registry variable of its name (the last step of a
// module's import: from then on records of those types come back as the module's classes).
int register_constructors(std::initializer_list<std::pair<const char*, quotecore::c_from_header_func>> entries);

// ---- records ------------------------------------------------------------------------------------
inline MarketDataObject* as_md(PyObject* o) { return reinterpret_cast<MarketDataObject*>(o); }

// The __dict__ property every record class has (the instance dictionary of MarketData's object).
#define RECORDS_DICT_GETSET {"__dict__", quotecore::get_instance_dict, quotecore::set_instance_dict, nullptr, nullptr}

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
template <PyTypeObject* Type>
PyObject* from_header(md_variant* record, int owner) {
  return object_from_header(Type, record, owner);
}

// A property closure holding a number (an offset into the record).
template <class T>
void* at(T offset) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(offset));
}

// Gives a freshly made record to the object a constructor runs on. A live object that owns a
// record of the same type keeps that record and has it rewritten in place (views and native lists
// may hold it, so it is never freed while the object lives); otherwise the object takes `fresh`.
// An object that owns a record of another type (its class derives from two record classes and the
// other's constructor ran first) keeps it: TypeError, -1. Either way `fresh` is consumed; on
// success the object owns its record with data_addr set.
int install_record(PyObject* self, md_variant* fresh);

// ---- the record-class kit ------------------------------------------------------------------------
// Every record class is described by a RecordClass: its constructor keywords (after ticker and
// timestamp) with the field each one fills, how it converts and its default, and the class's own
// steps. One keyword parser, one record check (require), one install path and one registration
// path serve every class.
enum class Kind : uint8_t {
  Double,  // float(); default `fallback`
  Int32,   // an int in range (`int_name` in the overflow text); default `fallback`
  UInt64,  // a non-negative int; default 0
  Custom,  // the field's own conversion (identifiers, codes); runs after the class check
  Param,   // a keyword with no field: the class's steps read it
};

// Writes `value` (null when omitted) at `at`; false with an exception set.
using ConvertFn = bool (*)(PyObject* value, void* at);
// Reads the field at `at` as a new reference, or null with an exception set.
using ReadFn = PyObject* (*)(const void* at);

struct Field {
  const char* name;
  const char* doc = nullptr;  // one line: the docstring of the field's property
  Kind kind;
  size_t offset = 0;
  bool required = false;
  double fallback = 0.0;
  const char* int_name = "int32_t";
  ConvertFn convert = nullptr;           // Custom
  ReadFn read = nullptr;                 // property reading other than by kind (identifiers)
  pyrt::EnumMembers* members = nullptr;  // Int32 read as a member of this enumeration
  bool property = true;                  // also a read-only property of the class
};

struct RecordClass {
  const char* func;  // function name in argument errors
  md_data_type dtype;
  const Field* fields;
  size_t n_fields;
  PyTypeObject* type;        // the class the vectorcall constructor makes
  bool ticker_first = true;  // the ticker is checked before the fields (else after them)
  // The class's own checks on the converted fields of `staged` (no record made yet; its header has
  // the type and time only); -1 on error.
  int (*check)(md_variant* staged, PyObject* const* values) = nullptr;
  // Completes the made record (derived fields, books); -1 on error, the record is then freed.
  int (*complete)(md_variant* fresh, PyObject* const* values) = nullptr;
  // Runs once the object holds its record (objects' own Python fields); -1 on error.
  int (*installed)(PyObject* self) = nullptr;
  // Read-only properties over fields that are no constructor keyword.
  const Field* views = nullptr;
  size_t n_views = 0;
  // Objects of the class hold Python references of their own (they stay tracked by the collector).
  bool holds_objects = false;
  // The second keyword, the record's time.
  const char* time_keyword = "timestamp";
  // The parser's interned keyword names, made on first use.
  mutable const void* keywords = nullptr;
};

// A field of a record as its Python value, and a value converted and written into a field (the
// field is unchanged when the conversion fails: false with an exception set).
PyObject* read_field(const md_variant* record, const Field& f);
bool write_field(md_variant* record, const Field& f, PyObject* value);

inline constexpr size_t kMaxKeywords = 16;

// The class's keywords: ticker, its time keyword, then the fields in table order. Positional arguments,
// missing required keywords and keywords given twice raise TypeError worded with `func`; unknown
// keywords go into *extra (a new dict, left null when there are none). Values are borrowed from
// the caller's arguments.
int parse_record_keywords(const RecordClass& rc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** out, pyrt::Ref* extra);

// Runs the class's constructor on `self`: parses, converts, makes the record, installs it and
// stores the extra keywords in the instance dict. An object of a native class that holds no
// Python reference afterwards leaves the collector's lists. The vectorcall constructor and tp_init both
// come here.
int init_record(PyObject* self, const RecordClass& rc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// A tuple and a dict of arguments laid out as a vectorcall passes them, each value held here:
// converting one may run Python code that changes the caller's dict.
struct CallArguments {
  std::vector<pyrt::Ref> held;
  std::vector<PyObject*> values;  // positional values, then keyword values
  pyrt::Ref kwnames;              // null without keywords
  Py_ssize_t nargs = 0;
  int load(PyObject* args, PyObject* kwargs);
};

// tp_init shape: init_record over the arguments laid out as above.
int init_record_from_dict(PyObject* self, const RecordClass& rc, PyObject* args, PyObject* kwargs);

// The vectorcall constructor of the class `Class` describes: allocation through its tp_new, then
// init_record.
PyObject* construct_record(const RecordClass& rc, PyObject* const* args, size_t nargsf, PyObject* kwnames);
template <const RecordClass* Class>
PyObject* construct(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return construct_record(*Class, args, nargsf, kwnames);
}
template <const RecordClass* Class>
int init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return init_record_from_dict(self, *Class, args, kwargs);
}

// Property getters of the class's table fields and views (closures point into the table, each
// field's `doc` is its property's docstring), then `own` (the class's other properties;
// null-terminated, or null) and the __dict__ property: a null-terminated array kept for the life
// of the process.
PyGetSetDef* getset_of(const RecordClass& rc, const PyGetSetDef* own);

// Readies `type` as the module attribute `attr` over `base`, carrying the method table `table`;
// with `rc`, its properties are getset_of(*rc, own).
int ready_record_class(PyObject* m, PyTypeObject* type, PyTypeObject* base, const char* attr, const void* table,
                       const RecordClass* rc = nullptr, const PyGetSetDef* own = nullptr);

// Frees a record made for a constructor that failed before handing it over, with the books it holds.
struct RecordGuard {
  md_variant* record;
  ~RecordGuard();
  md_variant* release() {
    md_variant* r = record;
    record = nullptr;
    return r;
  }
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
// A record class's repr: "<ClassName>(Uninitialized)" for an object without a record, else
// Text(self, record) once the record's type is checked.
template <class Record, PyObject* (*Text)(PyObject* self, Record* record)>
PyObject* repr(PyObject* self) {
  if (!as_md(self)->header) return uninitialized_repr(self);
  Record* r = require<Record>(self);
  return r ? Text(self, r) : nullptr;
}
// Builds a text piece by piece. Once a piece has failed, the later ones are not computed (no
// Python code runs with an exception pending) and finish() returns null.
class TextBuilder {
 public:
  TextBuilder();
  TextBuilder& str(const char* text);
  TextBuilder& obj(PyObject* stolen);  // a str made by the caller (null marks a failure)
  TextBuilder& class_name(PyObject* self);
  TextBuilder& attr(PyObject* o, const char* name, const char* spec = "");  // format(o.name, spec)
  TextBuilder& strftime(PyObject* o, const char* name, const char* fmt);    // o.name.strftime(fmt)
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

}  // namespace record_kit
