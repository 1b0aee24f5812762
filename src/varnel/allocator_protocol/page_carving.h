// Internal: the page logic shared by the heap and shared-memory back ends (free-list reuse, growth
// rule, carving). Both page headers keep `size`, `used` and `last_block` at the same offsets.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "allocator_protocol/allocator_protocol.h"

namespace ap_detail {

inline uint64_t size_class(uint64_t n) {
  if (n <= AP_SMALL_BYTES_MAX) return n / 8;
  uint64_t log2_ceil = 64 - static_cast<uint64_t>(__builtin_clzll(n - 1));
  uint64_t c = 8176 + log2_ceil;
  return c < AP_N_SIZE_CLASSES - 1 ? c : AP_N_SIZE_CLASSES - 1;
}

// n rounded up to a multiple of 8; false when that overflows.
inline bool round8(uint64_t n, uint64_t* out) {
  if (n > UINT64_MAX - 7) return false;
  *out = (n + 7) & ~uint64_t{7};
  return true;
}

// The length a request of n bytes takes: n rounded up to a multiple of 8, in *len. An invalid
// allocator or n = 0 is EINVAL and a size too large to round ENOMEM (errno set, false returned), as
// the allocator's routines report them.
inline bool request_length(bool valid, uint64_t n, uint64_t* len) {
  if (!valid || n == 0) {
    errno = EINVAL;
    return false;
  }
  if (!round8(n, len)) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

inline bool add_checked(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

inline bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Takes a reusable block of class c for len bytes off `lists`, or null. Small classes look at the
// lists c, c+1, c+2 (never above the last exact class); large classes walk their own list first-fit.
inline page_block* take_free(page_block** lists, uint64_t c, uint64_t len) {
  if (c <= AP_SMALL_CLASS_MAX) {
    uint64_t last = c + 2 < AP_SMALL_CLASS_MAX ? c + 2 : AP_SMALL_CLASS_MAX;
    for (uint64_t k = c; k <= last; ++k) {
      if (page_block* b = lists[k]) {
        lists[k] = b->next_free;
        return b;
      }
    }
    return nullptr;
  }
  for (page_block** link = &lists[c]; *link; link = &(*link)->next_free) {
    page_block* b = *link;
    if (b->capacity >= len) {
      *link = b->next_free;
      return b;
    }
  }
  return nullptr;
}

// A block taken off a free list, made ready for a request of n bytes (len rounded).
inline void* reuse(page_block* b, uint64_t n, uint64_t len) {
  b->size = n;
  b->next_free = nullptr;
  std::memset(b + 1, 0, len);
  return b + 1;
}

inline void push_free(page_block** lists, page_block* b) {
  uint64_t c = size_class(b->capacity);
  b->size = 0;
  b->next_free = lists[c];
  lists[c] = b;
}

// Size of the next page: the initial size when there is no page (newest == 0) or the newest is
// smaller, else twice the newest capped at 128 MiB; doubled until it holds `need` bytes, then
// rounded up to `align`. False (errno set) when no such size exists.
inline bool next_page_size(uint64_t newest, uint64_t initial, uint64_t align, uint64_t need, uint64_t* out) {
  if (initial == 0 || !is_power_of_two(align)) {
    errno = EINVAL;
    return false;
  }
  uint64_t cand;
  if (newest == 0 || newest < initial)
    cand = initial;
  else
    cand = newest >= AP_PAGE_SIZE_CAP / 2 ? AP_PAGE_SIZE_CAP : newest * 2;
  while (cand < need) {
    if (cand > UINT64_MAX / 2) {
      errno = ENOMEM;
      return false;
    }
    cand *= 2;
  }
  if (cand > UINT64_MAX - (align - 1)) {
    errno = ENOMEM;
    return false;
  }
  *out = (cand + align - 1) & ~(align - 1);
  return true;
}

// Whether len bytes plus a block header still fit behind `used`.
template <class Page>
inline bool fits(const Page* pg, uint64_t len) {
  return pg && pg->size >= pg->used && pg->size - pg->used >= sizeof(page_block) &&
         pg->size - pg->used - sizeof(page_block) >= len;
}

template <class Page>
inline void* carve(Page* pg, uint64_t n, uint64_t len) {
  auto* b = reinterpret_cast<page_block*>(reinterpret_cast<char*>(pg) + pg->used);
  b->capacity = len;
  b->size = n;
  b->next_free = nullptr;
  b->prev_block = pg->last_block;
  b->page = pg;
  pg->used += len + sizeof(page_block);
  pg->last_block = b;
  std::memset(b + 1, 0, len);
  return b + 1;
}

}  // namespace ap_detail
