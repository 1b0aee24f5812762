// Tagged identifier buffers stored inline in records: a kind, a fixed data area and a terminating
// zero byte. One value has one stored form (unused data bytes are zero), so records compare ids by
// kind and data bytes.
//
// Data areas come from records that may have been read from outside bytes: texts are measured
// within the area (strnlen), never past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

enum md_id_kind : int32_t {
  MID_NONE = 0,
  MID_UINT128 = 1,
  MID_INT128 = 2,
  MID_UINT64 = 3,
  MID_INT64 = 4,
  MID_STRING = 5,
  MID_BYTES = 6,
  MID_UUID = 7,
};

inline constexpr size_t ID_SIZE = 16;
inline constexpr size_t LONG_ID_SIZE = 128;

struct md_id {
  int32_t kind;
  uint8_t data[ID_SIZE];
  uint8_t terminator;  // always 0
};
static_assert(sizeof(md_id) == 24);
static_assert(offsetof(md_id, kind) == 0);
static_assert(offsetof(md_id, data) == 4);
static_assert(offsetof(md_id, terminator) == 20);

struct long_md_id {
  int32_t kind;
  uint8_t data[LONG_ID_SIZE];
  uint8_t terminator;  // always 0
};
static_assert(sizeof(long_md_id) == 136);
static_assert(offsetof(long_md_id, kind) == 0);
static_assert(offsetof(long_md_id, data) == 4);
static_assert(offsetof(long_md_id, terminator) == 132);

// Integers and UUIDs use the first 16 data bytes in both families.
inline constexpr size_t MID_WIDE_BYTES = 16;

template <class Id>
inline constexpr size_t md_id_capacity = sizeof(Id::data);

// Zeroes the data area and the terminator; the kind is left as it is.
template <class Id>
inline void md_id_clear(Id* id) {
  std::memset(id->data, 0, sizeof id->data);
  id->terminator = 0;
}

// Stores `len` raw bytes under `kind` (text, bytes or a 16-byte integer/UUID image). The data
// area is zeroed first, and the kind is set even when the bytes do not fit (the caller reports
// that). Returns false when len exceeds the data area.
template <class Id>
inline bool md_id_store(Id* id, int32_t kind, const void* bytes, size_t len) {
  md_id_clear(id);
  id->kind = kind;
  if (len > sizeof id->data) return false;
  if (len) std::memcpy(id->data, bytes, len);
  return true;
}

template <class Id>
inline void md_id_store_u64(Id* id, uint64_t v) {
  md_id_store(id, MID_UINT64, &v, sizeof v);
}

template <class Id>
inline void md_id_store_i64(Id* id, int64_t v) {
  md_id_store(id, MID_INT64, &v, sizeof v);
}

// A 128-bit value as its low and high 64-bit halves (two's complement for MID_INT128).
template <class Id>
inline void md_id_store_128(Id* id, int32_t kind, uint64_t low, uint64_t high) {
  uint8_t image[MID_WIDE_BYTES];
  std::memcpy(image, &low, 8);
  std::memcpy(image + 8, &high, 8);
  md_id_store(id, kind, image, sizeof image);
}

// A version-4 UUID made of 16 random bytes, stored as a uuid.UUID is stored (kind MID_UUID, the
// bytes_le order). As uuid.uuid4() does, the version nibble becomes 4 and the top two bits of the
// clock-sequence byte the RFC 4122 variant 10: in bytes_le order the byte holding the version is 7
// (time_hi_version is stored little-endian) and the clock-sequence byte is 8. The other 122 bits
// are the random ones, in place.
template <class Id>
inline void md_id_store_uuid4(Id* id, const uint8_t random[MID_WIDE_BYTES]) {
  uint8_t le[MID_WIDE_BYTES];
  std::memcpy(le, random, sizeof le);
  le[7] = static_cast<uint8_t>((le[7] & 0x0F) | 0x40);
  le[8] = static_cast<uint8_t>((le[8] & 0x3F) | 0x80);
  md_id_store(id, MID_UUID, le, sizeof le);
}

template <class Id>
inline uint64_t md_id_load_u64(const Id* id) {
  uint64_t v;
  std::memcpy(&v, id->data, sizeof v);
  return v;
}

// Length of the text in the data area, up to its first zero byte or the end of the area.
template <class Id>
inline size_t md_id_text_len(const Id* id) {
  return strnlen(reinterpret_cast<const char*>(id->data), sizeof id->data);
}

// Length of the data area without its trailing zero bytes.
template <class Id>
inline size_t md_id_bytes_len(const Id* id) {
  size_t n = sizeof id->data;
  while (n > 0 && id->data[n - 1] == 0) --n;
  return n;
}

template <class Id>
inline bool md_id_equal(const Id* a, const Id* b) {
  return a->kind == b->kind && std::memcmp(a->data, b->data, sizeof a->data) == 0;
}
