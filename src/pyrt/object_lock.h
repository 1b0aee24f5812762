// A re-entrant lock that makes each operation on one object run whole with respect to other
// threads, for objects whose operations run Python code (a dict key's hash, a logging handler, an
// override): the interpreter may switch threads there, and without it another thread's operation
// would interleave with the one under way.
//
// Every caller holds the interpreter lock, which guards the lock's fields: taking a free lock, or
// one this thread holds already (a call-out that calls the object again), is a comparison and a few
// plain writes. Only a thread that finds another thread inside waits: without the interpreter
// lock, on a condition variable that each release with waiters signals, in short slices between
// which the main thread runs its signal handlers (a Ctrl-C raises there, before the operation
// starts) and the interpreter's pending calls.
//
// A child made by fork() has only the thread that forked: a lock that another thread of the parent
// held is taken over by the first thread of the child that asks for it, which is told so (the
// object's own bookkeeping of that thread's operation is then to be forgotten too).
#pragma once
#include <Python.h>

#include <cstdint>

namespace pyrt {

// Part of the object's memory, zeroed with it (free). Fields are for this file and object_lock.cpp.
struct ObjectLock {
  unsigned long owner;  // the holder's thread id, while depth > 0
  uint64_t owner_fork;  // the fork count of the process the holder took it in
  uint32_t depth;       // the holder's operations under way (nested); 0: free
  uint32_t waiters;     // threads waiting for it
  uint64_t releases;    // releases with waiters: a waiter's wake-up condition (also guarded by the waiters' mutex)
};

namespace detail {
// Forks from the process that first loaded this copy of the layer to this one.
extern uint64_t fork_count;
int enter_contended(ObjectLock& lock, PyObject* object, unsigned long me);
void wake_waiters(ObjectLock& lock);
}  // namespace detail

inline constexpr int LOCK_TAKEN_OVER = 1;

// Enters one operation of `object` (kept alive by the caller until the matching leave): 0; or
// LOCK_TAKEN_OVER when the lock was held by a thread this process does not have (it was forked
// meanwhile), which this thread now holds instead; -1 with the error that ended a wait (a signal
// handler's KeyboardInterrupt, an interpreter finalising while another thread holds the lock,
// which it can then never release). An error pending on entry stays pending.
inline int enter(ObjectLock& lock, PyObject* object) {
  const unsigned long me = PyThread_get_thread_ident();
  if (lock.depth == 0) [[likely]] {
    lock.owner = me;
    lock.owner_fork = detail::fork_count;
    lock.depth = 1;
    return 0;
  }
  if (lock.owner == me && lock.owner_fork == detail::fork_count) {
    ++lock.depth;
    return 0;
  }
  return detail::enter_contended(lock, object, me);
}

// Leaves an operation entered by this thread; the last one frees the lock and wakes its waiters.
inline void leave(ObjectLock& lock) {
  if (--lock.depth == 0 && lock.waiters) [[unlikely]]
    detail::wake_waiters(lock);
}

// Sets up the waiters' mutex and condition variable and the fork handler of this copy of the layer;
// -1 with OSError. Called by a module's set-up before any lock of its objects is taken.
int ready_object_locks();

}  // namespace pyrt
