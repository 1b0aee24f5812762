// Test-only module: calls the native tables of c_orderkit's classes by position, as the matching
// engine does, so the Python tests can check what native callers see (dispatch to overrides,
// registry constructors, views).
#include <Python.h>

#include <cmath>

#include "base/c_quotecore/orderkit.h"
#include "pyrt/pyrt.h"

namespace {

using orderkit::TradeInstructionMethods;
using orderkit::TradeInstructionObject;
using orderkit::TradeReportMethods;
using quotecore::MarketDataObject;

PyTypeObject* ReportType = nullptr;
PyTypeObject* InstructionType = nullptr;
const TradeReportMethods* report_table = nullptr;
const TradeInstructionMethods* instruction_table = nullptr;

bool ready() {
  if (InstructionType) return true;
  // Both classes are kept for the life of the process.
  ReportType = pyrt::import_type(orderkit::kModule, "TradeReport", sizeof(MarketDataObject), &report_table).release();
  InstructionType = ReportType ? pyrt::import_type(orderkit::kModule, "TradeInstruction",
                                                   sizeof(TradeInstructionObject), &instruction_table)
                                     .release()
                               : nullptr;
  return InstructionType != nullptr;
}

TradeInstructionObject* instruction(PyObject* o) {
  if (!pyrt::check_arg_type(o, InstructionType, "instruction", false)) return nullptr;
  return reinterpret_cast<TradeInstructionObject*>(o);
}

// fill(instruction, report) / add_trade(...): the table slots with dispatch allowed.
PyObject* fill(PyObject*, PyObject* args) {
  PyObject *o, *report;
  if (!PyArg_ParseTuple(args, "OO", &o, &report) || !ready() || !instruction(o)) return nullptr;
  return instruction_table->fill(instruction(o), report, 0);
}

PyObject* add_trade(PyObject*, PyObject* args) {
  PyObject *o, *report;
  if (!PyArg_ParseTuple(args, "OO", &o, &report) || !ready() || !instruction(o)) return nullptr;
  return instruction_table->add_trade(instruction(o), report, 0);
}

PyObject* set_order_state(PyObject*, PyObject* args) {
  PyObject* o;
  int state;
  double ts = NAN;
  if (!PyArg_ParseTuple(args, "Oi|d", &o, &state, &ts) || !ready() || !instruction(o)) return nullptr;
  return instruction_table->set_order_state(instruction(o), state, ts, 0);
}

PyObject* canceled(PyObject*, PyObject* args) {
  PyObject* o;
  double ts = NAN;
  if (!PyArg_ParseTuple(args, "O|d", &o, &ts) || !ready() || !instruction(o)) return nullptr;
  return instruction_table->canceled(instruction(o), ts, 0);
}

PyObject* reset(PyObject*, PyObject* o) {
  if (!ready() || !instruction(o)) return nullptr;
  return instruction_table->reset(instruction(o), 0);
}

// reset_order_id(instruction[, value]): an omitted value is passed on as omitted (null).
PyObject* reset_order_id(PyObject*, PyObject* args) {
  PyObject* o;
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "O|O", &o, &value) || !ready() || !instruction(o)) return nullptr;
  return instruction_table->reset_order_id(instruction(o), value, 0);
}

PyObject* cancel_order(PyObject*, PyObject* args) {
  PyObject* o;
  double ts = NAN;
  if (!PyArg_ParseTuple(args, "O|d", &o, &ts) || !ready() || !instruction(o)) return nullptr;
  return instruction_table->cancel_order(instruction(o), ts, 0);
}

PyObject* to_trade(PyObject*, PyObject* o) {
  if (!ready() || !pyrt::check_arg_type(o, ReportType, "report", false)) return nullptr;
  return report_table->to_trade(reinterpret_cast<MarketDataObject*>(o), 0);
}

// reset_trade_id(report[, value]): an omitted value asks for a fresh identifier.
PyObject* reset_trade_id(PyObject*, PyObject* args) {
  PyObject* o;
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "O|O", &o, &value) || !ready() || !pyrt::check_arg_type(o, ReportType, "report", false))
    return nullptr;
  return report_table->reset_trade_id(reinterpret_cast<MarketDataObject*>(o), value, 0);
}

// view(obj): an object over obj's record through the table's c_from_header with owner 0, as a
// monitor would make one. The caller keeps obj alive.
PyObject* view(PyObject*, PyObject* o) {
  if (!ready() || !pyrt::check_arg_type(o, ReportType->tp_base, "obj", false)) return nullptr;
  auto* md = reinterpret_cast<MarketDataObject*>(o);
  return report_table->base.c_from_header(md->header, 0);
}

// record_address(obj): where the object's record lives (stays put when a constructor runs again).
PyObject* record_address(PyObject*, PyObject* o) {
  if (!ready() || !pyrt::check_arg_type(o, ReportType->tp_base, "obj", false)) return nullptr;
  return PyLong_FromVoidPtr(reinterpret_cast<MarketDataObject*>(o)->header);
}

PyMethodDef methods[] = {{"fill", fill, METH_VARARGS, nullptr},
                         {"add_trade", add_trade, METH_VARARGS, nullptr},
                         {"set_order_state", set_order_state, METH_VARARGS, nullptr},
                         {"canceled", canceled, METH_VARARGS, nullptr},
                         {"reset", reset, METH_O, nullptr},
                         {"reset_order_id", reset_order_id, METH_VARARGS, nullptr},
                         {"cancel_order", cancel_order, METH_VARARGS, nullptr},
                         {"to_trade", to_trade, METH_O, nullptr},
                         {"reset_trade_id", reset_trade_id, METH_VARARGS, nullptr},
                         {"view", view, METH_O, nullptr},
                         {"record_address", record_address, METH_O, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_orderkit_probe", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__orderkit_probe() { return PyModule_Create(&def); }
