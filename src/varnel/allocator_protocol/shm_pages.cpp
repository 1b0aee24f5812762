// Shared-memory pages: named POSIX shared-memory objects that blocks are carved from, with the
// bookkeeping (free lists, running totals, page chain by name) in the allocator's control segment.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "allocator_protocol/ap_internal.h"
#include "allocator_protocol/page_carving.h"
#include "allocator_protocol/shm_allocator.h"

namespace {

// Space for the page header plus one block header in front of the request.
constexpr uint64_t kShmOverhead = sizeof(page_block) + sizeof(shm_page);

// Copies the full 256-byte field and forces a terminator, so the destination always ends in NUL.
void copy_name(char* dst, const char* src) {
  std::memcpy(dst, src, AP_SHM_NAME_MAX);
  dst[AP_SHM_NAME_MAX - 1] = '\0';
}

}  // namespace

extern "C" {

shm_page_handle* c_nt_shm_page_new(shm_allocator_ctx* ctx, uint64_t size, ap_critical_section* lock) {
  if (!ctx || !ctx->control) {
    errno = EINVAL;
    return nullptr;
  }
  ap_lock_guard held(lock);
  shm_allocator_control* ctl = ctx->control;
  // Size 0 grows from the newest page: doubled and capped at max_page_size, unless doubling stays
  // below the initial size. For example, with an initial size of 65536 and a newest page of 65536,
  // the next page is 131072 when the cap allows it.
  if (size == 0) {
    size = ctl->initial_page_size;
    if (ctx->pages) {
      uint64_t newest = ctx->pages->page->size;
      uint64_t doubled = newest > UINT64_MAX / 2 ? UINT64_MAX : newest * 2;
      if (doubled >= ctl->initial_page_size) size = doubled < ctl->max_page_size ? doubled : ctl->max_page_size;
    }
  }
  uint64_t align = ctl->page_align;
  if (!ap_detail::is_power_of_two(align)) {
    errno = EINVAL;
    return nullptr;
  }
  if (size > UINT64_MAX - (align - 1)) {
    errno = ENOMEM;
    return nullptr;
  }
  size = (size + align - 1) & ~(align - 1);
  // Checked after rounding to the alignment, so only pages too small to hold their own header are
  // refused.
  if (size < sizeof(shm_page)) {  // a page must at least hold its own header
    errno = EINVAL;
    return nullptr;
  }
  auto* handle = static_cast<shm_page_handle*>(std::calloc(1, sizeof(shm_page_handle)));
  if (!handle) return nullptr;
  shm_page header{};
  header.size = size;
  header.used = sizeof(shm_page);
  // The page number is n_pages before the increment below, so numbering starts at 0.
  std::snprintf(header.name, sizeof(header.name), "%s_pg_%lx_%lx_%zx", ctl->prefix,
                static_cast<unsigned long>(getpid()),
                static_cast<unsigned long>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctl))),
                static_cast<size_t>(ctl->n_pages));
  void* view = ap_shm_map_new(header.name, size);
  if (!view) {
    int saved = errno;
    std::free(handle);
    errno = saved;
    return nullptr;
  }
  auto* pg = static_cast<shm_page*>(view);
  std::memcpy(pg, &header, sizeof(header));
  // offset records the running total before this page is added to it.
  pg->offset = ctl->total_mapped;
  pg->control = ctl;
  // The first page has no predecessor, so prev_name is empty; each later page names the one mapped
  // before it.
  if (ctl->n_pages)
    copy_name(pg->prev_name, ctl->last_page_name);
  else
    pg->prev_name[0] = '\0';
  ctl->total_mapped += size;
  copy_name(ctl->last_page_name, pg->name);
  ctl->n_pages += 1;
  handle->page = pg;
  handle->base = pg;
  handle->mapping = nullptr;
  // The handle goes to the front of the list, so ctx->pages is always the newest page, the one
  // c_nt_shm_calloc carves from.
  handle->next = ctx->pages;
  ctx->pages = handle;
  return handle;
}

void* c_nt_shm_calloc(shm_allocator_ctx* ctx, uint64_t n, ap_critical_section* lock) {
  uint64_t len;
  // A context without a mapped control counts as invalid, which gives EINVAL.
  if (!ap_detail::request_length(ctx && ctx->control, n, &len)) return nullptr;
  shm_allocator_control* ctl = ctx->control;
  uint64_t c = c_ap_size_class(len);
  ap_lock_guard held(lock);
  if (page_block* b = ap_detail::take_free(ctl->free_lists, c, len)) return ap_detail::reuse(b, n, len);
  shm_page* pg = ctx->pages ? ctx->pages->page : nullptr;
  if (!ap_detail::fits(pg, len)) {
    uint64_t need, size;
    if (!ap_detail::add_checked(len, kShmOverhead, &need)) {
      errno = ENOMEM;
      return nullptr;
    }
    // The growth size is computed here and passed in explicitly, so c_nt_shm_page_new skips its
    // own size-0 growth rule.
    if (!ap_detail::next_page_size(pg ? pg->size : 0, ctl->initial_page_size, ctl->page_align, need, &size))
      return nullptr;
    // The control's own lock is added only when the caller holds a different lock (or none when
    // the caller passed none), because the page counters and names live in the control segment.
    shm_page_handle* h = c_nt_shm_page_new(ctx, size, lock && lock != &ctl->lock ? &ctl->lock : nullptr);
    if (!h) return nullptr;
    pg = h->page;
  }
  return ap_detail::carve(pg, n, len);
}

}  // extern "C"
