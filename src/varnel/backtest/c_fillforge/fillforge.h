// The object layout and native method table of c_fillforge's SimMatchEx, and the engine binding
// of a matching core, as other native code sees them. Field order is fixed: the listed fields come
// first, private ones after them.
#pragma once
#include <Python.h>

#include <cstdint>

#include "backtest/matching_core/matching_core.h"
#include "bytemap/bytemap.h"
#include "dorvik_api.h"
#include "pyrt/object_lock.h"

namespace fillforge {

inline constexpr const char kModule[] = "varnel.backtest.c_fillforge";

struct SimMatchExObject;

struct SimMatchExMethods {
  // Feeds one record to the core (c_matching_core_on_market_data); its result. An interrupt that a
  // watcher call-out raised meanwhile is left as the pending error. Like every operation of the
  // exchange it first waits for another thread's operation on it to end; -1 with the error that
  // ended that wait (a Ctrl-C), the record not fed.
  int (*c_on_market_data)(SimMatchExObject* self, const md_variant* record);
};

struct SimMatchExObject {
  PyObject_HEAD const SimMatchExMethods* vtab;
  matching_core* core;             // null only if its allocation failed
  int owner;                       // 1: the object frees the core when released
  matching_core_watcher* watcher;  // this object's watcher on the core
  PyObject* ticker;                // str or None
  PyObject* dorvik;                // the event engine
  PyObject* topic_set;
  PyObject* working;  // dict or None: order id -> TradeInstruction
  PyObject* history;  // dict or None: order id -> TradeInstruction
  PyObject* random;   // random.Random(seed)
  uint64_t seed;
  // Private.
  vectorcallfunc vectorcall;  // __call__ without building a keyword dict
  PyObject* handler_engine;   // a non-native engine the handlers were registered on, or null
  PyObject* handlers;         // tuple of (topic, handler) pairs registered there, or null
  uint64_t publish_failures;  // events that could not be queued while bound
  int publish_failing;        // inside a run of failures (warned once per run)
  int warned_unpriced_bars;   // told that bars without notional cannot fill market orders
  int warned_other_ticker;    // told that records of other tickers put on its topics are ignored
  // The ticker's interned text, the pointer records of the ticker carry (those made in the same
  // kind of memory); null without a ticker.
  const char* ticker_key;
  PyObject* weakreflist;
  // Held by the thread inside one of the exchange's operations (see Operation in internal.h).
  pyrt::ObjectLock lock;
};

// Hook slots of a binding, in the order they are bound.
enum binding_slot : int { BINDING_LAUNCH = 0, BINDING_CANCEL = 1, BINDING_REALTIME = 2, BINDING_SLOTS = 3 };

}  // namespace fillforge

// A core's binding to a native engine: allocated zeroed from the C heap and filled from a template
// that SimMatchEx.register builds. The native topic and hook records are those of the objects the
// binding holds references to, so none can go away while the core is bound.
struct matching_core_binding {
  evt_engine* engine;
  bytemap* exact_topic_map;
  bytemap* generic_topic_map;
  evt_topic* launch_topic;
  evt_hook* launch_hook;
  PyObject* launch_hook_object;
  evt_topic* cancel_topic;
  evt_hook* cancel_hook;
  PyObject* cancel_hook_object;
  evt_topic* realtime_topic;
  evt_hook* realtime_hook;
  PyObject* realtime_hook_object;
  evt_topic* order_topic;
  PyObject* order_topic_object;
  evt_topic* report_topic;
  PyObject* report_topic_object;
  // Private. The binding holds one strong reference to every object it names, the three hook
  // objects and topic objects included.
  PyObject* engine_object;                            // the engine whose queue and maps these are
  PyObject* topic_objects[fillforge::BINDING_SLOTS];  // launch, cancel and realtime topics
  PyObject* used_hooks[fillforge::BINDING_SLOTS];     // the hook the watcher went on (ours or one
                                                      // already standing under the topic text)
  evt_hook* used_hook_records[fillforge::BINDING_SLOTS];
  uint8_t inserted[fillforge::BINDING_SLOTS];  // this binding put the map entry there
  uint64_t id;                                 // user data of this binding's hook watchers
  fillforge::SimMatchExObject* owner;          // borrowed; outlives the binding
};
