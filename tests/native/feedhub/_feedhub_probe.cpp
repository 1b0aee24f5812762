// Test-only module: calls MarketDataService's native table by position, as code that reads prices
// from the process-wide service does, so the Python tests can check what native callers see.
//   get_market_price(service, ticker) -> float   slot get_market_price, dispatch on
#include <Python.h>

#include <cmath>

#include "engine/feedhub.h"
#include "pyrt/pyrt.h"

namespace {

using feedhub::MarketDataServiceMethods;
using feedhub::MarketDataServiceObject;

PyTypeObject* ServiceType = nullptr;
const MarketDataServiceMethods* service_table = nullptr;

bool ready() {
  if (ServiceType) return true;
  // Kept for the life of the process.
  ServiceType =
      pyrt::import_type(feedhub::kModule, "MarketDataService", sizeof(MarketDataServiceObject), &service_table)
          .release();
  return ServiceType != nullptr;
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

PyMethodDef methods[] = {{"get_market_price", get_market_price, METH_VARARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_feedhub_probe", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__feedhub_probe() { return PyModule_Create(&def); }
