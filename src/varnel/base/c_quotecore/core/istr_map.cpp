/*
 * Interns byte strings in an open-addressing hash table with linear probing, whose capacity is
 * always a power of two. c_istr_intern hashes the text with c_istr_hash, probes for either the
 * stored copy or the first empty slot, and stores a fresh copy there. When the table is half full
 * it calls grow, which doubles the slot array and re-probes again. Used slots are also linked
 * through `next` from `head`. grow rebuilds the table by walking this chain instead of scanning
 * every slot. Each copy is a separate allocation, so growing moves only the entries, and pointers
 * already returned stay valid.
 */
#include "base/c_quotecore/core/istr_map.h"

#include <cstring>

namespace {

// The cheap hash test comes first. Then the length test, so memcmp never reads past the shorter
// text.
bool same(const istr_entry& e, const char* s, size_t len, uint64_t hash) {
  return e.hash == hash && e.len == len && std::memcmp(e.str, s, len) == 0;
}

// First empty slot at or after `hash`, or the slot holding the text (*found set), scanning at most
// one full turn. Null when the table has no empty slot and no match (only a corrupt table).
istr_entry* probe(istr_map* map, const char* s, size_t len, uint64_t hash, bool* found) {
  // Masking works only because capacity is a power of two. For example, capacity 8 and hash 13
  // start at slot 5, then go on to 6, 7, 0 and so on.
  uint64_t mask = map->capacity - 1;
  uint64_t i = hash & mask;
  for (uint64_t step = 0; step < map->capacity; ++step, i = (i + 1) & mask) {
    istr_entry& e = map->slots[i];
    if (!e.str) {
      *found = false;
      return &e;
    }
    if (same(e, s, len, hash)) {
      *found = true;
      return &e;
    }
  }
  *found = false;
  return nullptr;
}

// A full rebuild needs no text comparison: every chained text is distinct, and a table twice the
// size always has an empty slot for each one.
bool grow(istr_map* map, const allocator_protocol* tmpl) {
  // This stops the doubling from wrapping to zero.
  if (map->capacity >= (UINT64_C(1) << 63) - 1) return false;
  uint64_t capacity = map->capacity * 2;
  if (capacity > UINT64_MAX / sizeof(istr_entry)) return false;
  auto* slots = static_cast<istr_entry*>(c_ap_calloc(capacity * sizeof(istr_entry), tmpl));
  if (!slots) return false;
  uint64_t mask = capacity - 1;
  istr_entry* head = nullptr;
  // The old chain is the only record of which old slots are used. `next` is rewritten because it
  // pointed into the old array.
  for (istr_entry* e = map->head; e; e = e->next) {
    uint64_t i = e->hash & mask;
    while (slots[i].str) i = (i + 1) & mask;
    slots[i] = *e;
    slots[i].next = head;
    head = &slots[i];
  }
  // Only the slot array is freed; the text copies it pointed to move into the new entries
  // unchanged.
  c_ap_free(map->slots);
  map->slots = slots;
  map->capacity = capacity;
  map->head = head;
  return true;
}

}  // namespace

extern "C" {

uint64_t c_istr_hash(const char* s, size_t len) {
  uint64_t h = ISTR_FNV_OFFSET;
  for (size_t i = 0; i < len; ++i) {
    // The byte is taken as unsigned, so a char above 127 hashes the same on every platform.
    h ^= static_cast<uint8_t>(s[i]);
    h *= ISTR_FNV_PRIME;
  }
  return h;
}

const char* c_istr_intern(istr_map* map, const char* s, size_t len) {
  if (!map || !s || map->capacity == 0 || !map->slots) return nullptr;
  if (len == 0) len = std::strlen(s);
  // The copy below needs len + 1 bytes, which would wrap to zero for SIZE_MAX.
  if (len == SIZE_MAX) return nullptr;
  uint64_t hash = c_istr_hash(s, len);
  const allocator_protocol* tmpl = c_ap_protocol_from_ptr(map);
  // The loop runs at most once more after each successful grow. A slot pointer from before a grow
  // points into the freed array, so the table is probed again.
  for (;;) {
    bool found = false;
    istr_entry* slot = probe(map, s, len, hash, &found);
    if (found) return slot->str;
    // The load limit is half the capacity. With capacity 2 and one text stored, 1 < 1 fails, so
    // the table grows to 4, and then 1 < 2 lets the insert go on.
    if (slot && map->count < map->capacity / 2) {
      // calloc zeroes the extra byte, so the copy ends in a NUL.
      auto* copy = static_cast<char*>(c_ap_calloc(len + 1, tmpl));
      if (!copy) return nullptr;
      std::memcpy(copy, s, len);
      slot->str = copy;
      slot->len = len;
      slot->hash = hash;
      slot->next = map->head;
      map->head = slot;
      map->count += 1;
      return copy;
    }
    if (!grow(map, tmpl)) return nullptr;
  }
}

istr_map* c_istr_map_new(uint64_t capacity, const allocator_protocol* tmpl) {
  // The requested size is rounded up to a power of two, with a minimum of 2. A request of 5 gives
  // 8, and a request of 0 gives 2.
  uint64_t cap = 2;
  while (cap < capacity) {
    if (cap > UINT64_MAX / 2 / sizeof(istr_entry)) return nullptr;
    cap *= 2;
  }
  auto* map = static_cast<istr_map*>(c_ap_calloc(sizeof(istr_map), tmpl));
  if (!map) return nullptr;
  auto* slots = static_cast<istr_entry*>(c_ap_calloc(cap * sizeof(istr_entry), tmpl));
  // A lock that fails to initialise gives up the whole table, so a table is never returned without
  // a usable lock.
  if (!slots || ap_lock_init(&map->lock) != 0) {
    c_ap_free(slots);
    c_ap_free(map);
    return nullptr;
  }
  map->slots = slots;
  map->capacity = cap;
  return map;
}

}  // extern "C"
