// Guarded block allocator: the 96-byte header in front of every block handed between modules,
// allocation templates, size classes, the process-local heap page allocator and the guard checks.
//
// Usage in a nutshell:
//   allocator_protocol* tmpl = ...;            // a template (bare 96-byte record or a live block's header)
//   void* p = c_ap_calloc(n, tmpl);           // n zeroed bytes behind a fresh header, or null (errno set)
//   allocator_protocol* h = c_ap_protocol_from_ptr(p);   // header of a live block (guards abort otherwise)
//   void* q = c_ap_calloc(m, h);              // a related block from the same allocator
//   c_ap_free(q); c_ap_free(p);               // guards: double free, foreign pointer, shared, owning
//
// No interpreter here: this header and its library are plain native code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "allocator_protocol/ap_lock.h"

struct shm_allocator_control;
struct shm_allocator_ctx;
struct heap_allocator;
struct page_block;

inline constexpr uint64_t AP_MAGIC = 0xCFBBBBFCull;
inline constexpr uint64_t AP_DEALLOC_MAGIC = 0xDEADDEADull;
inline constexpr size_t AP_HEADER_SIZE = 96;  // user pointer = header + 96
inline constexpr size_t AP_N_SIZE_CLASSES = 8202;
inline constexpr uint64_t AP_SMALL_CLASS_MAX = 8192;  // classes 1..8192 are exact (capacity 8c)
inline constexpr uint64_t AP_SMALL_BYTES_MAX = 65536;
inline constexpr uint64_t AP_PAGE_SIZE_CAP = 0x8000000ull;  // 128 MiB: growth cap of a page
inline constexpr int AP_EVENT_ALLOC = 0;
inline constexpr int AP_EVENT_FREE = 1;

// Watcher node (created by outside code, released here with free()).
typedef void (*ap_watcher_callback)(int event, void* data, void* user_data);
struct ap_watcher {
  ap_watcher_callback callback;  // may be null
  void* user_data;
  void* handle;  // opaque, not read here
  ap_watcher* next;
};
static_assert(sizeof(ap_watcher) == 32);
static_assert(offsetof(ap_watcher, callback) == 0);
static_assert(offsetof(ap_watcher, user_data) == 8);
static_assert(offsetof(ap_watcher, handle) == 16);
static_assert(offsetof(ap_watcher, next) == 24);

// The block header; used on its own it is an allocation template (only the first seven fields are
// read then: shm_control .. with_freelist).
struct allocator_protocol {
  shm_allocator_control* shm_control;
  shm_allocator_ctx* shm_ctx;
  heap_allocator* heap;
  ap_watcher* watchers;
  uint8_t with_lock;
  uint8_t with_shm;  // wins over with_freelist in a template
  uint8_t with_freelist;
  uint8_t reserved_[5];
  uint64_t size;      // data bytes requested (without the header)
  uint64_t magic;     // AP_MAGIC live, AP_DEALLOC_MAGIC freed
  int64_t ref_count;  // 1 after allocation, 0 after free
  allocator_protocol* owner;
  allocator_protocol* children;
  allocator_protocol* next_sibling;
  allocator_protocol* prev_sibling;
};
static_assert(sizeof(allocator_protocol) == 96);
static_assert(offsetof(allocator_protocol, shm_control) == 0);
static_assert(offsetof(allocator_protocol, shm_ctx) == 8);
static_assert(offsetof(allocator_protocol, heap) == 16);
static_assert(offsetof(allocator_protocol, watchers) == 24);
static_assert(offsetof(allocator_protocol, with_lock) == 32);
static_assert(offsetof(allocator_protocol, with_shm) == 33);
static_assert(offsetof(allocator_protocol, with_freelist) == 34);
static_assert(offsetof(allocator_protocol, size) == 40);
static_assert(offsetof(allocator_protocol, magic) == 48);
static_assert(offsetof(allocator_protocol, ref_count) == 56);
static_assert(offsetof(allocator_protocol, owner) == 64);
static_assert(offsetof(allocator_protocol, children) == 72);
static_assert(offsetof(allocator_protocol, next_sibling) == 80);
static_assert(offsetof(allocator_protocol, prev_sibling) == 88);

