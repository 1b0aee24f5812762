// Shared-memory page allocator: a named control segment with the free lists, and named pages that
// blocks are carved from (POSIX shared memory under /dev/shm; see the notes in shm_pages.cpp).
//
// Names (without the leading '/' the system wants):
//   control segment  <prefix>_ac_<pid>
//   mutex            <prefix>_mtx_<pid>                      (a named semaphore, never waited on)
//   pages            <prefix>_pg_<pid>_<low 32 bits of the control address>_<page number>
// all numbers in lower-case hexadecimal. A leading '/' of the prefix is not part of the system name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <semaphore.h>

#include "allocator_protocol/allocator_protocol.h"

inline constexpr size_t AP_SHM_PREFIX_MAX = 64;  // prefix with its NUL
inline constexpr size_t AP_SHM_NAME_MAX = 256;
inline constexpr uint64_t AP_SHM_INITIAL_PAGE_SIZE = 65536;
inline constexpr uint64_t AP_SHM_MAX_PAGE_SIZE = 16777216;
inline constexpr uint64_t AP_SHM_PAGE_ALIGN = 4096;
inline constexpr const char* AP_SHM_SWEEP_DEFAULT_PREFIX = "/c_mintrel_shm";

// At offset 0 of the control segment.
struct shm_allocator_control {
  char name[256];  // "%s_ac_%lx": prefix and pid
  uint64_t owner_pid;
  char mutex_name[256];      // "%s_mtx_%lx"
  uint64_t total_mapped;     // bytes of all pages mapped so far
  char last_page_name[256];  // newest page; empty before the first
  uint64_t n_pages;
  uint64_t initial_page_size;
  uint64_t max_page_size;  // cap for a page requested without a size
  uint64_t page_align;     // power of two
  page_block* free_lists[AP_N_SIZE_CLASSES];
  char prefix[AP_SHM_PREFIX_MAX];
  ap_critical_section lock;  // taken when a block's with_lock is set
};
static_assert(sizeof(shm_allocator_control) == 66536);
static_assert(offsetof(shm_allocator_control, name) == 0);
static_assert(offsetof(shm_allocator_control, owner_pid) == 256);
static_assert(offsetof(shm_allocator_control, mutex_name) == 264);
static_assert(offsetof(shm_allocator_control, total_mapped) == 520);
static_assert(offsetof(shm_allocator_control, last_page_name) == 528);
static_assert(offsetof(shm_allocator_control, n_pages) == 784);
static_assert(offsetof(shm_allocator_control, initial_page_size) == 792);
static_assert(offsetof(shm_allocator_control, max_page_size) == 800);
static_assert(offsetof(shm_allocator_control, page_align) == 808);
static_assert(offsetof(shm_allocator_control, free_lists) == 816);
static_assert(offsetof(shm_allocator_control, prefix) == 66432);
static_assert(offsetof(shm_allocator_control, lock) == 66496);

// At offset 0 of each page mapping.
struct shm_page {
  uint64_t size;    // whole mapping
  uint64_t used;    // next free byte; 552 for a new page
  uint64_t offset;  // control's total_mapped when the page was made
  shm_allocator_control* control;
  page_block* last_block;
  char name[256];
  char prev_name[256];  // previous page's name; empty for the first page
};
static_assert(sizeof(shm_page) == 552);
static_assert(offsetof(shm_page, size) == 0);
static_assert(offsetof(shm_page, used) == 8);
static_assert(offsetof(shm_page, offset) == 16);
static_assert(offsetof(shm_page, control) == 24);
static_assert(offsetof(shm_page, last_block) == 32);
static_assert(offsetof(shm_page, name) == 40);
static_assert(offsetof(shm_page, prev_name) == 296);

struct shm_page_handle;

// Process-local handle of one allocator (calloc'd).
struct shm_allocator_ctx {
  shm_allocator_control* control;  // mapped control block
  void* mapping;                   // null once the view exists (descriptors are closed at once)
  sem_t* mutex;                    // the named mutex, held open for the process's life
  shm_page_handle* pages;          // newest page first
};
static_assert(sizeof(shm_allocator_ctx) == 32);

// Process-local, one per page (calloc'd).
struct shm_page_handle {
  shm_page* page;
  void* mapping;          // null once the view exists
  void* base;             // the view; equal to page
  shm_page_handle* next;  // page mapped before
};
static_assert(sizeof(shm_page_handle) == 32);

extern "C" {

// Maps a new page of `size` bytes (0: the default growth size). `lock` may be null.
shm_page_handle* c_nt_shm_page_new(shm_allocator_ctx* ctx, uint64_t size, ap_critical_section* lock);

// At least n zeroed bytes behind a page_block header, carved from the newest page; null with errno
// on failure (EINVAL bad arguments, ENOMEM impossible size, or the system's error for a page).
void* c_nt_shm_calloc(shm_allocator_ctx* ctx, uint64_t n, ap_critical_section* lock);

// Removes and reports ("[AP] [STALE_SHM] close dangling mapping ...") the names of the allocator's
// form left behind by dead processes of our uid. Null prefix: "/c_mintrel_shm". Never fails.
void c_nt_shm_sweep_stale(const char* prefix);

// A new allocator: sweep, control segment, named mutex. Null with errno on failure (EEXIST when the
// control name exists). A prefix of 64 characters or more stops the process.
shm_allocator_ctx* c_nt_shm_allocator_new(const char* shm_prefix);

// Unlinks every name this process created (run at normal exit and at the end of interpreter
// finalisation; safe to call more than once).
// Mappings stay valid; only the names go.
void c_nt_shm_release_names(void);

// Writes the system name ("/" + name without its leading '/', cut to fit) into out[256].
void c_nt_shm_system_name(const char* name, char* out);

}  // extern "C"
