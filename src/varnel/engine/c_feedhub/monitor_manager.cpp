// MonitorManager: the registry of monitors by id, feeding every record to them in registration
// order, and the merge of their values.
#include "internal.h"

namespace feedhub {

using pyrt::Ref;

namespace {

MonitorManagerObject* as_mm(PyObject* o) { return reinterpret_cast<MonitorManagerObject*>(o); }
PyObject* as_obj(MonitorManagerObject* o) { return reinterpret_cast<PyObject*>(o); }

// Python wrappers, declared for the dispatch check of the native slots.
PyObject* py_feed_monitor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_on_market_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_add_monitor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_pop_monitor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_clear_monitors(PyObject* self, PyObject*);
PyObject* py_start(PyObject* self, PyObject*);
PyObject* py_stop(PyObject* self, PyObject*);
PyObject* py_clear(PyObject* self, PyObject*);
PyObject* py_get_values(PyObject* self, PyObject*);

// Exact instances carry no instance dict, so only a subclass can override a method.
pyrt::Overridable m_feed_monitor{"feed_monitor", &MonitorManagerType, py_feed_monitor};
pyrt::Overridable m_on_market_data{"on_market_data", &MonitorManagerType, py_on_market_data};
pyrt::Overridable m_add_monitor{"add_monitor", &MonitorManagerType, py_add_monitor};
pyrt::Overridable m_pop_monitor{"pop_monitor", &MonitorManagerType, py_pop_monitor};
pyrt::Overridable m_clear_monitors{"clear_monitors", &MonitorManagerType, py_clear_monitors};
pyrt::Overridable m_start{"start", &MonitorManagerType, py_start};
pyrt::Overridable m_stop{"stop", &MonitorManagerType, py_stop};
pyrt::Overridable m_clear{"clear", &MonitorManagerType, py_clear};
pyrt::Overridable m_get_values{"get_values", &MonitorManagerType, py_get_values};

void raise_size_changed() { PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration"); }

// Calls `each(monitor_id, monitor)` for every entry of the registry in insertion order, refusing a
// change of the registry's size between steps, and stopping at the first failure (`each` returns
// false with an exception pending). The manager and the registry are held for the whole walk,
// each entry's id and monitor for its own step.
template <class Each>
void for_each_monitor(MonitorManagerObject* self, Each each) {
  Ref keep = Ref::borrow(as_obj(self));
  Ref registry = Ref::borrow(self->monitor);
  PyObject* dict = registry.get();
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  for (;;) {
    if (PyDict_GET_SIZE(dict) != size) return raise_size_changed();
    if (!PyDict_Next(dict, &pos, &key, &value)) return;
    Ref id = Ref::borrow(key);
    Ref monitor = Ref::borrow(value);
    if (!each(id.get(), monitor.get())) return;
  }
}

// A view that a monitor kept past the feed gets its own copy of the record (books included) and
// owns it from then on, so it never reads the caller's record after the caller freed it. A view
// nobody kept is dropped as it is.
void detach_kept_view(PyObject* view, md_variant* record) {
  auto* md = record_kit::as_md(view);
  if (Py_REFCNT(view) <= 1 || md->owner || md->header != record) return;
  allocator_protocol* tmpl = MD_DEFAULT_ALLOCATOR ? *MD_DEFAULT_ALLOCATOR : nullptr;
  md_variant* copy = tmpl ? c_md_record_clone(record, tmpl) : nullptr;
  md->header = copy;
  md->owner = copy ? 1 : 0;
  // Without a copy the view is left holding no record: it raises on use instead of reading
  // memory it does not own.
  if (!copy && !PyErr_Occurred())
    PyErr_SetString(PyExc_MemoryError, "Failed to copy a market data record kept by a monitor");
}

// ---- table of native methods ----
// Hands the record to one registered monitor (held by the caller) when it is enabled. False with
// an exception set on failure.
bool call_monitor(PyObject* monitor, PyObject* market_data) {
  if (monitor == Py_None) return true;
  Ref enabled = Ref::steal(PyObject_GetAttr(monitor, names.enabled));
  int on = enabled ? PyObject_IsTrue(enabled.get()) : -1;
  if (on <= 0) return on == 0;
  return static_cast<bool>(Ref::steal(PyObject_CallMethodOneArg(monitor, names.call, market_data)));
}

bool feed_monitor_overridden(MonitorManagerObject* self, PyObject* monitor_id, PyObject* market_data) {
  return m_feed_monitor.ran(as_obj(self), {monitor_id, market_data});
}

void mm_feed_monitor(MonitorManagerObject* self, PyObject* monitor_id, PyObject* market_data, int skip_dispatch) {
  if (!skip_dispatch && feed_monitor_overridden(self, monitor_id, market_data)) return;
  if (!check_market_data(market_data, "market_data", true)) return;
  Ref registry = Ref::borrow(self->monitor);
  Ref id = Ref::borrow(monitor_id);
  Ref monitor = Ref::borrow(PyDict_GetItemWithError(registry.get(), id.get()));
  if (monitor) call_monitor(monitor.get(), market_data);
}

// Each monitor is fed through feed_monitor, so overrides (Python or a native table's own slot)
// see every feed. Without one, the monitor the walk holds is the one a lookup of its id would
// find, so it is called directly: looking ids up again would run their __hash__ (a Python method
// for the default UUID ids) once per monitor and record.
void feed_all(MonitorManagerObject* self, PyObject* market_data) {
  const bool own_slot = self->vtab->feed_monitor == mm_feed_monitor;
  for_each_monitor(self, [&](PyObject* monitor_id, PyObject* monitor) {
    if (own_slot && !feed_monitor_overridden(self, monitor_id, market_data)) return call_monitor(monitor, market_data);
    if (!own_slot) self->vtab->feed_monitor(self, monitor_id, market_data, 0);
    return !PyErr_Occurred();
  });
}

void mm_c_on_market_data(MonitorManagerObject* self, md_variant* record) {
  if (!record) {
    PyErr_SetString(PyExc_ValueError, "Cannot feed a null market data record");
    return;
  }
  if (PyDict_GET_SIZE(self->monitor) == 0) {
    // No monitor would see the view, so none is made; a record that could not be wrapped is
    // still refused as the wrapping would refuse it.
    if (!has_constructor(record->dtype)) PyErr_SetNone(PyExc_NotImplementedError);
    return;
  }
  Ref keep = Ref::borrow(as_obj(self));
  Ref view = Ref::steal(record_kit::md_table->c_from_header(record, 0));
  if (!view) return;
  if (view.get() != Py_None && !PyObject_TypeCheck(view.get(), record_kit::MarketDataType)) {
    PyErr_Format(PyExc_TypeError, "Registered constructor returned %.200s, not a MarketData",
                 Py_TYPE(view.get())->tp_name);
    return;
  }
  feed_all(self, view.get());
  if (view.get() != Py_None) detach_kept_view(view.get(), record);
}

void mm_on_market_data(MonitorManagerObject* self, PyObject* market_data, int skip_dispatch) {
  if (!skip_dispatch && m_on_market_data.ran(as_obj(self), {market_data})) return;
  if (!check_market_data(market_data, "market_data", true)) return;
  Ref keep = Ref::borrow(market_data);
  feed_all(self, market_data);
}

void mm_add_monitor(MonitorManagerObject* self, PyObject* monitor, int skip_dispatch) {
  if (!skip_dispatch && m_add_monitor.ran(as_obj(self), {monitor})) return;
  Ref keep = Ref::borrow(monitor);
  Ref id = Ref::steal(PyObject_GetAttr(monitor, names.monitor_id));
  if (!id) return;
  Ref registry = Ref::borrow(self->monitor);
  PyDict_SetItem(registry.get(), id.get(), monitor);
}

void mm_pop_monitor(MonitorManagerObject* self, PyObject* monitor_id, int skip_dispatch) {
  if (!skip_dispatch && m_pop_monitor.ran(as_obj(self), {monitor_id})) return;
  pop_key(self->monitor, monitor_id);
}

void empty_registry(MonitorManagerObject* self) {
  Ref registry = Ref::borrow(self->monitor);
  PyDict_Clear(registry.get());
}

void mm_clear_monitors(MonitorManagerObject* self, int skip_dispatch) {
  if (!skip_dispatch && m_clear_monitors.ran(as_obj(self))) return;
  empty_registry(self);
}

void mm_start(MonitorManagerObject* self, int skip_dispatch) {
  if (!skip_dispatch) m_start.ran(as_obj(self));
}

void mm_stop(MonitorManagerObject* self, int skip_dispatch) {
  if (!skip_dispatch) m_stop.ran(as_obj(self));
}

void mm_clear(MonitorManagerObject* self, int skip_dispatch) {
  if (!skip_dispatch && m_clear.ran(as_obj(self))) return;
  empty_registry(self);
}

PyObject* mm_get_values(MonitorManagerObject* self, int skip_dispatch) {
  if (!skip_dispatch) {
    Ref r;
    if (int found = m_get_values.call(as_obj(self), {}, {.type = &PyDict_Type}, &r))
      return found > 0 ? r.release() : nullptr;
  }
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  Ref update = Ref::steal(PyObject_GetAttrString(out.get(), "update"));
  if (!update) return nullptr;
  for_each_monitor(self, [&](PyObject*, PyObject* monitor) {
    Ref value = Ref::steal(PyObject_GetAttr(monitor, names.value));
    Ref r = value ? Ref::steal(PyObject_CallOneArg(update.get(), value.get())) : Ref();
    return static_cast<bool>(r);
  });
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

const MonitorManagerMethods mm_methods{mm_feed_monitor, mm_c_on_market_data, mm_on_market_data, mm_add_monitor,
                                       mm_pop_monitor,  mm_clear_monitors,   mm_start,          mm_stop,
                                       mm_clear,        mm_get_values};

// ---- Python wrappers ----
PyObject* py_feed_monitor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const params[] = {"monitor_id", "market_data", nullptr};
  pyrt::Params<2> a;
  if (pyrt::parse_fastcall({"feed_monitor", params, 2, 2}, args, nargs, kwnames, a) < 0) return nullptr;
  if (!check_market_data(a[1], "market_data", true)) return nullptr;
  mm_feed_monitor(as_mm(self), a[0], a[1], 1);
  return none_or_error();
}

PyObject* py_on_market_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref md = pyrt::parse_one("on_market_data", "market_data", args, nargs, kwnames);
  if (!md) return nullptr;
  mm_on_market_data(as_mm(self), md.get(), 1);
  return none_or_error();
}

PyObject* py_add_monitor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref monitor = pyrt::parse_one("add_monitor", "monitor", args, nargs, kwnames);
  if (!monitor) return nullptr;
  mm_add_monitor(as_mm(self), monitor.get(), 1);
  return none_or_error();
}

PyObject* py_pop_monitor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref id = pyrt::parse_one("pop_monitor", "monitor_id", args, nargs, kwnames);
  if (!id) return nullptr;
  mm_pop_monitor(as_mm(self), id.get(), 1);
  return none_or_error();
}

