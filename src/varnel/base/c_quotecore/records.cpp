// Creating records: from a type, ticker and time (c_init_buffer) and from a byte form.
#include <limits>

#include "quotecore_internal.h"

namespace quotecore {

allocator_protocol* default_template() { return MD_DEFAULT_ALLOCATOR ? *MD_DEFAULT_ALLOCATOR : nullptr; }

const char* intern_ticker(const char* s, size_t len, bool lock) {
  return md_intern_ticker(default_template(), C_POOL, C_INTRA_POOL, s, len, lock);
}

namespace {

const char* intern_for_template(const char* s) {
  allocator_protocol* tmpl = default_template();
  return intern_ticker(s, 0, tmpl && tmpl->with_lock);
}

md_variant* fail_intern(md_variant* record) {
  c_md_record_free(record);
  PyErr_SetString(PyExc_MemoryError, "Failed to intern ticker string");
  return nullptr;
}

}  // namespace

md_variant* c_init_buffer(md_data_type dtype, const char* ticker, double timestamp) {
  size_t size = c_md_get_size(dtype);
  if (!size) {
    // Refused before anything is allocated: there is no record of this type to make.
    PyErr_Format(PyExc_ValueError, "Unknown data type %d", static_cast<int>(dtype));
    return nullptr;
  }
  auto* record = static_cast<md_variant*>(c_ap_calloc(size, default_template()));
  if (!record) {
    PyErr_Format(PyExc_MemoryError, "Failed to allocate shared memory for %s", c_md_dtype_name(dtype));
    return nullptr;
  }
  record->dtype = dtype;
  const char* interned = ticker ? intern_for_template(ticker) : nullptr;
  if (!interned) return fail_intern(record);
  record->ticker = interned;
  record->timestamp = timestamp;
  // A failed conversion (a non-finite time, a date outside the calendar) leaves the block zero.
  if (unix_to_datetime) (void)unix_to_datetime(timestamp, &record->session);
  record->session.date.session_type = SESSION_TYPE_NORMINAL;
  return record;
}

md_variant* deserialize_checked(const char* bytes, size_t length) {
  md_wire_status status = MD_WIRE_OK;
  md_variant* record = c_md_deserialize_checked(bytes, length, default_template(), &status);
  if (!record) {
    // Nothing to read (null input, a type without a record) and a failed allocation are the one
    // MemoryError of the byte form; bytes that contradict themselves are a ValueError.
    if (status == MD_WIRE_NULL_INPUT || status == MD_WIRE_UNKNOWN_TYPE || status == MD_WIRE_NO_MEMORY)
      PyErr_SetString(PyExc_MemoryError, c_md_wire_status_text(MD_WIRE_NO_MEMORY));
    else
      PyErr_SetString(PyExc_ValueError, c_md_wire_status_text(status));
    return nullptr;
  }
  if (!record->ticker) {
    c_md_record_free(record);
    PyErr_SetString(PyExc_ValueError, "Deserialized market data has null ticker string");
    return nullptr;
  }
  const char* interned = intern_for_template(record->ticker);
  if (!interned) return fail_intern(record);
  record->ticker = interned;
  return record;
}

const md_variant* c_deserialize_buffer(const char* bytes) {
  // Native callers hand in a byte form they made; it carries no length of its own.
  return deserialize_checked(bytes, std::numeric_limits<size_t>::max());
}

}  // namespace quotecore
