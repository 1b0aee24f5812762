// Test-only module: feeds records to a SimMatchEx through its native table by position, as native
// code that replays data into the simulated exchange does.
//   on_market_data(sim, market_data) -> int   slot c_on_market_data with the object's record (None
//                                             passes a null record); the matching core's result
#include <Python.h>

#include "backtest/c_fillforge/fillforge.h"
#include "base/c_quotecore/quotecore.h"
#include "pyrt/pyrt.h"

namespace {

using fillforge::SimMatchExMethods;
using fillforge::SimMatchExObject;

PyTypeObject* SimType = nullptr;
PyTypeObject* MarketDataType = nullptr;
const SimMatchExMethods* sim_table = nullptr;

bool ready() {
  if (SimType) return true;
  // Both kept for the life of the process.
  MarketDataType = pyrt::import_type(quotecore::kModule, "MarketData", sizeof(quotecore::MarketDataObject)).release();
  if (!MarketDataType) return false;
  SimType = pyrt::import_type(fillforge::kModule, "SimMatchEx", sizeof(SimMatchExObject), &sim_table).release();
  return SimType != nullptr;
}

PyObject* on_market_data(PyObject*, PyObject* args) {
  PyObject *sim, *md;
  if (!PyArg_ParseTuple(args, "OO", &sim, &md) || !ready() || !pyrt::check_arg_type(sim, SimType, "sim", false) ||
      !pyrt::check_arg_type(md, MarketDataType, "market_data", true))
    return nullptr;
  const md_variant* record = md == Py_None ? nullptr : quotecore::record_of(md);
  if (md != Py_None && !record) return nullptr;
  // Watchers run Python code during the call: hold both objects until it returns.
  pyrt::Ref keep_sim = pyrt::Ref::borrow(sim), keep_md = pyrt::Ref::borrow(md);
  int result = sim_table->c_on_market_data(reinterpret_cast<SimMatchExObject*>(sim), record);
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(result);
}

PyMethodDef methods[] = {{"on_market_data", on_market_data, METH_VARARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_fillforge_probe", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__fillforge_probe() { return PyModule_Create(&def); }
