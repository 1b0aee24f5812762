// Test-only module: feeds records to a SimMatchEx through its native table by position, as native
// code that replays data into the simulated exchange does, and stands in for a module that registers
// its own class for a record type.
//   on_market_data(sim, market_data, without_ticker=False) -> int
//                                             slot c_on_market_data with the object's record (None
//                                             passes a null record; without_ticker: a copy of a
//                                             transaction record whose ticker is null, as native
//                                             code can make, outside any allocator block: the
//                                             exchange must have seen a record or an order before);
//                                             the matching core's result
//   register_report_class(cls)                the market-data registry's report constructor makes
//                                             objects of `cls` (a TradeReport subclass); None puts
//                                             back the constructor that was there before
#include <Python.h>

#include <cstring>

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
  int without_ticker = 0;
  if (!PyArg_ParseTuple(args, "OO|p", &sim, &md, &without_ticker) || !ready() ||
      !pyrt::check_arg_type(sim, SimType, "sim", false) ||
      !pyrt::check_arg_type(md, MarketDataType, "market_data", true))
    return nullptr;
  const md_variant* record = md == Py_None ? nullptr : quotecore::record_of(md);
  if (md != Py_None && !record) return nullptr;
  md_transaction_data tickerless;
  if (without_ticker) {
    if (!record || record->dtype != DTYPE_TRANSACTION) return PyErr_Format(PyExc_TypeError, "expected a transaction");
    std::memcpy(&tickerless, record, sizeof tickerless);
    tickerless.header.ticker = nullptr;
    record = &tickerless.header;
  }
  // Watchers run Python code during the call: hold both objects until it returns.
  pyrt::Ref keep_sim = pyrt::Ref::borrow(sim), keep_md = pyrt::Ref::borrow(md);
  int result = sim_table->c_on_market_data(reinterpret_cast<SimMatchExObject*>(sim), record);
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(result);
}

// The registered report constructor while a class of the test's stands in, and the one it replaced.
quotecore::c_from_header_func* report_slot = nullptr;
quotecore::c_from_header_func replaced = nullptr;
PyTypeObject* report_class = nullptr;

PyObject* make_report(md_variant* record, int owner) {
  pyrt::Ref empty = pyrt::Ref::steal(PyTuple_New(0));
  PyObject* o = empty ? report_class->tp_new(report_class, empty.get(), nullptr) : nullptr;
  if (!o) return nullptr;
  auto* md = reinterpret_cast<quotecore::MarketDataObject*>(o);
  md->header = record;
  md->owner = owner;
  return o;
}

PyObject* register_report_class(PyObject*, PyObject* cls) {
  if (!report_slot &&
      pyrt::bind_variable(quotecore::kModule, "report_from_header", &report_slot, quotecore::kFromHeaderSig) < 0)
    return nullptr;
  if (cls == Py_None) {
    if (report_class) *report_slot = replaced;
    Py_CLEAR(report_class);
    Py_RETURN_NONE;
  }
  if (!PyType_Check(cls) || !ready() || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), MarketDataType))
    return PyErr_Format(PyExc_TypeError, "expected a MarketData subclass");
  if (!report_class) replaced = *report_slot;
  Py_INCREF(cls);
  Py_XSETREF(report_class, reinterpret_cast<PyTypeObject*>(cls));
  *report_slot = make_report;
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {{"on_market_data", on_market_data, METH_VARARGS, nullptr},
                         {"register_report_class", register_report_class, METH_O, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_fillforge_probe", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__fillforge_probe() { return PyModule_Create(&def); }
