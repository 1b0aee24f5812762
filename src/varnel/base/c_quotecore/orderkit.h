// The object layouts and native method tables of c_orderkit, as other modules (the matching
// engine) see them. Each table begins with MarketData's five slots; the order of the slots is
// fixed, since importers call them by position. An importer checks tp_basicsize against sizeof of
// the struct it was built with.
//
// Dispatching slots take `skip_dispatch`: with 0, a Python subclass's method (or an instance-dict
// entry) of the same name runs instead of the native code. Every object slot returns a new
// reference, or null with an exception set. An optional identifier argument is null when omitted
// (a fresh UUID is then generated); an optional timestamp is NaN when omitted (the clock is read).
#pragma once
#include <Python.h>

#include "base/c_quotecore/quotecore.h"
#include "base/c_quotecore/record_rules/trade_records.h"

namespace orderkit {

inline constexpr const char kModule[] = "varnel.base.c_quotecore.c_orderkit";

// The count of instruction writes (trade_records.h) that this module's writes move: a module that
// keeps copies of instruction fields shares it. The module publishes no named entries of its own,
// so the count is a private variable (pyrt/exports.h), out of Python code's sight.
inline constexpr const char kInstructionChanges[] = "c_instruction_changes";
inline constexpr const char kInstructionChangesSig[] = "uint64_t";

using quotecore::MarketDataObject;

// TradeReport adds no field to MarketData's object.
using TradeReportObject = MarketDataObject;

struct TradeReportMethods {
  quotecore::MarketDataMethods base;
  PyObject* (*c_to_json)(MarketDataObject* self);
  PyObject* (*c_from_json)(PyObject* json_dict);
  PyObject* (*reset_order_id)(MarketDataObject* self, PyObject* order_id, int skip_dispatch);
  PyObject* (*reset_trade_id)(MarketDataObject* self, PyObject* trade_id, int skip_dispatch);
  PyObject* (*to_trade)(MarketDataObject* self, int skip_dispatch);
};

struct TradeInstructionObject {
  MarketDataObject base;
  PyObject* trades;  // dict: trade id -> TradeReport; None until the constructor runs
};

struct TradeInstructionMethods {
  quotecore::MarketDataMethods base;
  PyObject* (*c_to_json)(MarketDataObject* self);
  PyObject* (*c_from_json)(PyObject* json_dict);
  PyObject* (*reset)(TradeInstructionObject* self, int skip_dispatch);
  PyObject* (*reset_order_id)(TradeInstructionObject* self, PyObject* order_id, int skip_dispatch);
  PyObject* (*set_order_state)(TradeInstructionObject* self, int32_t order_state, double timestamp, int skip_dispatch);
  PyObject* (*fill)(TradeInstructionObject* self, PyObject* trade_report, int skip_dispatch);
  PyObject* (*add_trade)(TradeInstructionObject* self, PyObject* trade_report, int skip_dispatch);
  PyObject* (*cancel_order)(TradeInstructionObject* self, double timestamp, int skip_dispatch);
  PyObject* (*canceled)(TradeInstructionObject* self, double timestamp, int skip_dispatch);
};

}  // namespace orderkit