PyObject* py_clear_monitors(PyObject* self, PyObject*) {
  mm_clear_monitors(as_mm(self), 1);
  return none_or_error();
}
PyObject* py_start(PyObject* self, PyObject*) {
  mm_start(as_mm(self), 1);
  return none_or_error();
}
PyObject* py_stop(PyObject* self, PyObject*) {
  mm_stop(as_mm(self), 1);
  return none_or_error();
}
PyObject* py_clear(PyObject* self, PyObject*) {
  mm_clear(as_mm(self), 1);
  return none_or_error();
}
PyObject* py_get_values(PyObject* self, PyObject*) { return mm_get_values(as_mm(self), 1); }

PyObject* py_enter(PyObject* self, PyObject*) {
  MonitorManagerObject* mm = as_mm(self);
  mm->vtab->start(mm, 0);
  if (PyErr_Occurred()) return nullptr;
  return Py_NewRef(self);
}

PyObject* py_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const params[] = {"exc_type", "exc_val", "exc_tb", nullptr};
  pyrt::Params<3> a;
  if (pyrt::parse_fastcall({"__exit__", params, 3, 3}, args, nargs, kwnames, a) < 0) return nullptr;
  MonitorManagerObject* mm = as_mm(self);
  mm->vtab->stop(mm, 0);
  return none_or_error();
}

