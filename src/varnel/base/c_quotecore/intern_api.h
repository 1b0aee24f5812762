// What other modules bind from the intern-string module varnel.base.c_quotecore.c_intern_string:
// its two ticker pools, and which of them a record made now interns its ticker in. Two records of
// one ticker made in the same kind of memory hold the same ticker pointer.
#pragma once

#include "allocator_protocol/ap_lock.h"
#include "base/c_quotecore/core/istr_map.h"

inline constexpr const char kInternModule[] = "varnel.base.c_quotecore.c_intern_string";
inline constexpr const char kPoolSig[] = "istr_map *";  // C_POOL, C_INTRA_POOL

// The stored copy of `len` bytes of `s` in the pool of records made with `tmpl` (the default
// template at the time): the shared-memory pool for records in shared memory, the process pool
// otherwise. Null when that pool is missing or memory runs out.
inline const char* md_intern_ticker(const allocator_protocol* tmpl, istr_map** shm_pool, istr_map** intra_pool,
                                    const char* s, size_t len, bool lock) {
  istr_map** pool_var = tmpl && tmpl->with_shm ? shm_pool : intra_pool;
  istr_map* pool = pool_var ? *pool_var : nullptr;
  if (!pool) return nullptr;
  ap_lock_guard guard(lock ? &pool->lock : nullptr);
  return c_istr_intern(pool, s, len);
}
