// Block headers, templates and the guard checks.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "allocator_protocol/allocator_protocol.h"
#include "allocator_protocol/ap_internal.h"
#include "allocator_protocol/page_carving.h"
#include "allocator_protocol/shm_allocator.h"

namespace {

// Flushes stderr before abort() so the diagnostic just printed is not lost when the process stops.
[[noreturn]] void guard_stop() {
  std::fflush(stderr);
  std::abort();
}

void report_already_freed(void* ptr) {
  std::fprintf(stderr, "[AP_ALLOC_VIGILANT] Pointer %p was already freed (dealloc magic: 0x%llx).\n", ptr,
               static_cast<unsigned long long>(AP_DEALLOC_MAGIC));
}

void report_not_ours(uint64_t found) {
  std::fprintf(stderr, "[AP_ALLOC_VIGILANT] Expected: 0x%llx, Got: 0x%llx\n", static_cast<unsigned long long>(AP_MAGIC),
               static_cast<unsigned long long>(found));
  std::fprintf(stderr, "[AP_ALLOC_VIGILANT] This is likely a raw malloc / calloc'd pointer.\n");
}

// The user pointer always sits AP_HEADER_SIZE bytes past its header, so this is only meaningful
// for pointers returned by c_ap_calloc.
inline allocator_protocol* header_of(void* ptr) {
  return reinterpret_cast<allocator_protocol*>(static_cast<char*>(ptr) - AP_HEADER_SIZE);
}

// Back-end blocks carry a page_block directly in front of the header, so stepping back one
// page_block reaches the carving record; plain calloc blocks have none.
inline page_block* block_of(allocator_protocol* header) { return reinterpret_cast<page_block*>(header) - 1; }

// Every allocation path hands over zeroed memory, so a non-null ownership link here means the
// memory was not fresh and the process stops. ref_count and magic are set only after that check.
inline void finish_header(allocator_protocol* h, uint64_t n) {
  h->size = n;
  if (h->owner || h->children || h->next_sibling || h->prev_sibling) [[unlikely]] {
    std::fprintf(stderr, "[AP_ALLOC_VIGILANT] ERROR: freshly allocated protocol header is not zeroed!\n");
    guard_stop();
  }
  h->ref_count = 1;
  h->magic = AP_MAGIC;
}

[[noreturn]] void stop_not_live(void* ptr, uint64_t magic) {
  if (magic == AP_DEALLOC_MAGIC) {
    std::fprintf(stderr, "[AP_ALLOC_VIGILANT] ERROR: Use-after-free detected in c_ap_protocol_from_ptr!\n");
    report_already_freed(ptr);
  } else {
    std::fprintf(stderr,
                 "[AP_ALLOC_VIGILANT] ERROR: Magic mismatch in c_ap_protocol_from_ptr! Not an ap-allocated pointer!\n");
    report_not_ours(magic);
  }
  guard_stop();
}

// The header of a live block (ptr not null); anything else stops the process.
inline allocator_protocol* live_header(void* ptr) {
  // Reads the magic just before ptr; the dealloc magic is reported as use-after-free and any other
  // value as a foreign pointer.
  allocator_protocol* h = header_of(ptr);
  if (h->magic != AP_MAGIC) [[unlikely]]
    stop_not_live(ptr, h->magic);
  return h;
}

}  // namespace

