// The object layouts, native method tables and named entries of c_quotecore, as other modules see
// them. Field order and table order are fixed: record modules read and write MarketData's fields
// directly and call table slots by position; an importer checks tp_basicsize against sizeof of the
// struct it was built with.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "base/c_quotecore/core/md_id.h"
#include "base/c_quotecore/core/md_records.h"
#include "base/c_quotecore/core/md_wire.h"

namespace quotecore {

inline constexpr const char kModule[] = "varnel.base.c_quotecore.c_quotecore";

struct MarketDataObject;
struct FilterModeObject;

// ---- MarketData ---------------------------------------------------------------------------------
// Results: object slots return null with an exception set; c_get_size returns 0 with an exception
// set; c_to_buffer returns the bytes written; c_from_bytes returns a record the caller owns (free it
// with c_md_record_free for record types whose books it owns, else c_ap_free), or null.
struct MarketDataMethods {
  PyObject* (*c_from_header)(md_variant* header, int owner);
  size_t (*c_get_size)(MarketDataObject* self);
  PyObject* (*c_dtype_name)(MarketDataObject* self);
  size_t (*c_to_buffer)(MarketDataObject* self, char* out);
  md_variant* (*c_from_bytes)(PyObject* data);
};
struct MarketDataObject {
  PyObject_HEAD const MarketDataMethods* vtab;
  PyObject* dict;       // __dict__, made on first use (null until then)
  uintptr_t data_addr;  // record address as set by a subclass constructor, else 0
  int owner;            // 1: the object frees `header` when released
  md_variant* header;   // null for an object made without a record
};

// The record of a record-class object when it is of type `dtype`, else null with an exception set:
// ValueError for an object made without a record, TypeError for a record of another type. Record
// classes share MarketData's layout, so a class derived from two of them is accepted and its
// objects reach one class's accessors holding the other's record; every accessor and method that
// reads or writes past the header goes through this check first.
// The record of a market-data object whatever its type (readers of the common header only), else
// null with the ValueError of an object made without a record.
inline md_variant* record_of(PyObject* self) {
  md_variant* r = reinterpret_cast<MarketDataObject*>(self)->header;
  if (!r)
    PyErr_Format(PyExc_ValueError, "This %.200s object holds no record (its constructor has not run)",
                 Py_TYPE(self)->tp_name);
  return r;
}

inline md_variant* record_of_type(PyObject* self, int32_t dtype) {
  md_variant* r = record_of(self);
  if (!r) return nullptr;
  if (r->dtype != dtype) {
    const char* held = c_md_dtype_name(r->dtype);
    PyErr_Format(PyExc_TypeError, "This %.200s object holds a %s record where a %s record is needed",
                 Py_TYPE(self)->tp_name, held ? held : "unknown", c_md_dtype_name(dtype));
    return nullptr;
  }
  return r;
}

// A record-class constructor run on an object that owns a record of another type (its class
// derives from two record classes): TypeError, -1. The object keeps its record; freeing it would
// leave dangling the pointers native code holds into it, and no record changes type.
inline int refuse_other_record(PyObject* self, int32_t held, int32_t wanted) {
  PyErr_Format(PyExc_TypeError, "This %.200s object holds a %s record and cannot be made a %s record",
               Py_TYPE(self)->tp_name, c_md_dtype_name(held), c_md_dtype_name(wanted));
  return -1;
}

// Records that hold no Python reference are left out of the collector's lists; one that gets an
// instance dict is tracked again. The __dict__ getter and setter of record classes, and the way
// native code reaches an instance dict, go through these.
inline void track_with_dict(PyObject* self) {
  if (reinterpret_cast<MarketDataObject*>(self)->dict && !PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
}
inline PyObject* get_instance_dict(PyObject* self, void* context = nullptr) {
  PyObject* dict = PyObject_GenericGetDict(self, context);
  if (dict) track_with_dict(self);
  return dict;
}
inline int set_instance_dict(PyObject* self, PyObject* value, void* context = nullptr) {
  int r = PyObject_GenericSetDict(self, value, context);
  track_with_dict(self);
  return r;
}

// The UTF-8 text of a ticker (a str; its type is the caller's to check) that comes back the same
// from the record's byte form, or null with ValueError (or the encoding error) set.
inline const char* ticker_utf8(PyObject* ticker, Py_ssize_t* length = nullptr) {
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(ticker, &n);
  if (!text) return nullptr;
  if (const char* refusal = c_md_ticker_refusal(text, static_cast<size_t>(n))) {
    PyErr_SetString(PyExc_ValueError, refusal);
    return nullptr;
  }
  if (length) *length = n;
  return text;
}

// The constructor type of the record registry: a new object over `record` (owner flag as given),
// or null with an exception set.
using c_from_header_func = PyObject* (*)(md_variant* record, int owner);
inline constexpr const char kFromHeaderSig[] = "c_from_header_func";

// ---- FilterMode ---------------------------------------------------------------------------------
enum md_filter_flag : int32_t {
  MD_FILTER_AUTO = 1,
  MD_FILTER_NO_INTERNAL = 2,
  MD_FILTER_NO_CANCEL = 4,
  MD_FILTER_NO_AUCTION = 8,
  MD_FILTER_NO_BREAK = 16,
  MD_FILTER_NO_ORDER = 32,
  MD_FILTER_NO_TRADE = 64,
  MD_FILTER_NO_TICK = 128,
};
inline constexpr int32_t MD_FILTER_ALL = 254;

// int results: 1/0, or -1 with an exception set; void slots leave an exception pending on failure.
struct FilterModeMethods {
  int (*c_mask)(const md_variant* record, int32_t flags);
  void (*c_enable_flags)(FilterModeObject* self, int32_t flags);
  void (*c_disable_flags)(FilterModeObject* self, int32_t flags);
  PyObject* (*c_get_flags)(FilterModeObject* self);
  int (*enable_flags)(FilterModeObject* self, int32_t flag_to_enable, int skip_dispatch);
  int (*disable_flag)(FilterModeObject* self, int32_t flag_to_disable, int skip_dispatch);
  int (*mask_data)(FilterModeObject* self, PyObject* market_data, int skip_dispatch);
  void (*freeze)(FilterModeObject* self, int skip_dispatch);
  void (*unfreeze)(FilterModeObject* self, int skip_dispatch);
};
struct FilterModeObject {
  PyObject_HEAD const FilterModeMethods* vtab;
  int32_t flags;
  int32_t frozen;
};

// ---- Named entries ------------------------------------------------------------------------------
using GetLongIdFn = PyObject* (*)(const long_md_id* id);
inline constexpr const char kGetLongIdSig[] = "PyObject *(long_md_id const *)";
using GetIdFn = PyObject* (*)(const md_id* id);
inline constexpr const char kGetIdSig[] = "PyObject *(md_id const *)";
using InitBufferFn = md_variant* (*)(md_data_type dtype, const char* ticker, double timestamp);
inline constexpr const char kInitBufferSig[] = "md_variant *(md_data_type, char const *, double)";
using DeserializeBufferFn = const md_variant* (*)(const char* bytes);
inline constexpr const char kDeserializeBufferSig[] = "md_variant const *(char const *)";
using SetLongIdFn = void (*)(long_md_id* id, PyObject* value);
inline constexpr const char kSetLongIdSig[] = "void (long_md_id *, PyObject *)";
using SetIdFn = void (*)(md_id* id, PyObject* value);
inline constexpr const char kSetIdSig[] = "void (md_id *, PyObject *)";

// Variables: the eight registry entries (kFromHeaderSig), MD_CFG_BOOK_SIZE and the presets.
inline constexpr const char kBookSizeSig[] = "size_t";
inline constexpr const char kBookContextSig[] = "BookConfigContextObject *";
struct RegistryEntry {
  const char* name;
  int32_t dtype;
};
inline constexpr RegistryEntry kRegistry[] = {{"bar_from_header", DTYPE_BAR},
                                              {"instruction_from_header", DTYPE_INSTRUCTION},
                                              {"internal_from_header", DTYPE_INTERNAL},
                                              {"order_from_header", DTYPE_ORDER},
                                              {"report_from_header", DTYPE_REPORT},
                                              {"tick_from_header", DTYPE_TICK},
                                              {"tick_lite_from_header", DTYPE_TICK_LITE},
                                              {"transaction_from_header", DTYPE_TRANSACTION}};

}  // namespace quotecore
