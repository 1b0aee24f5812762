// Declarations shared by the source files of the c_quotecore module (not seen by other modules).
#pragma once
#include <Python.h>

#include "allocator_protocol/allocator_protocol.h"
#include "base/c_quotecore/core/istr_map.h"
#include "base/c_quotecore/core/md_wire.h"
#include "base/c_quotecore/intern_api.h"
#include "base/memplan_api.h"
#include "base/c_quotecore/quotecore.h"
#include "exchange_profile/sessiongrid.h"
#include "mintrel/env_api.h"
#include "pyrt/pyrt.h"

namespace quotecore {

// The module object, for names looked up at call time (DataType, the flag constants).
extern PyObject* MODULE;

// ---- What the module binds at import (addresses of the exporters' globals) ----------------------
extern allocator_protocol** MD_DEFAULT_ALLOCATOR;
extern istr_map** C_POOL;
extern istr_map** C_INTRA_POOL;
extern PyObject** INT128_MIN;
extern PyObject** UINT128_MAX;
extern PyObject** PROFILE;
extern sessiongrid::SessionDatetimeFromUnixFn unix_to_datetime;

// Session classes and their tables (views of a record's session block).
extern PyTypeObject* SessionTimeType;
extern PyTypeObject* SessionDateType;
extern PyTypeObject* SessionDateTimeType;
extern PyTypeObject* ExchangeProfileType;
extern const sessiongrid::SessionTimeMethods* session_time_methods;
extern const sessiongrid::SessionDateMethods* session_date_methods;
extern const sessiongrid::SessionDateTimeMethods* session_datetime_methods;
extern PyTypeObject* EnvConfigContextType;

// ---- What the module publishes -------------------------------------------------------------------
extern c_from_header_func bar_from_header;
extern c_from_header_func instruction_from_header;
extern c_from_header_func internal_from_header;
extern c_from_header_func order_from_header;
extern c_from_header_func report_from_header;
extern c_from_header_func tick_from_header;
extern c_from_header_func tick_lite_from_header;
extern c_from_header_func transaction_from_header;
extern size_t MD_CFG_BOOK_SIZE;
extern PyObject* MD_BOOK5;
extern PyObject* MD_BOOK10;
extern PyObject* MD_BOOK20;

// DataType's members by record type code.
extern pyrt::EnumMembers data_type_members;

// The registry entry of a record type, or null for a type without one.
c_from_header_func* registry_slot(int32_t dtype);

// Records (records.cpp).
allocator_protocol* default_template();
// Interns into the pool the template names; holds the pool's lock when `lock` is set.
const char* intern_ticker(const char* s, size_t len, bool lock);
md_variant* c_init_buffer(md_data_type dtype, const char* ticker, double timestamp);
const md_variant* c_deserialize_buffer(const char* bytes);
// The length-checked reader behind every byte form that comes from Python.
md_variant* deserialize_checked(const char* bytes, size_t length);

// Identifiers (ids.cpp).
void c_set_id(md_id* id, PyObject* value);
void c_set_long_id(long_md_id* id, PyObject* value);
PyObject* c_get_id(const md_id* id);
PyObject* c_get_long_id(const long_md_id* id);

// Classes, each readied by its file (stored as module attributes when ready).
extern PyTypeObject BookConfigContextType;
extern PyTypeObject MarketDataType;
extern PyTypeObject FilterModeType;
int ready_book_config(PyObject* m);
int ready_market_data(PyObject* m);
int ready_filter_mode(PyObject* m);
// Module-level steps of the classes' files.
int make_book_presets(PyObject* m);
int finish_filter_mode(PyObject* m);
int make_runtime_config(PyObject* m);

// A module attribute looked up at call time (new reference, or null with an exception set).
PyObject* module_attr(const char* name);

}  // namespace quotecore
