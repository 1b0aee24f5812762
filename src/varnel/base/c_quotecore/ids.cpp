// Identifiers: Python values (None, integers up to 128 bits, text, bytes, UUIDs) to and from the
// tagged buffers stored in records.
#include <climits>

#include "quotecore_internal.h"

namespace quotecore {
namespace {

using pyrt::Ref;

// uuid.UUID and SafeUUID.unknown, looked up once: ids are read back for every fill and every
// report, so the decoder must not import and call the Python-level constructor each time.
struct UuidApi {
  PyObject* cls = nullptr;           // uuid.UUID
  PyObject* unknown = nullptr;       // uuid.SafeUUID.unknown
  PyObject* int_name = nullptr;      // "int"
  PyObject* is_safe_name = nullptr;  // "is_safe"
};

// Builds the cache on first success only: if any lookup fails it returns null with the Python
// error set and leaves `api` empty, so the next call retries. On success the four references are
// released into the static and kept for the life of the process.
const UuidApi* uuid_api() {
  static UuidApi api;
  if (api.cls) return &api;
  Ref uuid = Ref::steal(PyImport_ImportModule("uuid"));
  Ref cls = uuid ? Ref::steal(PyObject_GetAttrString(uuid.get(), "UUID")) : Ref();
  Ref safe = cls ? Ref::steal(PyObject_GetAttrString(uuid.get(), "SafeUUID")) : Ref();
  Ref unknown = safe ? Ref::steal(PyObject_GetAttrString(safe.get(), "unknown")) : Ref();
  Ref int_name = unknown ? Ref::steal(PyUnicode_InternFromString("int")) : Ref();
  Ref is_safe_name = int_name ? Ref::steal(PyUnicode_InternFromString("is_safe")) : Ref();
  if (!is_safe_name) return nullptr;
  // Checked because uuid_from_bytes_le casts `cls` to PyTypeObject* and calls tp_new with it.
  if (!PyType_Check(cls.get())) {
    PyErr_SetString(PyExc_TypeError, "uuid.UUID is not a class");
    return nullptr;
  }
  api = {cls.release(), unknown.release(), int_name.release(), is_safe_name.release()};
  return &api;
}

// Returns a new reference, or null with an error set.
PyObject* uuid_class() {
  const UuidApi* api = uuid_api();
  return api ? Py_NewRef(api->cls) : nullptr;
}

// uuid.UUID(bytes_le=le) without the Python-level constructor: the same object (int and is_safe
// set exactly as the constructor sets them), built from 16 stored bytes that are always valid.
PyObject* uuid_from_bytes_le(const uint8_t* le) {
  const UuidApi* api = uuid_api();
  if (!api) return nullptr;
  // bytes_le stores the first three fields little-endian; the integer is the big-endian reading
  // of the fields in their natural byte order.
  const uint8_t be[16] = {le[3], le[2], le[1],  le[0],  le[5],  le[4],  le[7],  le[6],
                          le[8], le[9], le[10], le[11], le[12], le[13], le[14], le[15]};
  // Example: le = 00 01 02 … 0f gives be = 03 02 01 00 05 04 07 06 08 … 0f, so high =
  // 0x0302010005040706 and low = 0x08090a0b0c0d0e0f.
  uint64_t high = 0, low = 0;
  for (int i = 0; i < 8; ++i) high = (high << 8) | be[i];
  for (int i = 8; i < 16; ++i) low = (low << 8) | be[i];
  Ref hi = Ref::steal(PyLong_FromUnsignedLongLong(high));
  Ref shift = hi ? Ref::steal(PyLong_FromLong(64)) : Ref();
  Ref shifted = shift ? Ref::steal(PyNumber_Lshift(hi.get(), shift.get())) : Ref();
  Ref lo = shifted ? Ref::steal(PyLong_FromUnsignedLongLong(low)) : Ref();
  Ref value = lo ? Ref::steal(PyNumber_Or(shifted.get(), lo.get())) : Ref();
  if (!value) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(api->cls);
  Ref empty = Ref::steal(PyTuple_New(0));
  // object.__new__ makes the instance without running UUID.__init__. PyObject_GenericSetAttr then
  // writes the two attributes directly, going around the class's own __setattr__.
  Ref obj = empty ? Ref::steal(PyBaseObject_Type.tp_new(type, empty.get(), nullptr)) : Ref();
  if (!obj || PyObject_GenericSetAttr(obj.get(), api->int_name, value.get()) < 0 ||
      PyObject_GenericSetAttr(obj.get(), api->is_safe_name, api->unknown) < 0)
    return nullptr;
  return obj.release();
}

// Low and high 64-bit halves of v modulo 2^128.
bool split_128(PyObject* v, uint64_t* low, uint64_t* high) {
  // Masking a Python int takes its two's-complement bits, so negative values also split. Example:
  // v = -1 gives lo = 2^64-1, v >> 64 = -1, hi = 2^64-1. That is, low = high = UINT64_MAX.
  Ref mask = Ref::steal(PyLong_FromUnsignedLongLong(UINT64_MAX));
  Ref sixty_four = Ref::steal(PyLong_FromLong(64));
  if (!mask || !sixty_four) return false;
  Ref lo = Ref::steal(PyNumber_And(v, mask.get()));
  Ref shifted = lo ? Ref::steal(PyNumber_Rshift(v, sixty_four.get())) : Ref();
  Ref hi = shifted ? Ref::steal(PyNumber_And(shifted.get(), mask.get())) : Ref();
  if (!hi) return false;
  *low = PyLong_AsUnsignedLongLong(lo.get());
  *high = PyLong_AsUnsignedLongLong(hi.get());
  // Both masked halves lie in [0, 2^64-1]. The check only passes on any error already raised
  // during the conversion.
  return !PyErr_Occurred();
}

// v within [lo, hi] (either bound may be null for none); -1 on error.
int in_range(PyObject* v, PyObject* lo, PyObject* hi) {
  // Stops at the first failed bound and returns its 0 or -1 unchanged.
  if (lo) {
    int r = PyObject_RichCompareBool(v, lo, Py_GE);
    if (r <= 0) return r;
  }
  if (hi) return PyObject_RichCompareBool(v, hi, Py_LE);
  return 1;
}

template <class Id>
void set_int(Id* id, PyObject* v) {
  int overflow = 0;
  // When v lies outside long long, this sets `overflow` to +1 or -1 and gives -1 as its result, so
  // the -1 plus PyErr_Occurred test separates a real failure from an overflow.
  long long small = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (small == -1 && !overflow && PyErr_Occurred()) return;
  if (!overflow && small >= 0) return md_id_store_u64(id, static_cast<uint64_t>(small));
  // LLONG_MIN fails this test and falls through to the signed 128-bit path below. So -2^63 is
  // stored as MID_INT128, not MID_INT64.
  if (!overflow && small > LLONG_MIN) return md_id_store_i64(id, static_cast<int64_t>(small));
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(v);
    // UINT64_MAX itself is excluded here and goes on to the 128-bit checks. Example: 2^63 is
    // stored as u64, but 2^64-1 is not.
    if (!PyErr_Occurred() && u < UINT64_MAX) return md_id_store_u64(id, u);
    // Drops the OverflowError raised for values of 2^64 and above before the 128-bit comparisons
    // run.
    PyErr_Clear();
    int too_large = PyObject_RichCompareBool(v, *UINT128_MAX, Py_GE);
    if (too_large < 0) return;
    if (too_large) {
      PyErr_Format(PyExc_ValueError, "Integer ID %S is too large to fit in the ID buffer.", v);
      return;
    }
    // The decimal bound is the uint128_t maximum. Values that pass both checks are split into
    // halves and stored as MID_UINT128.
    Ref limit = Ref::steal(PyLong_FromString("340282366920938463463374607431768211455", nullptr, 10));
    if (!limit) return;
    int fits = in_range(v, nullptr, limit.get());
    if (fits < 0) return;
    uint64_t low, high;
    if (!fits) {
      PyErr_Format(PyExc_OverflowError, "Integer ID %S out of range for uint128_t", v);
    } else if (split_128(v, &low, &high)) {
      md_id_store_128(id, MID_UINT128, low, high);
    }
    return;
  }
  // v <= -2^63
  int too_small = PyObject_RichCompareBool(v, *INT128_MIN, Py_LE);
  if (too_small < 0) return;
  if (too_small) {
    PyErr_Format(PyExc_ValueError, "Integer ID %S is too small to fit in the ID buffer.", v);
    return;
  }
  // The int128_t minimum. A value passing both checks keeps its two's-complement halves from
  // split_128.
  Ref limit = Ref::steal(PyLong_FromString("-170141183460469231731687303715884105728", nullptr, 10));
  if (!limit) return;
  int fits = in_range(v, limit.get(), nullptr);
  if (fits < 0) return;
  uint64_t low, high;
  if (!fits) {
    PyErr_Format(PyExc_OverflowError, "Integer ID %S out of range for int128_t", v);
  } else if (split_128(v, &low, &high)) {
    md_id_store_128(id, MID_INT128, low, high);
  }
}

template <class Id>
void set_id(Id* id, PyObject* value) {
  // Every path returns void, so callers learn of a failure only through PyErr_Occurred. Clearing
  // first means no earlier contents survive a new value.
  md_id_clear(id);
  if (value == Py_None) {
    id->kind = MID_NONE;
    return;
  }
  // bool is a subclass of int, so True and False are stored as the integers 1 and 0.
  if (PyLong_Check(value)) return set_int(id, value);
  if (PyUnicode_Check(value)) {
    id->kind = MID_STRING;
    Py_ssize_t len;
    // This fails, for example on lone surrogates, leaving the conversion's error set.
    const char* text = PyUnicode_AsUTF8AndSize(value, &len);
    if (!text) return;
    // md_id_store gives false when the data exceeds the buffer's capacity.
    if (!md_id_store(id, MID_STRING, text, static_cast<size_t>(len)))
      PyErr_Format(PyExc_ValueError, "String ID %S is too long to fit in the ID buffer.", value);
    return;
  }
  if (PyBytes_Check(value)) {
    id->kind = MID_BYTES;
    if (!md_id_store(id, MID_BYTES, PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value))))
      PyErr_Format(PyExc_ValueError, "Byte ID %R is too long to fit in the ID buffer.", value);
    return;
  }
  // Tested last, so None, int, str and bytes never pay for the isinstance call. Subclasses of
  // uuid.UUID are accepted too.
  Ref uuid = Ref::steal(uuid_class());
  if (!uuid) return;
  int is_uuid = PyObject_IsInstance(value, uuid.get());
  if (is_uuid < 0) return;
  if (is_uuid) {
    id->kind = MID_UUID;
    // Read through normal attribute lookup, so a subclass's own bytes_le property is used.
    Ref raw = Ref::steal(PyObject_GetAttrString(value, "bytes_le"));
    if (!raw) return;
    if (!PyBytes_Check(raw.get())) {
      if (raw.get() == Py_None)
        PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
      else
        pyrt::raise_expected("bytes", raw.get());
      return;
    }
    if (PyBytes_GET_SIZE(raw.get()) != static_cast<Py_ssize_t>(MID_WIDE_BYTES)) {
      PyErr_Format(PyExc_ValueError, "UUID ID %R does not give 16 bytes", value);
      return;
    }
    md_id_store(id, MID_UUID, PyBytes_AS_STRING(raw.get()), MID_WIDE_BYTES);
    return;
  }
  // Any other value has no stored form: refused rather than stored as an empty id.
  pyrt::raise_cannot_convert("", value, "an ID");
}

