// Declarations shared by the source files of c_fillforge (not seen by other modules).
//
// The module drives one matching core per SimMatchEx. The core is plain native code; what it needs
// of Python (order references, publishing into a bound engine, unbinding) goes through the host
// hooks installed at import. The pieces:
//   payload.cpp   event payloads, publishing into the engine's queue, report publication
//   binding.cpp   binding a core to a native engine's topic maps and hooks, the hook callback
//   watcher.cpp   the core watcher that mirrors core events into Python
//   sim_match.cpp the SimMatchEx class
//   module.cpp    module set-up
#pragma once
#include "record_kit.h"

#include "backtest/c_fillforge/fillforge.h"
#include "base/c_quotecore/intern_api.h"
#include "base/c_quotecore/orderkit.h"
#include "dorvik_api.h"
#include "dorvik_objects.h"
#include "engine/topicdesk.h"

namespace fillforge {

// ---- the native parts of the dorvik objects ----------------------------------------------------
namespace dorvik {
inline constexpr const char* kTopicModule = kDorvikTopicModule;
inline constexpr const char* kEventModule = kDorvikEventModule;
inline constexpr const char* kEngineModule = kDorvikEngineModule;
using ::DorvikObject;
using ::EventHookObject;
using ::TopicObject;
// Callers have checked the object's class.
inline evt_topic* topic_of(PyObject* o) { return reinterpret_cast<TopicObject*>(o)->topic; }
inline evt_hook* hook_of(PyObject* o) { return &reinterpret_cast<EventHookObject*>(o)->hook; }
inline evt_engine* engine_of(PyObject* o) { return reinterpret_cast<DorvikObject*>(o)->engine; }
inline bytemap* exact_map_of(PyObject* o) { return reinterpret_cast<DorvikObject*>(o)->exact_topic_map; }
inline bytemap* generic_map_of(PyObject* o) { return reinterpret_cast<DorvikObject*>(o)->generic_topic_map; }
inline PyObject* hook_context_of(PyObject* o) { return reinterpret_cast<DorvikObject*>(o)->hook_context; }
}  // namespace dorvik

// ---- bound at import (module.cpp) --------------------------------------------------------------
extern PyObject* MODULE;
extern PyTypeObject* TradeInstructionType;
extern PyTypeObject* TradeReportType;
extern PyTypeObject* TopicSetType;
extern PyTypeObject* TopicType;
extern PyTypeObject* EventHookType;
extern PyTypeObject* DorvikType;
extern PyObject** TOPIC;
extern PyObject** DORVIK;
extern quotecore::GetLongIdFn get_long_id;
extern allocator_protocol** MD_DEFAULT_ALLOCATOR;  // c_memplan's: the template of record copies
extern istr_map** C_POOL;                          // the ticker pools, for the exchange's own ticker
extern istr_map** C_INTRA_POOL;

extern PyTypeObject SimMatchExType;
int ready_sim_match(PyObject* m);

// ---- payloads and publishing (payload.cpp) -----------------------------------------------------
// The payload constants are made on first use; false with MemoryError (or the error of making
// them) when they cannot be.
bool c_evt_pypayload_init_constants();
// A new payload carrying `topic` and a copy of `kwargs` (null or None: none) with "topic" set;
// null with an exception set.
evt_message_payload* c_evt_pypayload_new(PyObject* topic, PyObject* kwargs, const allocator_protocol* tmpl);
void c_evt_pypayload_free(evt_message_payload* payload);

// Publishes name=value on a bound core's engine queue: 0, -1 unbound core or missing topic, -6 the
// event could not be made or queued (the exception is cleared). Failures are counted and warned
// about on the owning SimMatchEx.
int c_matching_core_publish(matching_core* core, evt_topic* topic, PyObject* topic_object, const char* name,
                            PyObject* value);
int c_matching_core_publish_order(matching_core* core, matching_core_object* order);
int c_matching_core_publish_report(matching_core* core, const md_trade_report* report);
// A new object of the record's registered class owning a native copy of `record` (made with the
// market-data default template, as from_bytes makes its records); null with an exception set. Records the core hands
// out may live on its stack or be rewritten by the next fill, so Python code must never be given a view of one: a view
// can be kept (the collector can reach it) past the record's life.
PyObject* owning_record_copy(const md_variant* record);

// ---- engine binding (binding.cpp) --------------------------------------------------------------
int c_matching_core_register(matching_core* core, const matching_core_binding* tmpl);
int c_matching_core_unregister(matching_core* core);
void c_matching_core_hook_callback(evt_message_payload* payload, void* user_data);
// The native records behind the dorvik objects, or null when the object is not of the class.
evt_topic* topic_record(PyObject* topic);
evt_hook* hook_record(PyObject* hook);
// Visits the objects a binding owns (for the garbage collector).
int binding_traverse(const matching_core_binding* binding, visitproc visit, void* arg);

// ---- the exchange (sim_match.cpp) ---------------------------------------------------------------
// Why the exchange cannot take this order, as a new str; null when it can. An order without a
// trades dict (rebuilt by copy, pickle or from_bytes) would have its fills lost to the mirroring,
// and an order for another ticker than the exchange's would fill at this ticker's prices. Null
// with an exception set when the text cannot be made (check PyErr_Occurred).
PyObject* launch_refusal(PyObject* self, PyObject* order, const md_trade_instruction* record);
// The instruction record of an order taken from a launch or cancel event; null when the event path
// ignores the object (not a TradeInstruction whose constructor made and owns its record).
md_trade_instruction* event_record(PyObject* order);
// The instruction record of a TradeInstruction; null for anything else or an object without one.
md_trade_instruction* instruction_of(PyObject* order);
// The working node an order names: the order itself wherever it works, whatever its record's id
// says now (the core keeps the id it was launched with); else the order working under the id its
// record holds (the object given is then a cancel instruction or a copy naming that order). Null
// when none is, or the object holds no instruction record. Runs no Python code.
matching_core_order_node* named_node(matching_core* core, PyObject* order);
// Cancels a node just found (no Python code ran since) by the id it was launched with; the core's
// result.
int cancel_launched(matching_core* core, const matching_core_order_node* node);
// A launch event: the order is launched unless launch_order would refuse it (no trades dict, another
// ticker, an id already in `working` or `history`, an order the core holds already under any id, a
// filled order); a refusal is logged as a warning, an error of the checks reported (an interrupt
// held). Whoever put the event cannot be raised to.
void launch_event(PyObject* self, PyObject* order);
// Feeds one record (not null) to the exchange's core (held by the caller) and tells the user,
// once per exchange, when a bar without notional held back a market order. The core's result; -7
// with an exception set when the warning could not be given (the record has been fed); -8,
// nothing set and nothing changed, for a record of another ticker than the exchange's.
int feed_record(PyObject* self, const md_variant* record);
inline constexpr int FEED_WARNING_FAILED = -7;
inline constexpr int FEED_OTHER_TICKER = -8;
// The ValueError refusing a record of another ticker (`market_data` its object, or null: a copy
// is shown); always null.
PyObject* raise_other_ticker(PyObject* self, PyObject* market_data, const md_variant* record);
// Tells the user, the first time only, that a record of another ticker reached the exchange through
// its topics and was ignored. False with an exception set when the warning could not be given.
bool warn_other_ticker(PyObject* self, PyObject* market_data, const md_variant* record);

// ---- the core watcher (watcher.cpp) -------------------------------------------------------------
void c_fillforge_callback(matching_core* core, int32_t event, matching_core_order_node* node, const void* argument,
                          void* user_data);
// The host's question before a launch's instant fill: whether the exchange whose watcher is on the
// core still has the node's order in `working` under the id it was launched with (a `working` that
// is None or no longer holds it: no). An error of the look-up is reported (an interrupt held) and
// answers no.
int order_kept(matching_core* core, matching_core_order_node* node);

// ---- helpers -----------------------------------------------------------------------------------
// The keywords of the exchange's events, interned once at import (ready_names): a dict look-up
// with one of them hashes nothing (the hash is cached in the str) and meets a keyword of a call
// (interned by the interpreter) by identity.
extern PyObject* NAME_ORDER;        // "order"
extern PyObject* NAME_MARKET_DATA;  // "market_data"
bool ready_names();
// A module attribute looked up now (new reference).
PyObject* module_attr(const char* name);
// An interned str made once per call site.
PyObject* interned(const char* text, PyObject** cache);

inline SimMatchExObject* as_sim(PyObject* o) { return reinterpret_cast<SimMatchExObject*>(o); }
inline PyObject* as_object(matching_core_object* o) { return reinterpret_cast<PyObject*>(o); }
inline matching_core_object* as_core_object(PyObject* o) { return reinterpret_cast<matching_core_object*>(o); }

// One operation of an exchange (a method that changes it, __call__, the native feed, the engine
// hook's event, the setters that write the core), made at its start and ended at its end. It holds
// the exchange for that long, so that releasing an exchange never waits for one. Its call-outs run
// Python code, where the interpreter may let other threads run: another thread's operation on the
// same exchange waits until this one has ended (its own thread's, made from a call-out, goes
// ahead), so no two interleave. False with the error that ended the wait (a Ctrl-C on the main
// thread), before anything was done.
class Operation {
 public:
  explicit Operation(PyObject* exchange) : self_(pyrt::Ref::borrow(exchange)) {
    SimMatchExObject* s = as_sim(exchange);
    const int entered = pyrt::enter(s->lock, exchange);
    entered_ = entered >= 0;
    // The operation under way was a thread's that this process (a child made by fork()) does not
    // have: the core forgets it too, or what it deferred would never be released.
    if (entered == pyrt::LOCK_TAKEN_OVER) [[unlikely]]
      c_matching_core_forget_operations(s->core);
  }
  ~Operation() {
    if (!entered_) return;
    pyrt::stay_if_abandoned();
    pyrt::leave(as_sim(self_.get())->lock);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  explicit operator bool() const noexcept { return entered_; }

 private:
  pyrt::Ref self_;  // released after the lock
  bool entered_;
};

}  // namespace fillforge