// manager(market_data): the same feed as on_market_data.
PyObject* mm_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const params[] = {"market_data", nullptr};
  pyrt::Params<1> md;
  if (pyrt::parse_args({"__call__", params, 1, 1}, args, kwargs, md) < 0) return nullptr;
  mm_on_market_data(as_mm(self), md[0], 1);
  return none_or_error();
}

int mm_contains(PyObject* self, PyObject* key) {
  Ref registry = Ref::borrow(as_mm(self)->monitor);
  Ref k = Ref::borrow(key);
  return PyDict_Contains(registry.get(), k.get());
}

// The property goes through the table, so a subclass's get_values serves it too.
PyObject* get_values_prop(PyObject* self, void*) { return as_mm(self)->vtab->get_values(as_mm(self), 0); }
PyObject* get_monitor(PyObject* self, void*) { return Py_NewRef(as_mm(self)->monitor); }

// ---- object life ----
PyObject* mm_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref o = Ref::steal(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  as_mm(o.get())->vtab = &mm_methods;
  as_mm(o.get())->monitor = PyDict_New();
  if (!as_mm(o.get())->monitor) return nullptr;
  return o.release();
}

// Any positional and keyword arguments are accepted and ignored.
int mm_init(PyObject*, PyObject*, PyObject*) { return 0; }