// For signed ids the high half is read as int64. Example: low = high = UINT64_MAX gives (-1 << 64)
// | (2^64-1) = -1, which inverts split_128.
PyObject* int_from_halves(uint64_t low, uint64_t high, bool is_signed) {
  Ref hi = Ref::steal(is_signed ? PyLong_FromLongLong(static_cast<int64_t>(high)) : PyLong_FromUnsignedLongLong(high));
  Ref lo = Ref::steal(PyLong_FromUnsignedLongLong(low));
  Ref sixty_four = Ref::steal(PyLong_FromLong(64));
  if (!hi || !lo || !sixty_four) return nullptr;
  Ref shifted = Ref::steal(PyNumber_Lshift(hi.get(), sixty_four.get()));
  return shifted ? PyNumber_Or(shifted.get(), lo.get()) : nullptr;
}

template <class Id>
PyObject* get_id(const Id* id) {
  switch (id->kind) {
    case MID_NONE:
      Py_RETURN_NONE;
    case MID_UINT128:
    case MID_INT128: {
      uint64_t low, high;
      // memcpy avoids unaligned loads. The low half sits in the first 8 bytes and the high half in
      // the next 8.
      std::memcpy(&low, id->data, 8);
      std::memcpy(&high, id->data + 8, 8);
      return int_from_halves(low, high, id->kind == MID_INT128);
    }
    case MID_UINT64:
      return PyLong_FromUnsignedLongLong(md_id_load_u64(id));
    case MID_INT64:
      // The same 8 bytes as MID_UINT64, reinterpreted as signed.
      return PyLong_FromLongLong(static_cast<int64_t>(md_id_load_u64(id)));
    case MID_STRING:
      // Strict decoding raises UnicodeDecodeError for stored bytes that are not valid UTF-8.
      return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(id->data), static_cast<Py_ssize_t>(md_id_text_len(id)),
                                  "strict");
    case MID_BYTES:
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(id->data),
                                       static_cast<Py_ssize_t>(md_id_bytes_len(id)));
    case MID_UUID:
      return uuid_from_bytes_le(reinterpret_cast<const uint8_t*>(id->data));
    default:
      // Reached for any kind byte outside the tags handled above.
      PyErr_Format(PyExc_ValueError, "Cannot decode the id buffer with type %d.", static_cast<int>(id->kind));
      return nullptr;
  }
}

}  // namespace

// One instantiation of the shared templates per id struct. Both structs use the same encoding
// rules.
void c_set_id(md_id* id, PyObject* value) { set_id(id, value); }
void c_set_long_id(long_md_id* id, PyObject* value) { set_id(id, value); }
PyObject* c_get_id(const md_id* id) { return get_id(id); }
PyObject* c_get_long_id(const long_md_id* id) { return get_id(id); }

}  // namespace quotecore
