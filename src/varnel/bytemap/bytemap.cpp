// Byte-keyed map: open addressing with linear probing, tombstones, insertion-order links.
#include "bytemap/bytemap.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include <xxhash.h>

namespace {

// A map whose slot size does not follow from its value area is not one of ours.
bool consistent(const bytemap* map) {
  // Every public call that walks slots checks this first, because slot_at strides by entry_size.
  // The first test keeps 56 plus value_capacity from wrapping, so the equality is exact:
  // value_capacity 8 needs entry_size 64.
  return map->value_capacity <= UINT64_MAX - BYTEMAP_ENTRY_HEADER &&
         map->entry_size == BYTEMAP_ENTRY_HEADER + map->value_capacity;
}

// Slots sit entry_size bytes apart rather than sizeof(bytemap_entry), so the value area belongs to
// each slot. With entry_size 64, index 3 starts 192 bytes into buf. Callers keep index below
// capacity.
inline bytemap_entry* slot_at(const bytemap* map, uint64_t index) {
  return reinterpret_cast<bytemap_entry*>(map->buf + index * map->entry_size);
}

// A key_len of 0 switches to strlen, so an empty key cannot be passed by length. strlen of ""
// gives 0 again, which the callers reject.
inline uint64_t effective_length(const char* key, uint64_t key_len) { return key_len ? key_len : std::strlen(key); }

// Template for the map's next blocks: the slot array's allocator, or the record's before it has one.
inline const allocator_protocol* block_template(const bytemap* map) {
  return c_ap_protocol_from_ptr(map->buf ? static_cast<void*>(map->buf) : const_cast<bytemap*>(map));
}

inline bool same_key(const bytemap_entry* e, uint64_t hash, const char* key, uint64_t len) {
  return e->hash == hash && e->key_len == len && std::memcmp(e->key, key, len) == 0;
}

// The live entry of a key, or null.
bytemap_entry* find(const bytemap* map, const char* key, uint64_t len, uint64_t hash) {
  if (map->capacity == 0 || !map->buf) return nullptr;
  uint64_t index = hash % map->capacity;
  for (uint64_t probed = 0; probed < map->capacity; ++probed) {
    bytemap_entry* e = slot_at(map, index);
    // A never-used slot ends the probe, since an insert would have stopped there. A tombstone does
    // not end it, because the key may have been placed beyond it before the deletion.
    if (e->occupied) {
      if (same_key(e, hash, key, len)) return e;
    } else if (!e->deleted) {
      return nullptr;
    }
    if (++index == map->capacity) index = 0;
  }
  return nullptr;
}

uint64_t next_capacity(uint64_t capacity) {
  if (capacity == 0) return BYTEMAP_INITIAL_CAPACITY;
  // Below the limit each growth doubles, e.g. 16 to 32. With these constants twice the limit stays
  // below the largest capacity, so doubling never passes it.
  return capacity <= BYTEMAP_DOUBLING_LIMIT ? capacity * 2 : BYTEMAP_MAX_CAPACITY;
}

}  // namespace

