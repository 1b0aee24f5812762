// Test-only module: calls the native tables of MarketDataService and MonitorManager by position, as
// code that reads prices from the process-wide service does, so the Python tests can check what
// native callers see.
//   get_market_price(service, ticker) -> float   slot get_market_price, dispatch on
//   service_slot(service, name, *args)           the named slot without a result, dispatch on
//   manager_slot(manager, name, *args)           the same for a MonitorManager (get_values: its dict)
#include <Python.h>

#include <cmath>
#include <string_view>

#include "engine/feedhub.h"
#include "pyrt/pyrt.h"

namespace {

using feedhub::MarketDataServiceMethods;
using feedhub::MarketDataServiceObject;
using feedhub::MonitorManagerMethods;
using feedhub::MonitorManagerObject;

PyTypeObject* ServiceType = nullptr;
const MarketDataServiceMethods* service_table = nullptr;
PyTypeObject* ManagerType = nullptr;
const MonitorManagerMethods* manager_table = nullptr;

bool ready() {
  if (ServiceType) return true;
  // Kept for the life of the process.
  ManagerType =
      pyrt::import_type(feedhub::kModule, "MonitorManager", sizeof(MonitorManagerObject), &manager_table).release();
  ServiceType = ManagerType ? pyrt::import_type(feedhub::kModule, "MarketDataService", sizeof(MarketDataServiceObject),
                                                &service_table)
                                  .release()
                            : nullptr;
  return ServiceType != nullptr;
}

// The object, the slot's name and its arguments of a *_slot call; false with an exception set.
bool slot_call(PyObject* args, PyTypeObject* type, const char** name, PyObject** self, PyObject* a[3]) {
  a[0] = a[1] = a[2] = nullptr;
  return PyArg_ParseTuple(args, "Os|OOO", self, name, &a[0], &a[1], &a[2]) && ready() &&
         pyrt::check_arg_type(*self, type, "self", false);
}

PyObject* done() { return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None); }

PyObject* service_slot(PyObject*, PyObject* args) {
  const char* name;
  PyObject *o, *a[3];
  if (!ready() || !slot_call(args, ServiceType, &name, &o, a)) return nullptr;
  auto* self = reinterpret_cast<MarketDataServiceObject*>(o);
  const std::string_view n = name;
  const MarketDataServiceMethods* t = service_table;
  if (n == "on_internal_data")
    t->on_internal_data(self, a[0], 0);
  else if (n == "on_market_data")
    t->on_market_data(self, a[0], 0);
  else if (n == "set_manager")
    t->set_manager(self, a[0], 0);
  else if (n == "add_monitor")
    t->add_monitor(self, a[0], 0);
  else if (n == "pop_monitor")
    t->pop_monitor(self, 3, a[0], a[1], a[2], 0);
  else if (n == "clear")
    t->clear(self, 0);
  else
    return PyErr_Format(PyExc_ValueError, "no slot %s", name);
  return done();
}

PyObject* manager_slot(PyObject*, PyObject* args) {
  const char* name;
  PyObject *o, *a[3];
  if (!ready() || !slot_call(args, ManagerType, &name, &o, a)) return nullptr;
  auto* self = reinterpret_cast<MonitorManagerObject*>(o);
  const std::string_view n = name;
  const MonitorManagerMethods* t = manager_table;
  if (n == "feed_monitor")
    t->feed_monitor(self, a[0], a[1], 0);
  else if (n == "on_market_data")
    t->on_market_data(self, a[0], 0);
  else if (n == "add_monitor")
    t->add_monitor(self, a[0], 0);
  else if (n == "pop_monitor")
    t->pop_monitor(self, a[0], 0);
  else if (n == "clear_monitors")
    t->clear_monitors(self, 0);
  else if (n == "start")
    t->start(self, 0);
  else if (n == "stop")
    t->stop(self, 0);
  else if (n == "clear")
    t->clear(self, 0);
  else if (n == "get_values")
    return t->get_values(self, 0);
  else
    return PyErr_Format(PyExc_ValueError, "no slot %s", name);
  return done();
}

PyObject* get_market_price(PyObject*, PyObject* args) {
  PyObject *service, *ticker;
  if (!PyArg_ParseTuple(args, "OO", &service, &ticker) || !ready() ||
      !pyrt::check_arg_type(service, ServiceType, "service", false))
    return nullptr;
  double price = service_table->get_market_price(reinterpret_cast<MarketDataServiceObject*>(service), ticker, 0);
  if (std::isnan(price) && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(price);
}

PyMethodDef methods[] = {{"get_market_price", get_market_price, METH_VARARGS, nullptr},
                         {"service_slot", service_slot, METH_VARARGS, nullptr},
                         {"manager_slot", manager_slot, METH_VARARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_feedhub_probe", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__feedhub_probe() { return PyModule_Create(&def); }
