// The 40-byte lock fields of the allocator layouts: a recursive pthread mutex (re-entrant like the
// critical sections these layouts were drawn for), plus a scoped holder that accepts null.
#pragma once

#include <pthread.h>

typedef pthread_mutex_t ap_critical_section;
static_assert(sizeof(ap_critical_section) == 40, "lock fields are 40 bytes in the record layouts");

extern "C" {
// Initialise a recursive mutex in place; 0 on success, else an error number.
int ap_lock_init(ap_critical_section* lock);
}

// Holds `lock` (if not null) for its scope.
class ap_lock_guard {
 public:
  explicit ap_lock_guard(ap_critical_section* lock) : lock_(lock) {
    if (lock_) pthread_mutex_lock(lock_);
  }
  ~ap_lock_guard() {
    if (lock_) pthread_mutex_unlock(lock_);
  }
  ap_lock_guard(const ap_lock_guard&) = delete;
  ap_lock_guard& operator=(const ap_lock_guard&) = delete;

 private:
  ap_critical_section* lock_;
};
