// Process-local page allocator: blocks carved from large zeroed pages, recycled by size class.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "allocator_protocol/allocator_protocol.h"
#include "allocator_protocol/page_carving.h"

namespace {

// Room for the page header plus the one block header carved in front of the request.
constexpr uint64_t kHeapOverhead = sizeof(page_block) + sizeof(heap_page);

// Makes and links a page that holds a block of len bytes; null (errno set) on failure.
heap_page* heap_page_new(heap_allocator* a, uint64_t len) {
  uint64_t need, size;
  if (!ap_detail::add_checked(len, kHeapOverhead, &need)) {
    errno = ENOMEM;
    return nullptr;
  }
  // Pages are pushed at the front, so the list head is the newest page, and its size drives
  // growth.
  uint64_t newest = a->pages ? a->pages->size : 0;
  if (!ap_detail::next_page_size(newest, a->initial_page_size, a->page_align, need, &size)) return nullptr;
  // calloc both zeroes the page and gives it an owner for c_heap_allocator_release to free.
  auto* pg = static_cast<heap_page*>(std::calloc(1, size));
  if (!pg) {
    errno = ENOMEM;
    return nullptr;
  }
  pg->size = size;
  // Carving starts right after the page header.
  pg->used = sizeof(heap_page);
  pg->allocator = a;
  pg->last_block = nullptr;
  pg->next = a->pages;
  a->pages = pg;
  a->n_pages += 1;
  return pg;
}

}  // namespace

extern "C" {

int c_heap_allocator_init(heap_allocator* a, uint64_t initial_page_size, uint64_t max_page_size, uint64_t page_align) {
  // page_align must be a power of two for the mask rounding in next_page_size; a zero initial size
  // is rejected.
  if (!a || initial_page_size == 0 || !ap_detail::is_power_of_two(page_align)) {
    errno = EINVAL;
    return -1;
  }
  // Clears the page list and every free list before the lock is set up.
  std::memset(a, 0, sizeof(*a));
  int rc = ap_lock_init(&a->lock);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  a->initial_page_size = initial_page_size;
  a->max_page_size = max_page_size;
  a->page_align = page_align;
  return 0;
}

heap_allocator* c_heap_allocator_new(uint64_t initial_page_size, uint64_t max_page_size, uint64_t page_align) {
  auto* a = static_cast<heap_allocator*>(std::calloc(1, sizeof(heap_allocator)));
  if (!a) return nullptr;
  if (c_heap_allocator_init(a, initial_page_size, max_page_size, page_align) != 0) {
    // Keeps init's error number for the caller across free().
    int saved = errno;
    std::free(a);
    errno = saved;
    return nullptr;
  }
  return a;
}

void c_heap_allocator_release(heap_allocator* a) {
  if (!a) return;
  // Blocks live inside pages, so freeing the pages releases every block; a must come from
  // c_heap_allocator_new, since it is freed too.
  for (heap_page* pg = a->pages; pg;) {
    heap_page* next = pg->next;
    std::free(pg);
    pg = next;
  }
  pthread_mutex_destroy(&a->lock);
  std::free(a);
}

void* c_heap_calloc(heap_allocator* a, uint64_t n, ap_critical_section* lock) {
  uint64_t len;
  // For example, n = 13 gives len = 16; the size class is taken from the rounded length.
  if (!ap_detail::request_length(a, n, &len)) return nullptr;
  uint64_t c = c_ap_size_class(len);
  ap_lock_guard held(lock);
  // Recycled blocks are preferred; a new page is made only when the newest page cannot hold len
  // plus a block header.
  if (page_block* b = ap_detail::take_free(a->free_lists, c, len)) return ap_detail::reuse(b, n, len);
  heap_page* pg = a->pages;
  if (!ap_detail::fits(pg, len)) {
    // A foreign lock does not cover this allocator's page list.
    ap_lock_guard own(lock && lock != &a->lock ? &a->lock : nullptr);
    pg = heap_page_new(a, len);
    if (!pg) return nullptr;
  }
  return ap_detail::carve(pg, n, len);
}

}  // extern "C"