// Header in front of every block carved from a heap or shared-memory page. For a block made by
// c_ap_calloc from a page it is directly followed by the allocator_protocol header.
struct page_block {
  uint64_t capacity;  // bytes after this header, multiple of 8, fixed for the block's life
  uint64_t size;      // bytes requested by the last allocation; 0 while on a free list
  page_block* next_free;
  page_block* prev_block;  // carved before it in the same page
  void* page;              // heap_page* or shm_page*
};
static_assert(sizeof(page_block) == 40);
static_assert(offsetof(page_block, capacity) == 0);
static_assert(offsetof(page_block, size) == 8);
static_assert(offsetof(page_block, next_free) == 16);
static_assert(offsetof(page_block, prev_block) == 24);
static_assert(offsetof(page_block, page) == 32);

struct heap_page {
  uint64_t size;  // whole page in bytes
  uint64_t used;  // offset of the next free byte (40 for a new page)
  heap_allocator* allocator;
  heap_page* next;  // page created before this one
  page_block* last_block;
};
static_assert(sizeof(heap_page) == 40);
static_assert(offsetof(heap_page, size) == 0);
static_assert(offsetof(heap_page, used) == 8);
static_assert(offsetof(heap_page, allocator) == 16);
static_assert(offsetof(heap_page, next) == 24);
static_assert(offsetof(heap_page, last_block) == 32);

struct heap_allocator {
  ap_critical_section lock;  // recursive; taken when a block's with_lock is set
  uint64_t n_pages;
  heap_page* pages;                           // newest first
  uint64_t initial_page_size;                 // first page, floor of the growth rule; nonzero
  uint64_t max_page_size;                     // stored, not consulted when allocating
  uint64_t page_align;                        // power of two
  page_block* free_lists[AP_N_SIZE_CLASSES];  // index = size class; class 0 unused
};
static_assert(sizeof(heap_allocator) == 65696);
static_assert(offsetof(heap_allocator, lock) == 0);
static_assert(offsetof(heap_allocator, n_pages) == 40);
static_assert(offsetof(heap_allocator, pages) == 48);
static_assert(offsetof(heap_allocator, initial_page_size) == 56);
static_assert(offsetof(heap_allocator, max_page_size) == 64);
static_assert(offsetof(heap_allocator, page_align) == 72);
static_assert(offsetof(heap_allocator, free_lists) == 80);

extern "C" {

// Size class of a byte count that is already a multiple of 8 (n / 8 up to 65,536; above,
// 8,176 + ceil(log2 n), at most 8,201).
uint64_t c_ap_size_class(uint64_t n);

// Initialise a heap allocator record (zeroed lists, no pages, recursive lock).
// Returns 0, or -1 with errno EINVAL (null, zero initial size, alignment not a power of two).
int c_heap_allocator_init(heap_allocator* allocator, uint64_t initial_page_size, uint64_t max_page_size,
                          uint64_t page_align);
// calloc + c_heap_allocator_init; null on failure.
heap_allocator* c_heap_allocator_new(uint64_t initial_page_size, uint64_t max_page_size, uint64_t page_align);
// Releases the pages and the record of an allocator from c_heap_allocator_new. Only for
// allocators whose blocks are all gone (tests, benchmarks); the market-data allocators live for
// the process.
void c_heap_allocator_release(heap_allocator* allocator);

// At least n zeroed bytes behind a page_block header, or null (errno EINVAL for a null allocator
// or n == 0, ENOMEM for an impossible size or an exhausted C heap). `lock` may be null.
void* c_heap_calloc(heap_allocator* allocator, uint64_t n, ap_critical_section* lock);

// User pointer to n zeroed bytes behind a fresh header, or null (errno set). The template picks the
// back end: with_shm (shared-memory pages), else with_freelist (heap pages), else calloc.
// A null template gives a calloc'd block and calls no watchers.
void* c_ap_calloc(uint64_t n, const allocator_protocol* tmpl);

// Header of a live block; null for null; any other pointer stops the process.
allocator_protocol* c_ap_protocol_from_ptr(void* ptr);

// Frees a live block that is not shared and owns no children; null is ignored. Misuse stops the
// process with an "[AP_ALLOC_VIGILANT]" message.
void c_ap_free(void* ptr);

// Releases a header and its block to the allocator it came from, without the guard checks.
void c_ap_allocator_protocol_free(allocator_protocol* header);

// A bare template record (calloc'd, 96 bytes) with the given back ends and flags; null on failure.
allocator_protocol* c_ap_template_new(shm_allocator_ctx* shm_ctx, heap_allocator* heap, bool with_lock, bool with_shm,
                                      bool with_freelist);

}  // extern "C"
