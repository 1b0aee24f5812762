// The core watcher of SimMatchEx: mirrors every core event into `working`, `history` and the order's
// `trades`, and, while the core is not bound to a native engine (which then gets the events
// straight from the core), into the object's own on_order and on_report.
//
// Everything here may run Python code that re-enters the core or drops the objects involved, so
// the SimMatchEx and the order are held for the whole call and the binding is read again before
// each use. The core has already acted when it tells of an event, so every dict update of the
// event (a step) is made whatever became of the others: a step that fails with an interrupt
// (KeyboardInterrupt, SystemExit: a Ctrl-C landing in the hash of an id) is made once more, and a
// step that still fails is given up with its error reported through sys.unraisablehook (a second
// interrupt is dropped). No error reaches the code that fed the core, except the interrupt: it is
// held, the core finishes the operation it is in (later events of it are still mirrored, but
// on_order and on_report are no longer called), and the method that started the operation raises
// it. on_order and on_report follow an event only when all of its steps were made.
#include "internal.h"

namespace fillforge {

using pyrt::Ref;

namespace {

PyObject* name_report = nullptr;
PyObject* name_on_order = nullptr;
PyObject* name_on_report = nullptr;
PyObject* kw_order = nullptr;   // ("order",)
PyObject* kw_report = nullptr;  // ("report",)

bool make_names() {
  if (kw_report) return true;
  if (!interned("report", &name_report) || !interned("on_order", &name_on_order) ||
      !interned("on_report", &name_on_report))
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

// One step of mirroring an event (`step` returns false with an error set). An interrupt that ends it
// is held and the step made once more; a step that fails again is given up, its error reported (a
// second interrupt dropped). Whether the step was made.
template <class Step>
bool mirror(PyObject* self, Step step) {
  if (step()) [[likely]]
    return true;
  if (pyrt::hold_interrupt() && step()) return true;
  pyrt::report_or_hold(self);
  return false;
}

// The step of an order the core launched: into `working` (not made without the id).
bool start_order(PyObject* self, PyObject* id, PyObject* order) {
  return id && mirror(self, [&] { return set_item(self, &SimMatchExObject::working, id, order); });
}

// The steps of an order that left the core: out of `working`, into `history`. Both are made (none
// without the id).
bool finish_order(PyObject* self, PyObject* id, PyObject* order) {
  if (!id) return false;
  bool made = mirror(self, [&] { return discard_item(self, &SimMatchExObject::working, id); });
  made &= mirror(self, [&] { return set_item(self, &SimMatchExObject::history, id, order); });
  return made;
}

// The object's own on_report (when `report` is given), then on_order, after an event all of whose
// steps were made: when the core is not bound (a bound core publishes itself) and no interrupt is
// waiting to stop the program. A failing on_report skips on_order.
void tell(PyObject* self, bool made, PyObject* report, PyObject* order) {
  matching_core* core = as_sim(self)->core;
  if (!made || !core || core->binding || pyrt::interrupt_held()) return;
  if ((report && !call_with_keyword(self, name_on_report, kw_report, report)) ||
      !call_with_keyword(self, name_on_order, kw_order, order))
    pyrt::report_or_hold(self);
}

// The step that books a fill's report in the order's `trades`, under its trade id. Trade ids come
// from the exchange's generator, which clear() and a new seed start again and which any exchange of
// the same seed repeats, so an order can meet an id it holds already: the fill then takes the
// generator's next id, until one is new, and no report is ever replaced. A set-default is the one
// look-up a fill with a new id pays, as a store would. `copy` gets the report booked.
bool book_report(matching_core* core, md_trade_report* report, PyObject* order, Ref* copy) {
  for (;;) {
    // The id read from the record itself, not from the copy's class: each id drawn is a new key.
    Ref trade_id = Ref::steal(get_long_id(&report->trade_id));
    *copy = trade_id ? Ref::steal(owning_record_copy(reinterpret_cast<const md_variant*>(report))) : Ref();
    if (!*copy) return false;
    // The constructor's dict, or None (no constructor run, or an order rebuilt without one). Held:
    // comparing keys may run Python code that runs the constructor again, which replaces it.
    Ref trades = Ref::borrow(reinterpret_cast<orderkit::TradeInstructionObject*>(order)->trades);
    if (!trades || !PyDict_CheckExact(trades.get()))
      return PyObject_SetItem(trades ? trades.get() : Py_None, trade_id.get(), copy->get()) == 0;
    PyObject* kept = PyDict_SetDefault(trades.get(), trade_id.get(), copy->get());  // borrowed: compared only
    if (!kept) return false;
    if (kept == copy->get()) return true;
    c_matching_core_redraw_trade_id(core, report);
  }
}

void on_fill(PyObject* self, matching_core* core, matching_core_order_node* node, PyObject* id, PyObject* order,
             const void* argument) {
  // The fill's own report, which the core lets its watchers write.
  auto* report = static_cast<md_trade_report*>(const_cast<void*>(argument));
  if (!report || !PyObject_TypeCheck(order, TradeInstructionType)) return;
  // The core took a completed order out of its list before telling this first watcher of the fill:
  // the dicts follow before anything else runs, whatever the call-outs below write into the order.
  const bool moved = !node->removed || finish_order(self, id, order);
  Ref copy;
  const bool booked = mirror(self, [&] { return book_report(core, report, order, &copy); });
  tell(self, moved && booked, copy.get(), order);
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
  if (!make_names()) return pyrt::report_or_hold(self.get());
  // Made natively: no Python code runs, so no interrupt lands there. Without it (no memory, a kind
  // the record cannot show) the dict steps are given up, a fill's report is still booked.
  Ref id = Ref::steal(get_long_id(&node->order_id));
  if (!id) pyrt::report_or_hold(self.get());
  switch (event) {
    case MATCHING_CORE_EVENT_LAUNCH:
      tell(self.get(), start_order(self.get(), id.get(), order.get()), nullptr, order.get());
      break;
    case MATCHING_CORE_EVENT_CANCEL:
      tell(self.get(), finish_order(self.get(), id.get(), order.get()), nullptr, order.get());
      break;
    case MATCHING_CORE_EVENT_FILL:
      on_fill(self.get(), core, node, id.get(), order.get(), argument);
      break;
    default:
      break;
  }
}

}  // namespace fillforge
