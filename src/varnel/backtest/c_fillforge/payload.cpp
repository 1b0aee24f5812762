// Event payloads and publishing: a bound core pushes its order and report events straight into the
// engine's queue. A payload is an allocator block made with the core's payload template; once the
// queue took it, the engine releases it through the payload's own release routine.

#include "base/c_quotecore/core/md_wire.h"
#include "dorvik_events.h"
#include "internal.h"

namespace fillforge {

using pyrt::Ref;

namespace {

PyObject* PY_TOPIC_FIELD_NAME = nullptr;  // "topic"
PyObject* PY_EMPTY_ARGS = nullptr;        // ()
PyObject* PY_EMPTY_KWARGS = nullptr;      // {} shared by payloads made without keywords

// A constant that is unset or None is made again.
bool ensure(PyObject*& slot, PyObject* (*make)()) {
  if (slot && slot != Py_None) return true;
  PyObject* fresh = make();
  if (!fresh) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return false;
  }
  pyrt::set_field(slot, fresh);
  Py_DECREF(fresh);
  return true;
}

// Counts a failed publication on the SimMatchEx whose core it was, and warns once per run of
// failures: a lost fill event leaves whoever tracks positions from the events out of step.
void note_result(matching_core* core, int result) {
  matching_core_binding* binding = core ? core->binding : nullptr;
  SimMatchExObject* owner = binding ? binding->owner : nullptr;
  if (!owner) return;
  if (result == 0) {
    owner->publish_failing = 0;
    return;
  }
  ++owner->publish_failures;
  if (owner->publish_failing) return;
  owner->publish_failing = 1;
  pyrt::ErrorGuard caller_error;  // back last, once the exchange below is released
  // The logger runs Python code, which may drop the exchange: it is held until the warning is out.
  Ref held = Ref::borrow(reinterpret_cast<PyObject*>(owner));
  PyObject* ticker = owner->ticker ? owner->ticker : Py_None;
  Ref text = Ref::steal(PyUnicode_FromFormat(
      "%s on %S: an order or report event could not be queued on the event engine (queue full or out of "
      "memory) and is lost; %llu lost so far",
      Py_TYPE(owner)->tp_name, ticker, static_cast<unsigned long long>(owner->publish_failures)));
  if (pyrt::log(MODULE, "warning", std::move(text)) < 0) pyrt::report_or_hold(held.get());
}

}  // namespace

PyObject* owning_record_copy(const md_variant* record) {
  if (!c_md_get_size(record->dtype))
    return PyErr_Format(PyExc_ValueError, "A record of type %d cannot be copied", static_cast<int>(record->dtype));
  allocator_protocol* tmpl = MD_DEFAULT_ALLOCATOR ? *MD_DEFAULT_ALLOCATOR : nullptr;
  md_variant* copy = tmpl ? c_md_record_clone(record, tmpl) : nullptr;
  if (!copy) return PyErr_NoMemory();
  // The registry's constructor takes the copy over; until it has, the copy is ours to free.
  Ref object = Ref::steal(record_kit::md_table->c_from_header(copy, 1));
  if (object && PyObject_TypeCheck(object.get(), record_kit::MarketDataType)) return object.release();
  if (object)
    PyErr_Format(PyExc_TypeError, "Registered constructor returned %.200s, not a MarketData",
                 Py_TYPE(object.get())->tp_name);
  c_md_record_free(copy);
  return nullptr;
}

bool c_evt_pypayload_init_constants() {
  return ensure(PY_TOPIC_FIELD_NAME, [] { return PyUnicode_InternFromString("topic"); }) &&
         ensure(PY_EMPTY_ARGS, [] { return PyTuple_New(0); }) && ensure(PY_EMPTY_KWARGS, [] { return PyDict_New(); });
}

evt_message_payload* c_evt_pypayload_new(PyObject* topic, PyObject* kwargs, const allocator_protocol* tmpl) {
  if (!::dorvik::payload_check_args(topic, &kwargs)) return nullptr;
  if (!c_evt_pypayload_init_constants()) return nullptr;
  PyObject* given = kwargs ? kwargs : PY_EMPTY_KWARGS;
  // The copy first: it runs no code of the caller's, and nothing is allocated yet if it fails.
  PyObject* with_topic = ::dorvik::payload_kwargs_with_topic(given, PY_TOPIC_FIELD_NAME, topic);
  if (!with_topic) return nullptr;
  return ::dorvik::payload_make(topic, topic_record(topic), PY_EMPTY_ARGS, given, with_topic, tmpl,
                                c_evt_pypayload_free);
}

void c_evt_pypayload_free(evt_message_payload* payload) { ::dorvik::payload_release(payload); }

int c_matching_core_publish(matching_core* core, evt_topic* topic, PyObject* topic_object, const char* name,
                            PyObject* value) {
  if (!core || !core->binding || !topic || !topic_object) return MATCHING_CORE_ERR_ARGS;
  int result = MATCHING_CORE_ERR_ALLOC;
  if (core->allocator) {
    // Back last: releasing what is held below may run Python code.
    pyrt::ErrorGuard caller_error;
    // Any allocation below may run a collection whose finalisers unbind the core (freeing the
    // binding and, with it, the last references to its topics and engine) or drop the value: all of
    // them are held first.
    Ref held_topic = Ref::borrow(topic_object);
    Ref held_value = Ref::borrow(value);
    Ref held_engine = Ref::borrow(core->binding->engine_object);
    Ref kwargs = Ref::steal(PyDict_New());
    bool ok = static_cast<bool>(kwargs);
    if (ok && name && value) ok = PyDict_SetItemString(kwargs.get(), name, value) == 0;
    evt_message_payload* payload = ok ? c_evt_pypayload_new(topic_object, kwargs.get(), core->allocator) : nullptr;
    kwargs.reset();
    if (payload) {
      // Re-read the binding: making the payload may have run code that unbound the core.
      evt_engine* engine = core->binding ? core->binding->engine : nullptr;
      if (engine && evt_engine_push(engine, payload) == EVT_PUSH_OK) {
        result = MATCHING_CORE_OK;
      } else {
        payload->payload_free(payload);
      }
    }
    if (!pyrt::hold_interrupt()) PyErr_Clear();
  }
  note_result(core, result);
  return result;
}

int c_matching_core_publish_order(matching_core* core, matching_core_object* order) {
  if (!core || !core->binding || !order) return MATCHING_CORE_ERR_ARGS;
  matching_core_binding* b = core->binding;
  return c_matching_core_publish(core, b->order_topic, b->order_topic_object, "order", as_object(order));
}

int c_matching_core_publish_report(matching_core* core, const md_trade_report* report) {
  if (!core || !core->binding || !report) return MATCHING_CORE_ERR_ARGS;
  const md_variant* record = &report->header;
  Ref published;
  {
    pyrt::ErrorGuard caller_error;
    // The report goes out as an owning TradeReport: the core's record is rewritten by the next fill.
    published = Ref::steal(owning_record_copy(record));
    if (!pyrt::hold_interrupt()) PyErr_Clear();
  }
  if (!published) {
    note_result(core, MATCHING_CORE_ERR_ALLOC);
    return MATCHING_CORE_ERR_ALLOC;
  }
  // Building the report ran Python code; the core may have been unbound meanwhile.
  matching_core_binding* b = core->binding;
  if (!b) return MATCHING_CORE_ERR_ARGS;
  return c_matching_core_publish(core, b->report_topic, b->report_topic_object, "report", published.get());
}

}  // namespace fillforge
