// Byte-keyed open-addressing hash map with fixed-size values, insertion-order links and watcher
// callbacks. Plain native code (no interpreter headers).
//
// Every block the map owns (the record, its slot array, the key copies) is an allocator-protocol
// block: the slot array and key copies come from the allocator of the existing slot array, or of
// the map record when there is none yet.
//
// Usage in a nutshell:
//   bytemap* m = c_bytemap_new(tmpl, 8, 0);          // 8-byte values, unseeded XXH3
//   void* v = obj; c_bytemap_set(m, "a.b", 3, &v);    // insert or update (always 8 value bytes)
//   void* const* p = (void* const*)c_bytemap_get(m, "a.b", 3);
//   for (bytemap_entry* e = m->first; e; e = e->next) ...   // insertion order
//   c_bytemap_pop(m, "a.b", 3, &v);
//   c_bytemap_destroy(m);
//
// No locking: the caller serialises every call on one map. Watchers are told of changes while
// the change is in progress and must not change the map they watch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "allocator_protocol/allocator_protocol.h"

inline constexpr int BYTEMAP_OK = 0;
inline constexpr int BYTEMAP_ERR_NULL = -1;
inline constexpr int BYTEMAP_ERR_KEY = -2;
inline constexpr int BYTEMAP_ERR_VALUE = -3;
inline constexpr int BYTEMAP_ERR_NOT_FOUND = -4;
inline constexpr int BYTEMAP_ERR_FULL = -5;
inline constexpr int BYTEMAP_ERR_NO_MEMORY = -7;

inline constexpr int BYTEMAP_EVENT_UPDATE = 0;
inline constexpr int BYTEMAP_EVENT_INSERT = 1;
inline constexpr int BYTEMAP_EVENT_REMOVE = 2;
inline constexpr int BYTEMAP_EVENT_REHASH = 4;

inline constexpr uint64_t BYTEMAP_INITIAL_CAPACITY = 16;
inline constexpr uint64_t BYTEMAP_MAX_CAPACITY = 0x249249249249249ull;
// Growth doubles up to this capacity and jumps to the largest above it.
inline constexpr uint64_t BYTEMAP_DOUBLING_LIMIT = 0x124924924924924ull;
inline constexpr uint64_t BYTEMAP_ENTRY_HEADER = 56;
inline constexpr uint64_t BYTEMAP_VALUE_BYTES = 8;  // bytes every insert or update writes

// Called with (event, key, key length, value address, value length, 0, user_data).
typedef void (*bytemap_watcher_fn)(int event, const char* key, uint64_t key_len, void* value, uint64_t value_len,
                                   uint64_t reserved, void* user_data);

struct bytemap_watcher {
  bytemap_watcher_fn callback;  // may be null
  void* user_data;
  void* handle;  // opaque, not read here
  bytemap_watcher* next;
};
static_assert(sizeof(bytemap_watcher) == 32);
static_assert(offsetof(bytemap_watcher, callback) == 0);
static_assert(offsetof(bytemap_watcher, user_data) == 8);
static_assert(offsetof(bytemap_watcher, handle) == 16);
static_assert(offsetof(bytemap_watcher, next) == 24);

struct bytemap_entry {
  uint64_t hash;
  uint64_t key_len;
  char* key;           // NUL-terminated copy, an allocator block
  uint64_t value_len;  // 8 after an insert or update
  uint8_t occupied;
  uint8_t deleted;  // tombstone
  uint8_t reserved_[6];
  bytemap_entry* prev;  // insertion order
  bytemap_entry* next;
  unsigned char value[];  // value_capacity bytes (GNU flexible member: slots are entry_size apart)
};
static_assert(sizeof(bytemap_entry) == 56);
static_assert(offsetof(bytemap_entry, hash) == 0);
static_assert(offsetof(bytemap_entry, key_len) == 8);
static_assert(offsetof(bytemap_entry, key) == 16);
static_assert(offsetof(bytemap_entry, value_len) == 24);
static_assert(offsetof(bytemap_entry, occupied) == 32);
static_assert(offsetof(bytemap_entry, deleted) == 33);
static_assert(offsetof(bytemap_entry, prev) == 40);
static_assert(offsetof(bytemap_entry, next) == 48);
static_assert(offsetof(bytemap_entry, value) == 56);

