// Test-only module: reaches c_quotecore the way another module does, through its named entry
// c_deserialize_buffer (bound by name and signature text) and the native tables of MarketData and
// FilterMode (called by position), so the Python tests can check what native callers see.
//   deserialize_buffer(data) -> (dtype, ticker address, byte form)   data: bytes, or None for null
//   get_size(market_data) -> int                                      the object's c_get_size slot
//   enable_flags(fm, flag) / disable_flag(fm, flag) -> bool           dispatching slots, dispatch on
//   freeze(fm) / unfreeze(fm) -> None
#include <Python.h>

#include "base/c_quotecore/quotecore.h"
#include "pyrt/pyrt.h"

namespace {

using quotecore::FilterModeMethods;
using quotecore::FilterModeObject;
using quotecore::MarketDataMethods;
using quotecore::MarketDataObject;

const md_variant* (*deserialize_buffer_entry)(const char*) = nullptr;
PyTypeObject* MarketDataType = nullptr;
PyTypeObject* FilterModeType = nullptr;
const MarketDataMethods* market_data_table = nullptr;
const FilterModeMethods* filter_mode_table = nullptr;

// Binds the entry and imports both classes once; they are kept for the life of the process.
bool ready() {
  if (FilterModeType) return true;
  if (pyrt::bind_function(quotecore::kModule, "c_deserialize_buffer", &deserialize_buffer_entry,
                          quotecore::kDeserializeBufferSig) < 0)
    return false;
  MarketDataType =
      pyrt::import_type(quotecore::kModule, "MarketData", sizeof(MarketDataObject), &market_data_table).release();
  if (!MarketDataType) return false;
  FilterModeType =
      pyrt::import_type(quotecore::kModule, "FilterMode", sizeof(FilterModeObject), &filter_mode_table).release();
  return FilterModeType != nullptr;
}

// The record's type, the address of its ticker and its byte form; the record is freed here.
PyObject* deserialize_buffer(PyObject*, PyObject* data) {
  if (!ready() || !pyrt::check_arg_type(data, &PyBytes_Type, "data", true, true)) return nullptr;
  const md_variant* record = deserialize_buffer_entry(data == Py_None ? nullptr : PyBytes_AS_STRING(data));
  if (!record) return nullptr;
  auto* owned = const_cast<md_variant*>(record);
  pyrt::Ref form =
      pyrt::Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(c_md_serialized_size(record))));
  if (form) c_md_serialize(record, PyBytes_AS_STRING(form.get()));
  const int32_t dtype = record->dtype;
  void* ticker = const_cast<char*>(record->ticker);
  c_md_record_free(owned);
  if (!form) return nullptr;
  return Py_BuildValue("(iNO)", dtype, PyLong_FromVoidPtr(ticker), form.get());
}

PyObject* get_size(PyObject*, PyObject* o) {
  if (!ready() || !pyrt::check_arg_type(o, MarketDataType, "market_data", false)) return nullptr;
  const auto* table = pyrt::method_table_of<MarketDataMethods>(o);
  if (!table) return nullptr;
  size_t size = table->c_get_size(reinterpret_cast<MarketDataObject*>(o));
  if (size == 0 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSize_t(size);
}

FilterModeObject* filter_mode(PyObject* o) {
  if (!ready() || !pyrt::check_arg_type(o, FilterModeType, "fm", false)) return nullptr;
  return reinterpret_cast<FilterModeObject*>(o);
}

PyObject* bool_or_error(int r) { return r < 0 ? nullptr : PyBool_FromLong(r); }

PyObject* none_or_error() {
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* enable_flags(PyObject*, PyObject* args) {
  PyObject* o;
  int flag;
  if (!PyArg_ParseTuple(args, "Oi", &o, &flag) || !filter_mode(o)) return nullptr;
  return bool_or_error(filter_mode_table->enable_flags(filter_mode(o), flag, 0));
}

PyObject* disable_flag(PyObject*, PyObject* args) {
  PyObject* o;
  int flag;
  if (!PyArg_ParseTuple(args, "Oi", &o, &flag) || !filter_mode(o)) return nullptr;
  return bool_or_error(filter_mode_table->disable_flag(filter_mode(o), flag, 0));
}

PyObject* freeze(PyObject*, PyObject* o) {
  if (!filter_mode(o)) return nullptr;
  filter_mode_table->freeze(filter_mode(o), 0);
  return none_or_error();
}

PyObject* unfreeze(PyObject*, PyObject* o) {
  if (!filter_mode(o)) return nullptr;
  filter_mode_table->unfreeze(filter_mode(o), 0);
  return none_or_error();
}

PyMethodDef methods[] = {{"deserialize_buffer", deserialize_buffer, METH_O, nullptr},
                         {"get_size", get_size, METH_O, nullptr},
                         {"enable_flags", enable_flags, METH_VARARGS, nullptr},
                         {"disable_flag", disable_flag, METH_VARARGS, nullptr},
                         {"freeze", freeze, METH_O, nullptr},
                         {"unfreeze", unfreeze, METH_O, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_quotecore_probe", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__quotecore_probe() { return PyModule_Create(&def); }
