// The core watcher of SimMatchEx: mirrors every core event into `working`, `history` and the order's
// `trades`, and, while the core is not bound to a native engine (which then gets the events
// straight from the core), into the object's own on_order and on_report.
//
// Everything here may run Python code that re-enters the core or drops the objects involved, so
// the SimMatchEx and the order are held for the whole call and the binding is read again before
// each use. An error ends the mirroring of that event; it is reported through sys.unraisablehook
// and never reaches the code that fed the core. An interrupt (KeyboardInterrupt, SystemExit) is the
// exception: it is held, the core finishes the operation it is in (later events of it are still
// mirrored, but on_order and on_report are no longer called), and the method that started the
// operation raises it.
#include "internal.h"

namespace fillforge {

using pyrt::Ref;

namespace {

PyObject* name_report = nullptr;
PyObject* name_on_order = nullptr;
PyObject* name_on_report = nullptr;
PyObject* name_trade_id = nullptr;
PyObject* kw_order = nullptr;   // ("order",)
PyObject* kw_report = nullptr;  // ("report",)

bool make_names() {
  if (kw_report) return true;
  if (!interned("report", &name_report) || !interned("on_order", &name_on_order) ||
      !interned("on_report", &name_on_report) || !interned("trade_id", &name_trade_id))
    return false;
  kw_order = PyTuple_Pack(1, NAME_ORDER);
  PyObject* report = kw_order ? PyTuple_Pack(1, name_report) : nullptr;
  kw_report = report;
  return kw_report != nullptr;
}

// self.<method>(<keyword>=value), looked up on the object so that overrides run.
bool call_with_keyword(PyObject* self, PyObject* method, PyObject* kwnames, PyObject* value) {
  PyObject* args[] = {self, value};
  Ref r = Ref::steal(PyObject_VectorcallMethod(method, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  return static_cast<bool>(r);
}

// Both dicts are read from the object at each step: Python code may replace or drop them.
bool set_item(PyObject* self, PyObject* SimMatchExObject::*field, PyObject* key, PyObject* value) {
  Ref dict = Ref::borrow(as_sim(self)->*field);
  return PyObject_SetItem(dict ? dict.get() : Py_None, key, value) == 0;
}

bool discard_item(PyObject* self, PyObject* SimMatchExObject::*field, PyObject* key) {
  Ref dict = Ref::borrow(as_sim(self)->*field);
  if (dict && PyDict_Check(dict.get())) {
    if (PyDict_DelItem(dict.get(), key) == 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
    PyErr_Clear();
    return true;
  }
  Ref r = Ref::steal(PyObject_CallMethod(dict ? dict.get() : Py_None, "pop", "OO", key, Py_None));
  return static_cast<bool>(r);
}

// The object's own on_order / on_report are told: the core is not bound (a bound core publishes
// itself) and no interrupt is waiting to stop the program.
bool tells_itself(PyObject* self) {
  matching_core* core = as_sim(self)->core;
  return core && !core->binding && !pyrt::interrupt_held();
}

bool finish_order(PyObject* self, PyObject* id, PyObject* order) {
  return discard_item(self, &SimMatchExObject::working, id) && set_item(self, &SimMatchExObject::history, id, order);
}

bool on_fill(PyObject* self, matching_core_order_node* node, PyObject* id, PyObject* order, const void* argument) {
  auto* record = const_cast<md_variant*>(static_cast<const md_variant*>(argument));
  if (!record || !PyObject_TypeCheck(order, TradeInstructionType)) return true;
  // The core took a completed order out of its list before telling this first watcher of the fill:
  // the dicts follow before anything else runs, whatever the call-outs below write into the order.
  if (node->removed && !finish_order(self, id, order)) return false;
  Ref copy = Ref::steal(owning_record_copy(record));
  if (!copy) return false;
  Ref trade_id = Ref::steal(PyObject_GetAttr(copy.get(), name_trade_id));
  if (!trade_id) return false;
  Ref trades = Ref::borrow(reinterpret_cast<orderkit::TradeInstructionObject*>(order)->trades);
  if (PyObject_SetItem(trades ? trades.get() : Py_None, trade_id.get(), copy.get()) < 0) return false;
  if (tells_itself(self) && !call_with_keyword(self, name_on_report, kw_report, copy.get())) return false;
  return !tells_itself(self) || call_with_keyword(self, name_on_order, kw_order, order);
}

}  // namespace

int order_kept(matching_core* core, matching_core_order_node* node) {
  PyObject* exchange = nullptr;
  for (matching_core_watcher* w = core ? core->watchers : nullptr; w && !exchange; w = w->next)
    if (w->callback == c_fillforge_callback) exchange = static_cast<PyObject*>(w->user_data);
  if (!exchange || !node || !node->order) return 1;  // no mirror to disagree with
  pyrt::ErrorGuard caller_error;                     // back last: releasing what is held may run Python code
  Ref self = Ref::borrow(exchange);
  Ref order = Ref::borrow(as_object(node->order));
  Ref id = Ref::steal(get_long_id(&node->order_id));
  Ref working = Ref::borrow(as_sim(self.get())->working);
  int kept = 0;
  if (id && PyDict_Check(working.get())) {
    // Under its launch id, as the watcher put it there: the order object itself.
    Ref found = Ref::steal(PyObject_GetItem(working.get(), id.get()));
    if (!found && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    kept = found.get() == order.get();
  }
  if (PyErr_Occurred()) {
    kept = 0;
    pyrt::report_or_hold(self.get());
  }
  return kept;
}

void c_fillforge_callback(matching_core* core, int32_t event, matching_core_order_node* node, const void* argument,
                          void* user_data) {
  if (!core || !node || !node->order || !user_data) return;
  pyrt::ErrorGuard caller_error;  // back last: releasing what is held below may run Python code
  Ref self = Ref::borrow(static_cast<PyObject*>(user_data));
  Ref order = Ref::borrow(as_object(node->order));
  bool ok = make_names();
  Ref id = ok ? Ref::steal(get_long_id(&node->order_id)) : Ref();
  ok = static_cast<bool>(id);
  if (ok) {
    switch (event) {
      case MATCHING_CORE_EVENT_LAUNCH:
        ok = set_item(self.get(), &SimMatchExObject::working, id.get(), order.get()) &&
             (!tells_itself(self.get()) || call_with_keyword(self.get(), name_on_order, kw_order, order.get()));
        break;
      case MATCHING_CORE_EVENT_CANCEL:
        ok = finish_order(self.get(), id.get(), order.get()) &&
             (!tells_itself(self.get()) || call_with_keyword(self.get(), name_on_order, kw_order, order.get()));
        break;
      case MATCHING_CORE_EVENT_FILL:
        ok = on_fill(self.get(), node, id.get(), order.get(), argument);
        break;
      default:
        break;
    }
  }
  if (!ok) pyrt::report_or_hold(self.get());
}

}  // namespace fillforge