struct bytemap {
  unsigned char* buf;    // capacity slots of entry_size bytes; null before the first insert
  bytemap_entry* first;  // oldest live entry
  bytemap_entry* last;   // newest live entry
  bytemap_watcher* watchers;
  uint64_t capacity;
  uint64_t size;  // live entries
  uint64_t used;  // live entries plus tombstones
  uint64_t seed;  // XXH3 seed; 0 = unseeded
  uint64_t value_capacity;
  uint64_t entry_size;  // 56 + value_capacity
  unsigned char* end;   // buf + capacity * entry_size
};
static_assert(sizeof(bytemap) == 88);
static_assert(offsetof(bytemap, buf) == 0);
static_assert(offsetof(bytemap, first) == 8);
static_assert(offsetof(bytemap, last) == 16);
static_assert(offsetof(bytemap, watchers) == 24);
static_assert(offsetof(bytemap, capacity) == 32);
static_assert(offsetof(bytemap, size) == 40);
static_assert(offsetof(bytemap, used) == 48);
static_assert(offsetof(bytemap, seed) == 56);
static_assert(offsetof(bytemap, value_capacity) == 64);
static_assert(offsetof(bytemap, entry_size) == 72);
static_assert(offsetof(bytemap, end) == 80);

extern "C" {

// XXH3-64 of the key bytes, seeded when seed is nonzero.
uint64_t c_bytemap_hash(const char* key, uint64_t key_len, uint64_t seed);

// A new empty map (no slots yet) as a block of the template's allocator; null on failure (errno
// EINVAL for a value_capacity below 8 or too large, ENOMEM otherwise).
bytemap* c_bytemap_new(const allocator_protocol* tmpl, uint64_t value_capacity, uint64_t seed);

// Frees the key copies, the slot array, the watcher nodes (C heap) and the record. Values are
// not looked at: release what they point to first. Null is ignored.
void c_bytemap_destroy(bytemap* map);

// Insert or update with the 8 bytes at `value`. key_len 0 means `key` is NUL-terminated.
// Results: 0, or -1 null/inconsistent map, -2 null or empty key, -3 null value or value area
// below 8 bytes, -5 full at the largest capacity, -7 allocation failure or size overflow.
int c_bytemap_set(bytemap* map, const char* key, uint64_t key_len, const void* value);

// The capacity an insert that finds the table too loaded (2 x used >= capacity) rehashes to.
// c_bytemap_set doubles it (up to the largest capacity), except that a table whose live entries
// fill at most a quarter of it is rehashed at the same capacity, dropping its tombstones.
uint64_t c_bytemap_growth_capacity(const bytemap* map);

// c_bytemap_set with another rule for the capacity a growth rehashes to (for comparing rules in
// benchmarks). `growth` returns at most the largest capacity and must make room: more than the
// current capacity, or the same when the live entries fill less than half of it; -1 otherwise.
typedef uint64_t (*bytemap_growth_fn)(const bytemap* map);
int c_bytemap_set_growing(bytemap* map, const char* key, uint64_t key_len, const void* value, bytemap_growth_fn growth);

// Address of the value of `key`, or null when absent (or on bad arguments).
void* c_bytemap_get(const bytemap* map, const char* key, uint64_t key_len);

// Removes `key`; when out is given, copies the stored value bytes into it (at most the 8 bytes an
// insert writes, so an 8-byte buffer always suffices). Results: 0, -1 null map or key, -2 empty
// key, -4 absent.
int c_bytemap_pop(bytemap* map, const char* key, uint64_t key_len, void* out);

// Rebuilds the table with `capacity` slots, keeping the insertion order and dropping tombstones.
// Results: 0, -1 for a null map, a capacity of 0, above the largest, or below the live size (the
// map is left unchanged), -7 allocation failure or size overflow (unchanged too).
int c_bytemap_rehash(bytemap* map, uint64_t capacity);

// Calls every watcher with a callback, in list order (the next node is read before each call).
// A null map does nothing.
void c_bytemap_notify(int event, bytemap* map, const char* key, uint64_t key_len, void* value, uint64_t value_len);

// Appends a watcher node (C heap); null on failure. Removing it again frees the node: 0, or -4
// when it is not on the map's list.
bytemap_watcher* c_bytemap_add_watcher(bytemap* map, bytemap_watcher_fn callback, void* user_data);
int c_bytemap_remove_watcher(bytemap* map, bytemap_watcher* watcher);

}  // extern "C"
