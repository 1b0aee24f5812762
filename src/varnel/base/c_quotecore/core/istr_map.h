// Interned strings: each text is stored once per table, and the stored copy lives as long as the
// table, so records refer to their ticker by pointer and two records of one ticker hold the same
// pointer. Nothing is ever removed.
//
// The table is an allocator block; its own block header is the template for every allocation it
// makes (slot arrays, copies). It takes no lock: callers that share a table across threads hold
// its `lock` around c_istr_intern.
#pragma once

#include <cstddef>
#include <cstdint>

#include "allocator_protocol/allocator_protocol.h"

struct istr_entry {
  const char* str;  // stored NUL-terminated copy; null marks an empty slot
  uint64_t len;     // bytes without the NUL
  uint64_t hash;
  istr_entry* next;  // next used slot in the chain
};
static_assert(sizeof(istr_entry) == 32);
static_assert(offsetof(istr_entry, str) == 0);
static_assert(offsetof(istr_entry, len) == 8);
static_assert(offsetof(istr_entry, hash) == 16);
static_assert(offsetof(istr_entry, next) == 24);

struct istr_map {
  ap_critical_section lock;
  istr_entry* slots;
  uint64_t capacity;  // a power of two
  uint64_t count;
  istr_entry* head;  // chain of used slots, most recent first
};
static_assert(sizeof(istr_map) == 72);
static_assert(offsetof(istr_map, lock) == 0);
static_assert(offsetof(istr_map, slots) == 40);
static_assert(offsetof(istr_map, capacity) == 48);
static_assert(offsetof(istr_map, count) == 56);
static_assert(offsetof(istr_map, head) == 64);

inline constexpr uint64_t ISTR_FNV_OFFSET = 0xcbf29ce484222325ull;
inline constexpr uint64_t ISTR_FNV_PRIME = 0x100000001b3ull;

extern "C" {

// FNV-1a 64 over `len` bytes.
uint64_t c_istr_hash(const char* s, size_t len);

// The stored copy of the first `len` bytes of `s` (len 0: `s` is NUL-terminated and measured),
// interning it first if needed. Null for a null map or string, a map of capacity 0, or when memory
// runs out.
const char* c_istr_intern(istr_map* map, const char* s, size_t len);

// A new table as an allocator block made with `tmpl`, with its lock initialised and `capacity`
// empty slots (rounded up to a power of two, at least 2). Null on failure.
istr_map* c_istr_map_new(uint64_t capacity, const allocator_protocol* tmpl);

}  // extern "C"