extern "C" {

// Recursive, so a thread already holding an allocator lock can take it again; the attribute object
// is destroyed whether or not the mutex init succeeded.
int ap_lock_init(ap_critical_section* lock) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(lock, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

uint64_t c_ap_size_class(uint64_t n) { return ap_detail::size_class(n); }

// Exported wrapper around the same finish steps that c_ap_calloc uses.
void ap_finish_header(allocator_protocol* h, uint64_t n) { finish_header(h, n); }

void* c_ap_calloc(uint64_t n, const allocator_protocol* t) {
  uint64_t total;
  // Header and payload come from one allocation, so their sum must not overflow.
  if (!ap_detail::add_checked(n, AP_HEADER_SIZE, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  allocator_protocol* h;
  // A null template gives a plain calloc block with every flag zero, which
  // c_ap_allocator_protocol_free later releases with free().
  if (!t) {
    h = static_cast<allocator_protocol*>(std::calloc(1, total));
    if (!h) return nullptr;
  } else if (t->with_shm) {
    // A locked shared-memory request needs the control segment, because that is where the lock
    // lives.
    if (t->with_lock && !t->shm_control) {
      errno = EINVAL;
      return nullptr;
    }
    void* p = c_nt_shm_calloc(t->shm_ctx, total, t->with_lock ? &t->shm_control->lock : nullptr);
    if (!p) return nullptr;
    h = static_cast<allocator_protocol*>(p);
    // The back-end fields are copied from the template so c_ap_allocator_protocol_free can later
    // find the right free list and lock.
    h->shm_control = t->shm_control;
    h->shm_ctx = t->shm_ctx;
    h->with_lock = t->with_lock;
    h->with_shm = 1;
  } else if (t->with_freelist) {
    if (!t->heap) {
      errno = EINVAL;
      return nullptr;
    }
    void* p = c_heap_calloc(t->heap, total, t->with_lock ? &t->heap->lock : nullptr);
    if (!p) return nullptr;
    h = static_cast<allocator_protocol*>(p);
    h->heap = t->heap;
    h->with_lock = t->with_lock;
    h->with_freelist = 1;
  } else {
    h = static_cast<allocator_protocol*>(std::calloc(1, total));
    if (!h) return nullptr;
    h->with_lock = t->with_lock;
  }
  finish_header(h, n);
  if (t) {
    // The template's own data address is reported, not the new block's.
    void* tmpl_data = const_cast<char*>(reinterpret_cast<const char*>(t)) + AP_HEADER_SIZE;
    for (ap_watcher* w = t->watchers; w;) {
      ap_watcher* next = w->next;
      if (w->callback) w->callback(AP_EVENT_ALLOC, tmpl_data, w->user_data);
      w = next;
    }
  }
  return reinterpret_cast<char*>(h) + AP_HEADER_SIZE;
}

allocator_protocol* c_ap_protocol_from_ptr(void* ptr) { return ptr ? live_header(ptr) : nullptr; }

void c_ap_free(void* ptr) {
  if (!ptr) return;
  allocator_protocol* h = live_header(ptr);
  // A watcher may release the block (and with it the watcher nodes): read each next node before
  // the call and stop walking once the block is no longer live.
  for (ap_watcher* w = h->watchers; w && h->magic == AP_MAGIC;) {
    ap_watcher* next = w->next;
    if (w->callback) w->callback(AP_EVENT_FREE, ptr, w->user_data);
    w = next;
  }
  uint64_t magic = h->magic;
  if (magic == AP_DEALLOC_MAGIC) {
    std::fprintf(stderr, "[AP_ALLOC_VIGILANT] ERROR: Double free detected in c_ap_free!\n");
    report_already_freed(ptr);
    guard_stop();
  }
  if (magic != AP_MAGIC) {
    std::fprintf(stderr, "[AP_ALLOC_VIGILANT] ERROR: Magic mismatch in c_ap_free! Not an ap-allocated pointer!\n");
    report_not_ours(magic);
    guard_stop();
  }
  if (h->ref_count > 1) {
    std::fprintf(stderr, "[AP_ALLOC_VIGILANT] ERROR: c_ap_free is not allowed while buffer is shared (ref_count>1)!\n");
    guard_stop();
  }
  if (h->children) {
    std::fprintf(stderr,
                 "[AP_ALLOC_VIGILANT] ERROR: c_ap_free on a buffer that still owns children! Use c_ap_free_owned to "
                 "free the ownership tree!\n");
    guard_stop();
  }
  // Unlinks from the owner's doubly linked child list: the head moves to the next sibling,
  // otherwise the previous sibling is bridged past this node.
  if (allocator_protocol* owner = h->owner) {
    if (owner->children == h)
      owner->children = h->next_sibling;
    else if (h->prev_sibling)
      h->prev_sibling->next_sibling = h->next_sibling;
    if (h->next_sibling) h->next_sibling->prev_sibling = h->prev_sibling;
    h->owner = nullptr;
    h->next_sibling = nullptr;
    h->prev_sibling = nullptr;
  }
  h->ref_count = 0;
  c_ap_allocator_protocol_free(h);
}

void c_ap_allocator_protocol_free(allocator_protocol* h) {
  if (!h) return;
  // Watcher nodes are released with free() before the magic changes, so later lookups see a dead
  // block with no watchers.
  for (ap_watcher* w = h->watchers; w;) {
    ap_watcher* next = w->next;
    std::free(w);
    w = next;
  }
  h->watchers = nullptr;
  // Marked dead before recycling, so a stale pointer into a reused-but-not-yet-taken block is
  // caught as use-after-free.
  h->magic = AP_DEALLOC_MAGIC;
  if (h->with_shm) {
    if (h->with_freelist) {
      std::fprintf(
          stderr,
          "[c_ap_allocator_protocol_free] ERROR: Protocol cannot have both with_shm and with_freelist set to true!\n");
      std::abort();
    }
    // The block returns to the control segment's free list under its capacity's class; with a
    // missing page or control it is left out of any list, with EINVAL set.
    page_block* b = block_of(h);
    auto* pg = static_cast<shm_page*>(b->page);
    if (!pg || !pg->control) {
      errno = EINVAL;
      return;
    }
    // The header's own control is preferred for the lock, with the page's control as a fallback.
    shm_allocator_control* lock_owner = h->shm_control ? h->shm_control : pg->control;
    ap_lock_guard g(h->with_lock ? &lock_owner->lock : nullptr);
    ap_detail::push_free(pg->control->free_lists, b);
  } else if (h->with_freelist) {
    page_block* b = block_of(h);
    auto* pg = static_cast<heap_page*>(b->page);
    if (!pg || !pg->allocator) {
      errno = EINVAL;
      return;
    }
    heap_allocator* lock_owner = h->heap ? h->heap : pg->allocator;
    ap_lock_guard g(h->with_lock ? &lock_owner->lock : nullptr);
    ap_detail::push_free(pg->allocator->free_lists, b);
  } else {
    std::free(h);
  }
}

allocator_protocol* c_ap_template_new(shm_allocator_ctx* shm_ctx, heap_allocator* heap, bool with_lock, bool with_shm,
                                      bool with_freelist) {
  // A template is a bare zeroed header, not made by c_ap_calloc, so it has no magic and no
  // page_block in front of it.
  auto* t = static_cast<allocator_protocol*>(std::calloc(1, sizeof(allocator_protocol)));
  if (!t) return nullptr;
  t->shm_ctx = shm_ctx;
  t->shm_control = shm_ctx ? shm_ctx->control : nullptr;
  t->heap = heap;
  t->with_lock = with_lock;
  t->with_shm = with_shm;
  t->with_freelist = with_freelist;
  return t;
}

}  // extern "C"