int mm_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(as_mm(o)->monitor);
  return 0;
}

// Breaks cycles through the registry (monitors that refer back to their manager) while keeping
// the dict itself, so the manager stays usable by whatever still runs.
int mm_tp_clear(PyObject* o) {
  if (as_mm(o)->monitor) PyDict_Clear(as_mm(o)->monitor);
  return 0;
}

void mm_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  Py_CLEAR(as_mm(o)->monitor);
  Py_TYPE(o)->tp_free(o);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef mm_py_methods[] = {
    {"feed_monitor", pyrt::fastcall(py_feed_monitor), kFast,
     "MonitorManager.feed_monitor(self, monitor_id, MarketData market_data)"},
    {"on_market_data", pyrt::fastcall(py_on_market_data), kFast,
     "MonitorManager.on_market_data(self, MarketData market_data)"},
    {"add_monitor", pyrt::fastcall(py_add_monitor), kFast, "MonitorManager.add_monitor(self, monitor)"},
    {"pop_monitor", pyrt::fastcall(py_pop_monitor), kFast, "MonitorManager.pop_monitor(self, monitor_id)"},
    {"clear_monitors", py_clear_monitors, METH_NOARGS, "MonitorManager.clear_monitors(self)"},
    {"start", py_start, METH_NOARGS, "MonitorManager.start(self)"},
    {"stop", py_stop, METH_NOARGS, "MonitorManager.stop(self)"},
    {"clear", py_clear, METH_NOARGS, "MonitorManager.clear(self)"},
    {"get_values", py_get_values, METH_NOARGS, "MonitorManager.get_values(self) -> dict"},
    {"__enter__", py_enter, METH_NOARGS, "MonitorManager.__enter__(self)"},
    {"__exit__", pyrt::fastcall(py_exit), kFast, "MonitorManager.__exit__(self, exc_type, exc_val, exc_tb)"},
    {"__reduce__", pyrt::refuse_pickle, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef mm_getset[] = {
    {"values", get_values_prop, nullptr, "the merged values of the monitors (a new dict)", nullptr},
    {"monitor", get_monitor, nullptr, "the registry: monitor_id -> monitor, in feeding order", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PySequenceMethods mm_as_sequence = [] {
  PySequenceMethods s{};
  s.sq_contains = mm_contains;
  return s;
}();

}  // namespace

PyTypeObject MonitorManagerType = [] {
  PyTypeObject t = pyrt::static_type("varnel.engine.c_feedhub.MonitorManager", sizeof(MonitorManagerObject),
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
  t.tp_new = mm_new;
  t.tp_init = mm_init;
  t.tp_dealloc = mm_dealloc;
  t.tp_traverse = mm_traverse;
  t.tp_clear = mm_tp_clear;
  t.tp_call = mm_call;
  t.tp_as_sequence = &mm_as_sequence;
  t.tp_methods = mm_py_methods;
  t.tp_getset = mm_getset;
  t.tp_doc = "MonitorManager(*args, **kwargs): the registry of market-data monitors, fed in registration order.";
  return t;
}();

PyObject* new_monitor_manager() {
  Ref empty = Ref::steal(PyTuple_New(0));
  return empty ? PyObject_Call(reinterpret_cast<PyObject*>(&MonitorManagerType), empty.get(), nullptr) : nullptr;
}

int ready_monitor_manager(PyObject* m) {
  if (pyrt::add_type(m, &MonitorManagerType, "MonitorManager") < 0) return -1;
  return pyrt::set_method_table(&MonitorManagerType, &mm_methods);
}

}  // namespace feedhub
