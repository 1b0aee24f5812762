// Declarations shared by the source files of c_orderkit (not seen by other modules).
#pragma once
#include "record_kit.h"

#include "base/c_quotecore/orderkit.h"

namespace orderkit {

// The module object: uuid, json, time, LOGGER, TransactionSide, OrderType and OrderState are looked
// up on it at each call, so replacing them on the module takes effect.
extern PyObject* MODULE;
// The time module imported at set-up (owned): its built-in time is read natively by clock_now.
extern PyObject* CLOCK_MODULE;
// uuid.uuid4 as the uuid module imported at set-up defines it (owned; null when something else stood
// there): while the module's uuid.uuid4 is this object, fresh identifiers are made natively.
extern PyObject* UUID4;
// The private "argument not given" marker of order_id and trade_id (not a module attribute).
extern PyObject* NO_DEFAULT;

// Bound from c_quotecore.
extern quotecore::GetLongIdFn get_long_id;
extern quotecore::SetLongIdFn set_long_id;
// Imported from c_transaction.
extern PyTypeObject* TransactionDataType;

extern PyTypeObject TradeReportType;
extern PyTypeObject TradeInstructionType;
extern TradeReportMethods report_methods;
extern TradeInstructionMethods instruction_methods;

int ready_trade_report(PyObject* m);
int ready_trade_instruction(PyObject* m);
// The class descriptions of the record kit.
extern const record_kit::RecordClass kReportClass;
extern const record_kit::RecordClass kInstructionClass;
// TransactionSide, OrderType and OrderState of this module, read by code.
extern pyrt::EnumMembers side_members;
extern pyrt::EnumMembers order_type_members;
extern pyrt::EnumMembers state_members;

// ---- helpers (common.cpp) -----------------------------------------------------------------------
// A module attribute, looked up now (new reference).
PyObject* module_attr(const char* name);
// time.time() through the module attribute time, as a double; false with an exception set.
bool clock_now(double* out);
// Stores an identifier value (a fresh uuid.uuid4() when `value` is null or NO_DEFAULT, written
// straight into `id` while uuid4 is the interpreter's own); false with the identifier error set.
bool store_long_id(long_md_id* id, PyObject* value);
// An identifier field of a record as its value.
PyObject* read_long_id(const void* at);
// The resets of ids: `value` (null or NO_DEFAULT: a fresh UUID) converted into `scratch` first,
// so that a refused value leaves every record as it was; false with the identifier error set.
bool convert_long_id(long_md_id* scratch, PyObject* value);
// Writes a converted id into a record's id field (kind, data and terminator; the field's padding
// stays as it is).
void assign_long_id(long_md_id* field, const long_md_id& value);
// What an override of a dispatching method of `type` (named `name`) may return: an instance of
// `type`, or None.
inline pyrt::Expect own_class(PyTypeObject* type, const char* name) {
  return {.type = type, .none_too = true, .name = name, .cannot_convert = true};
}

// The JSON methods both classes share: to_json(fmt="str", **kwargs) over the class's c_to_json,
// and from_json(cls, json_data) over its c_from_json.
using ToJson = PyObject* (*)(MarketDataObject* self);
using FromJson = PyObject* (*)(PyObject* json_dict);
PyObject* to_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ToJson c_to_json);
PyObject* from_json(PyObject* json_data, FromJson c_from_json);
// c_from_json's argument check: an exact dict; None raises "'NoneType' object is not subscriptable".
bool check_json_dict(PyObject* json_dict);
// `cls` called with the keywords read from a JSON dict, in order: each key's value, or its
// fallback when the key is missing (a null fallback: the key is required, KeyError). Checks the
// dict first (check_json_dict).
PyObject* construct_from_json(PyObject* cls, PyObject* json_dict,
                              std::initializer_list<std::pair<const char*, PyObject*>> keys);
// A dict of the attributes `names` of `obj`, in order, under the keys `keys`.
PyObject* attributes_dict(PyObject* obj, const char* const* keys, const char* const* names);
// Calls `cls` with the keywords built from names and values (values are stolen).
PyObject* call_with_keywords(PyObject* cls, std::initializer_list<std::pair<const char*, PyObject*>> kw);

// Equality shared by both classes: `other` must be an instance of `type` (named `type_name`) or
// None; `compare_trade_id` adds the trade-id comparison of reports.
PyObject* order_equality(PyObject* self, PyObject* other, int op, PyTypeObject* type, const char* type_name,
                         bool compare_trade_id);

}  // namespace orderkit
