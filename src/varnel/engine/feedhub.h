// The object layouts and native method tables of c_feedhub, as other modules see them.
//
// Field order and table order are fixed: importers read the fields directly and call the table
// slots by position, and check tp_basicsize against sizeof of the struct they were built with.
//
// Dispatching slots take `skip_dispatch`: with 0, a Python subclass's method (or an instance-dict
// entry) of the same name runs instead of the native code. Slots without a result report failure
// by leaving a Python exception pending; callers test PyErr_Occurred() after every call.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "base/c_quotecore/core/md_records.h"

namespace feedhub {

inline constexpr const char kModule[] = "varnel.engine.c_feedhub";

struct MonitorManagerObject;
struct MarketDataServiceObject;

// ---- MonitorManager -----------------------------------------------------------------------------
struct MonitorManagerMethods {
  void (*feed_monitor)(MonitorManagerObject* self, PyObject* monitor_id, PyObject* market_data, int skip_dispatch);
  // Wraps the record once (a view, owner 0) and feeds it to every registered monitor.
  void (*c_on_market_data)(MonitorManagerObject* self, md_variant* record);
  void (*on_market_data)(MonitorManagerObject* self, PyObject* market_data, int skip_dispatch);
  void (*add_monitor)(MonitorManagerObject* self, PyObject* monitor, int skip_dispatch);
  void (*pop_monitor)(MonitorManagerObject* self, PyObject* monitor_id, int skip_dispatch);
  void (*clear_monitors)(MonitorManagerObject* self, int skip_dispatch);
  void (*start)(MonitorManagerObject* self, int skip_dispatch);
  void (*stop)(MonitorManagerObject* self, int skip_dispatch);
  void (*clear)(MonitorManagerObject* self, int skip_dispatch);
  PyObject* (*get_values)(MonitorManagerObject* self, int skip_dispatch);  // new dict, or null
};
struct MonitorManagerObject {
  PyObject_HEAD const MonitorManagerMethods* vtab;
  PyObject* monitor;  // dict: monitor_id -> monitor, in feeding order
};

// ---- MarketDataService --------------------------------------------------------------------------
// One entry per registered ticker, in registration order. Entries not in use are all zero.
struct mds_subscription {
  char* ticker;  // the service's own NUL-terminated copy (C heap)
  double timestamp;
  double market_price;
  size_t update_count;
  uint8_t subscribed_transaction;
  uint8_t subscribed_order;
  uint8_t subscribed_tick_lite;
  uint8_t subscribed_tick;
  uint8_t subscribed_bar;
};
static_assert(offsetof(mds_subscription, ticker) == 0);
static_assert(offsetof(mds_subscription, timestamp) == 8);
static_assert(offsetof(mds_subscription, market_price) == 16);
static_assert(offsetof(mds_subscription, update_count) == 24);
static_assert(offsetof(mds_subscription, subscribed_transaction) == 32);
static_assert(offsetof(mds_subscription, subscribed_bar) == 36);
static_assert(sizeof(mds_subscription) == 40);

struct MarketDataServiceMethods {
  void (*c_subscription_buffer_extend)(MarketDataServiceObject* self);
  void (*c_update_subscription)(MarketDataServiceObject* self, md_variant* record);
  void (*c_on_internal_data)(MarketDataServiceObject* self, md_variant* record);
  void (*c_on_market_data)(MarketDataServiceObject* self, md_variant* record);
  void (*on_internal_data)(MarketDataServiceObject* self, PyObject* internal_data, int skip_dispatch);
  void (*on_market_data)(MarketDataServiceObject* self, PyObject* market_data, int skip_dispatch);
  // NaN for an unknown ticker; on failure NaN with an exception set.
  double (*get_market_price)(MarketDataServiceObject* self, PyObject* ticker, int skip_dispatch);
  void (*set_manager)(MarketDataServiceObject* self, PyObject* manager, int skip_dispatch);
  void (*add_monitor)(MarketDataServiceObject* self, PyObject* monitor, int skip_dispatch);
  // The optional arguments come as their count followed by the values in the order monitor,
  // monitor_id, monitor_name; values past the count (or null ones) count as None.
  void (*pop_monitor)(MarketDataServiceObject* self, int nargs, PyObject* monitor, PyObject* monitor_id,
                      PyObject* monitor_name, int skip_dispatch);
  void (*clear)(MarketDataServiceObject* self, int skip_dispatch);
};
struct MarketDataServiceObject {
  PyObject_HEAD const MarketDataServiceMethods* vtab;
  size_t subscription_capacity;
  PyObject* subscriptions;  // dict: ticker (str) -> entry index (int)
  mds_subscription* subscription_buffer;
  PyObject* profile;  // ExchangeProfile
  double timestamp;   // NaN until a record is accepted
  size_t n_subscribed;
  PyObject* monitor;          // dict: monitor_id -> monitor, those registered through the service
  PyObject* monitor_manager;  // MonitorManager
};

// The named variable MDS: the address of the module global holding the process-wide service.
inline constexpr const char kMDSSig[] = "MarketDataServiceObject *";

}  // namespace feedhub
