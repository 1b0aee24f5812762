// Shared helpers of the allocator tests: the test prefix and /dev/shm listings.
#pragma once

#include <string>
#include <vector>

#include "allocator_protocol/shm_allocator.h"

inline constexpr const char* kTestPrefix = "vnt_aptest";

// Entries of /dev/shm whose name (after an optional "sem.") starts with `prefix`.
std::vector<std::string> shm_entries_with_prefix(const std::string& prefix);
bool shm_entry_exists(const std::string& entry);
// A shared-memory allocator of the prefix kTestPrefix + "_" + tag, made once per process (a second
// one of the same prefix would collide with the first's names) and swept at the end of the run.
shm_allocator_ctx* test_shm_allocator(const std::string& tag);
// Remembers a prefix whose stale names the end-of-run sweep must cover.
void sweep_at_end(const std::string& prefix);
// Allocates and frees blocks of record sizes from several threads through a locked template, then
// checks that no block was handed out twice and that no thread's writes were lost.
void allocate_from_threads(allocator_protocol* t);
// A pid that belonged to a process which has exited (and was reaped).
unsigned long dead_pid();
