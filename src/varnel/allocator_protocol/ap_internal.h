// Internal pieces of the allocator shared between its source files and its native tests.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "allocator_protocol/allocator_protocol.h"

extern "C" {
// Steps that finish a freshly allocated header: size, the not-zeroed guard, ref_count, magic.
void ap_finish_header(allocator_protocol* header, uint64_t n);

// Creates a named POSIX shared-memory object of `size` bytes (O_EXCL, mode 0600, owner checked,
// storage reserved with posix_fallocate) and maps it shared; null with errno on failure, in which
// case the name is gone again. The mapping is remembered for the exit and fork handling.
void* ap_shm_map_new(const char* name, uint64_t size);
// Marks `lock`, which lives inside the mapping `view`, as one a fork must not leave held.
void ap_shm_guard_lock(void* view, ap_critical_section* lock);
// Forgets, unmaps and unlinks a mapping made by ap_shm_map_new (failure paths).
void ap_shm_map_drop(void* view);
// Remembers a named semaphore this process opened (unlinked at exit).
int ap_shm_remember_semaphore(const char* system_name);
}
