// varnel.base.c_quotecore.c_sidechan: internal data messages, records of type 1 that carry a
// ticker, a time and one unsigned 32-bit code beside the price records. The module registers its
// record constructor with the market-data base as the last step of its import.
#include "record_module.h"

namespace sidechan {
namespace {

using pyrt::Ref;
using records::as_md;

records::RegistryAddresses registry;

PyTypeObject InternalDataType;

// The code parameter: an int (or an object converting through __int__), refused as a float.
bool to_code(PyObject* value, uint32_t* out) {
  if (!PyLong_Check(value) && !PyIndex_Check(value)) {
    PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
    if (PyFloat_Check(value) || !nb || !nb->nb_int) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      return false;
    }
    Ref as_int = Ref::steal(nb->nb_int(value));
    if (!as_int) return false;
    if (!PyLong_Check(as_int.get())) {
      PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(as_int.get())->tp_name);
      return false;
    }
    return pyrt::to_int(as_int.get(), out, "uint32_t");
  }
  return pyrt::to_int(value, out, "uint32_t");
}

int internal_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"ticker", "timestamp", "code", nullptr};
  PyObject* v[3];
  PyObject* extra = nullptr;
  static records::KeywordParser parser(names, names);
  if (parser.parse(args, kwargs, v, &extra) < 0) return -1;
  Ref extras = Ref::steal(extra);
  const char* ticker = records::ticker_text(v[0]);
  double timestamp;
  uint32_t code;
  if (!ticker || !pyrt::to_double(v[1], &timestamp) || !to_code(v[2], &code)) return -1;
  records::RecordGuard fresh{records::init_buffer(DTYPE_INTERNAL, ticker, timestamp)};
  if (!fresh.record) return -1;
  auto* data = reinterpret_cast<md_internal_data*>(fresh.record);
  data->code = code;
  data->padding = 0;
  if (records::install_record(self, fresh.release()) < 0) return -1;
  return records::store_extras(self, extras.get());
}

PyObject* get_code(PyObject* self, void*) {
  auto* r = records::require<md_internal_data>(self);
  return r ? PyLong_FromUnsignedLong(r->code) : nullptr;
}

PyObject* internal_repr(PyObject* self) {
  if (!as_md(self)->header) return records::uninitialized_repr(self);
  auto* r = records::require<md_internal_data>(self);
  if (!r) return nullptr;
  return records::TextBuilder()
      .str("<")
      .class_name(self)
      .str(">([")
      .strftime(self, "market_time", "%Y-%m-%d %H:%M:%S")
      .str("] ")
      .attr(self, "ticker")
      .obj(PyUnicode_FromFormat(", code=%lu)", static_cast<unsigned long>(r->code)))
      .finish();
}

PyGetSetDef internal_getset[] = {{"code", get_code, nullptr, "the message code", nullptr},
                                 RECORDS_DICT_GETSET,
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* internal_from_header(md_variant* record, int owner) {
  return records::object_from_header(&InternalDataType, record, owner);
}

int exec_module(PyObject* m) {
  if (records::import_market_data() < 0) return -1;
  InternalDataType = pyrt::static_type("varnel.base.c_quotecore.c_sidechan.InternalData",
                                       sizeof(quotecore::MarketDataObject),
                                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  InternalDataType.tp_base = records::MarketDataType;
  InternalDataType.tp_init = internal_init;
  InternalDataType.tp_repr = internal_repr;
  InternalDataType.tp_getset = internal_getset;
  InternalDataType.tp_doc = "InternalData(str ticker, *, double timestamp, uint32_t code, **kwargs)";
  if (pyrt::add_type(m, &InternalDataType, "InternalData") < 0 ||
      pyrt::set_method_table(&InternalDataType, records::md_table) < 0)
    return -1;
  if (records::import_common_classes() < 0 || records::bind_common_entries(registry) < 0) return -1;
  return records::register_constructor("internal_from_header", internal_from_header);
}

}  // namespace
}  // namespace sidechan

PYRT_DEFINE_MODULE(c_sidechan, "Internal data messages over the market-data base.", nullptr, sidechan::exec_module);
