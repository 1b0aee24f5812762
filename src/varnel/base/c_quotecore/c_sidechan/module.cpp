// varnel.base.c_quotecore.c_sidechan: internal data messages, records of type 1 that carry a
// ticker, a time and one unsigned 32-bit code beside the price records. The module registers its
// record constructor with the market-data base as the last step of its import.
#include <cstring>
#include <iterator>
#include <vector>

#include "record_kit.h"

namespace sidechan {
namespace {

using pyrt::Ref;
using record_kit::as_md;

// Filled by record_kit::bind_common_entries during exec_module, after the common classes are
// imported.
record_kit::RegistryAddresses registry;

// The whole object is assigned in exec_module before its slots are set. kInternalClass points at
// it, so the templates below reach the type through the class description.
PyTypeObject InternalDataType;

// The code parameter: an int (or an object converting through __int__), refused as a float.
bool to_code(PyObject* value, uint32_t* out) {
  // Ints and objects with __index__ go straight to the range-checked conversion. Anything else
  // must offer nb_int.
  if (!PyLong_Check(value) && !PyIndex_Check(value)) {
    PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
    // A float has nb_int but is refused here, so 3.7 does not become code 3.
    if (PyFloat_Check(value) || !nb || !nb->nb_int) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      return false;
    }
    // The __int__ result is owned here and released on every return path.
    Ref as_int = Ref::steal(nb->nb_int(value));
    if (!as_int) return false;
    // PyLong_Check also accepts int subclasses, so only a non-int result is an error.
    if (!PyLong_Check(as_int.get())) {
      PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(as_int.get())->tp_name);
      return false;
    }
    return pyrt::to_int(as_int.get(), out, "uint32_t");
  }
  return pyrt::to_int(value, out, "uint32_t");
}

// The code goes through a local and memcpy, so the field's address in the record need not be
// aligned for uint32_t.
bool convert_code(PyObject* value, void* at) {
  uint32_t code;
  if (!to_code(value, &code)) return false;
  std::memcpy(at, &code, sizeof code);
  return true;
}

PyObject* read_code(const void* at) {
  uint32_t code;
  std::memcpy(&code, at, sizeof code);
  // unsigned long is at least 32 bits, so every code is returned exactly.
  return PyLong_FromUnsignedLong(code);
}

// The one required custom field. record_kit calls convert_code with the argument and the field
// address, and calls read_code for the property.
const record_kit::Field kFields[] = {{.name = "code",
                                      .doc = "the message code",
                                      .kind = record_kit::Kind::Custom,
                                      .offset = offsetof(md_internal_data, code),
                                      .required = true,
                                      .convert = convert_code,
                                      .read = read_code}};
// Binds the record type DTYPE_INTERNAL and the field table to InternalDataType. init, construct
// and repr are instantiated from this one description.
const record_kit::RecordClass kInternalClass{.func = "__init__",
                                             .dtype = DTYPE_INTERNAL,
                                             .fields = kFields,
                                             .n_fields = std::size(kFields),
                                             .type = &InternalDataType};

// The text has the form <class>([market_time] ticker, code=N), with the time formatted as
// year-month-day hours:minutes:seconds.
PyObject* internal_text(PyObject* self, md_internal_data* r) {
  return record_kit::TextBuilder()
      .str("<")
      .class_name(self)
      .str(">([")
      .strftime(self, "market_time", "%Y-%m-%d %H:%M:%S")
      .str("] ")
      .attr(self, "ticker")
      .obj(PyUnicode_FromFormat(", code=%lu)", static_cast<unsigned long>(r->code)))
      .finish();
}

int exec_module(PyObject* m) {
  if (record_kit::import_market_data() < 0) return -1;
  // The instance size is the market-data base's object size. The code lives in the record that
  // object holds, not in extra object fields.
  InternalDataType = pyrt::static_type("varnel.base.c_quotecore.c_sidechan.InternalData",
                                       sizeof(quotecore::MarketDataObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE);
  // tp_init and tp_vectorcall share kInternalClass, so a direct call and a subclass's __init__
  // accept the same keywords.
  InternalDataType.tp_init = record_kit::init<&kInternalClass>;
  InternalDataType.tp_vectorcall = record_kit::construct<&kInternalClass>;
  InternalDataType.tp_repr = record_kit::repr<md_internal_data, internal_text>;
  InternalDataType.tp_doc = "InternalData(str ticker, *, double timestamp, uint32_t code, **kwargs)";
  // This runs after every slot is set, with MarketData as the base class and a copy of its method
  // table.
  if (record_kit::ready_record_class(m, &InternalDataType, record_kit::MarketDataType, "InternalData",
                                     record_kit::md_table, &kInternalClass) < 0)
    return -1;
  if (record_kit::import_common_classes() < 0 || record_kit::bind_common_entries(registry) < 0) return -1;
  // Registered under the name internal_from_header, for building InternalData objects from a
  // record header.
  return record_kit::register_constructors({{"internal_from_header", record_kit::from_header<&InternalDataType>}});
}

}  // namespace
}  // namespace sidechan

PYRT_DEFINE_MODULE(c_sidechan, "Internal data messages over the market-data base.", nullptr, sidechan::exec_module);