extern "C" {

uint64_t c_bytemap_hash(const char* key, uint64_t key_len, uint64_t seed) {
  // The seed is fixed when the map is made. Lookups compare a freshly computed hash with the
  // stored one, and rehash reuses the stored hash, so a key must hash alike for the map's whole
  // life.
  return seed ? XXH3_64bits_withSeed(key, key_len, seed) : XXH3_64bits(key, key_len);
}

bytemap* c_bytemap_new(const allocator_protocol* tmpl, uint64_t value_capacity, uint64_t seed) {
  if (value_capacity < BYTEMAP_VALUE_BYTES || value_capacity > UINT64_MAX - BYTEMAP_ENTRY_HEADER) {
    errno = EINVAL;
    return nullptr;
  }
  auto* map = static_cast<bytemap*>(c_ap_calloc(sizeof(bytemap), tmpl));
  if (!map) return nullptr;
  map->seed = seed;
  map->value_capacity = value_capacity;
  map->entry_size = BYTEMAP_ENTRY_HEADER + value_capacity;
  return map;
}

void c_bytemap_destroy(bytemap* map) {
  if (!map) return;
  // Only live entries are on the insertion list. A tombstone's key was freed by pop before its
  // slot was zeroed, so each key copy is freed once.
  for (bytemap_entry* e = map->first; e;) {
    bytemap_entry* next = e->next;
    c_ap_free(e->key);
    e = next;
  }
  c_ap_free(map->buf);
  for (bytemap_watcher* w = map->watchers; w;) {
    bytemap_watcher* next = w->next;
    // Watcher nodes come from std::calloc in c_bytemap_add_watcher, so they go back with std::free
    // rather than the allocator.
    std::free(w);
    w = next;
  }
  c_ap_free(map);
}

void c_bytemap_notify(int event, bytemap* map, const char* key, uint64_t key_len, void* value, uint64_t value_len) {
  if (!map) return;
  for (bytemap_watcher* w = map->watchers; w;) {
    bytemap_watcher* next = w->next;
    if (w->callback) w->callback(event, key, key_len, value, value_len, 0, w->user_data);
    w = next;
  }
}

int c_bytemap_rehash(bytemap* map, uint64_t capacity) {
  // Each refusal returns before anything is allocated or changed. A capacity below the live count
  // could not hold every entry.
  if (!map || capacity == 0 || capacity > BYTEMAP_MAX_CAPACITY || !consistent(map) || capacity < map->size)
    return BYTEMAP_ERR_NULL;
  if (capacity > UINT64_MAX / map->entry_size) return BYTEMAP_ERR_NO_MEMORY;
  const uint64_t bytes = capacity * map->entry_size;
  auto* buf = static_cast<unsigned char*>(c_ap_calloc(bytes, block_template(map)));
  if (!buf) return BYTEMAP_ERR_NO_MEMORY;

  bytemap_entry* first = nullptr;
  bytemap_entry* last = nullptr;
  // Walking the insertion list instead of the old slots carries only live entries, so tombstones
  // vanish. The stored hash is reused rather than hashing the key again.
  for (bytemap_entry* e = map->first; e; e = e->next) {
    uint64_t index = e->hash % capacity;
    bytemap_entry* dst;
    // This probe always ends: before the k-th entry is placed only k-1 slots are taken, and k is
    // at most size, which the check above keeps at or below capacity.
    for (;;) {
      dst = reinterpret_cast<bytemap_entry*>(buf + index * map->entry_size);
      if (!dst->occupied) break;
      if (++index == capacity) index = 0;
    }
    // The whole slot moves, value area and key pointer included. The key copy now belongs to the
    // new slot and is not copied again.
    std::memcpy(static_cast<void*>(dst), e, map->entry_size);
    dst->prev = last;
    dst->next = nullptr;
    if (last)
      last->next = dst;
    else
      first = dst;
    last = dst;
  }
  c_ap_free(map->buf);
  map->buf = buf;
  map->capacity = capacity;
  map->end = buf + bytes;
  map->first = first;
  map->last = last;
  map->used = map->size;
  // Entries now live at new addresses, so value pointers taken from c_bytemap_get before this
  // point no longer point into the table.
  c_bytemap_notify(BYTEMAP_EVENT_REHASH, map, nullptr, 0, nullptr, 0);
  return BYTEMAP_OK;
}

// When tombstones make most of the load (the live entries fill at most a quarter), dropping them
// at the same capacity makes room: doubling instead would let churn through ever new keys double
// the table again and again while it holds only a few live entries. The capacity never shrinks.
uint64_t c_bytemap_growth_capacity(const bytemap* map) {
  // At capacity 64 with 16 live entries the rule keeps 64; with 17 live entries it returns 128.
  return map->size <= map->capacity / 4 ? map->capacity : next_capacity(map->capacity);
}

int c_bytemap_set(bytemap* map, const char* key, uint64_t key_len, const void* value) {
  return c_bytemap_set_growing(map, key, key_len, value, c_bytemap_growth_capacity);
}

int c_bytemap_set_growing(bytemap* map, const char* key, uint64_t key_len, const void* value,
                          bytemap_growth_fn growth) {
  if (!map || !growth || !consistent(map)) return BYTEMAP_ERR_NULL;
  if (!key) return BYTEMAP_ERR_KEY;
  if (!value || map->value_capacity < BYTEMAP_VALUE_BYTES) return BYTEMAP_ERR_VALUE;
  const uint64_t len = effective_length(key, key_len);
  if (len == 0) return BYTEMAP_ERR_KEY;
  // The key copy needs len + 1 bytes, which would wrap to 0 here.
  if (len == UINT64_MAX) return BYTEMAP_ERR_NO_MEMORY;  // no room for the terminating NUL
  if (map->capacity == 0) {
    int rc = c_bytemap_rehash(map, BYTEMAP_INITIAL_CAPACITY);
    if (rc) return rc;
  }
  const uint64_t hash = c_bytemap_hash(key, len, map->seed);

  // The loop runs again only after a growth rehash, which moved every slot, so probing restarts
  // from scratch.
  for (;;) {
    bytemap_entry* tombstone = nullptr;
    bytemap_entry* empty = nullptr;
    uint64_t index = hash % map->capacity;
    // One pass finds an existing key, notes the first tombstone on the way, and stops at the first
    // never-used slot, past which the key cannot lie.
    for (uint64_t probed = 0; probed < map->capacity; ++probed) {
      bytemap_entry* e = slot_at(map, index);
      if (e->occupied) {
        if (same_key(e, hash, key, len)) {
          std::memcpy(e->value, value, BYTEMAP_VALUE_BYTES);
          e->value_len = BYTEMAP_VALUE_BYTES;
          c_bytemap_notify(BYTEMAP_EVENT_UPDATE, map, e->key, e->key_len, e->value, BYTEMAP_VALUE_BYTES);
          return BYTEMAP_OK;
        }
      } else if (e->deleted) {
        if (!tombstone) tombstone = e;
      } else {
        empty = e;
        break;
      }
      if (++index == map->capacity) index = 0;
    }

    bytemap_entry* place = nullptr;
    bool fresh = false;
    // A tombstone on the probe path is reused first. It is already counted in used, so the load
    // does not grow.
    if (tombstone) {
      place = tombstone;
    } else if (empty && (2 * map->used < map->capacity || map->capacity == BYTEMAP_MAX_CAPACITY)) {
      place = empty;
      fresh = true;
    } else if (map->capacity == BYTEMAP_MAX_CAPACITY) {
      // This is reached at the largest capacity only when the probe met neither a tombstone nor a
      // never-used slot, so every slot is live.
      return BYTEMAP_ERR_FULL;
    } else {
      // A rule must make room: a larger table, or the same one once its tombstones are gone.
      const uint64_t capacity = growth(map);
      // A rule that gives a smaller capacity, or the same one while at least half of it is live,
      // would not make room. The loop would then rehash without end, so it is refused with -1.
      if (capacity < map->capacity || (capacity == map->capacity && 2 * map->size >= capacity)) return BYTEMAP_ERR_NULL;
      int rc = c_bytemap_rehash(map, capacity);
      if (rc) return rc;
      continue;
    }

    auto* copy = static_cast<char*>(c_ap_calloc(len + 1, block_template(map)));
    // A failure here leaves the map with the same entries as before, even when a growth rehash
    // already ran in this call.
    if (!copy) return BYTEMAP_ERR_NO_MEMORY;
    std::memcpy(copy, key, len);
    // Only a never-used slot adds to used; a reused tombstone was counted already.
    if (fresh) map->used += 1;
    place->key = copy;
    place->key_len = len;
    std::memcpy(place->value, value, BYTEMAP_VALUE_BYTES);
    place->hash = hash;
    place->value_len = BYTEMAP_VALUE_BYTES;
    place->occupied = 1;
    place->deleted = 0;
    place->prev = map->last;
    place->next = nullptr;
    if (map->last)
      map->last->next = place;
    else
      map->first = place;
    map->last = place;
    map->size += 1;
    c_bytemap_notify(BYTEMAP_EVENT_INSERT, map, place->key, len, place->value, BYTEMAP_VALUE_BYTES);
    return BYTEMAP_OK;
  }
}

void* c_bytemap_get(const bytemap* map, const char* key, uint64_t key_len) {
  if (!map || !key || !consistent(map)) return nullptr;
  const uint64_t len = effective_length(key, key_len);
  if (len == 0 || map->capacity == 0) return nullptr;
  bytemap_entry* e = find(map, key, len, c_bytemap_hash(key, len, map->seed));
  // The address points into the slot array. It is moved by any rehash, including one inside
  // c_bytemap_set, and cleared by a pop of the key.
  return e ? e->value : nullptr;
}

int c_bytemap_pop(bytemap* map, const char* key, uint64_t key_len, void* out) {
  if (!map || !key || !consistent(map)) return BYTEMAP_ERR_NULL;
  const uint64_t len = effective_length(key, key_len);
  if (len == 0) return BYTEMAP_ERR_KEY;
  if (map->capacity == 0) return BYTEMAP_ERR_NOT_FOUND;
  bytemap_entry* e = find(map, key, len, c_bytemap_hash(key, len, map->seed));
  if (!e) return BYTEMAP_ERR_NOT_FOUND;
  if (out) {
    uint64_t n = e->value_len < BYTEMAP_VALUE_BYTES ? e->value_len : BYTEMAP_VALUE_BYTES;
    std::memcpy(out, e->value, n);
  }
  if (e->prev)
    e->prev->next = e->next;
  else
    map->first = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    map->last = e->prev;
  c_ap_free(e->key);
  // The slot is zeroed and then marked deleted. Lookups pass over it, while used keeps counting it
  // until the next rehash.
  std::memset(static_cast<void*>(e), 0, map->entry_size);
  e->deleted = 1;
  map->size -= 1;
  // The caller's key is passed because the map's copy was freed above, and no value is left to
  // show.
  c_bytemap_notify(BYTEMAP_EVENT_REMOVE, map, key, len, nullptr, 0);
  return BYTEMAP_OK;
}

bytemap_watcher* c_bytemap_add_watcher(bytemap* map, bytemap_watcher_fn callback, void* user_data) {
  if (!map) return nullptr;
  auto* w = static_cast<bytemap_watcher*>(std::calloc(1, sizeof(bytemap_watcher)));
  if (!w) return nullptr;
  w->callback = callback;
  w->user_data = user_data;
  // Appending at the tail makes c_bytemap_notify call watchers in the order they were added.
  bytemap_watcher** tail = &map->watchers;
  while (*tail) tail = &(*tail)->next;
  *tail = w;
  return w;
}

int c_bytemap_remove_watcher(bytemap* map, bytemap_watcher* watcher) {
  if (!map || !watcher) return BYTEMAP_ERR_NULL;
  for (bytemap_watcher** link = &map->watchers; *link; link = &(*link)->next) {
    if (*link == watcher) {
      *link = watcher->next;
      std::free(watcher);
      return BYTEMAP_OK;
    }
  }
  return BYTEMAP_ERR_NOT_FOUND;
}

}  // extern "C"
