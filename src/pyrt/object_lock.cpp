#include "object_lock.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "errors.h"

namespace pyrt {

uint64_t detail::fork_count = 0;

namespace {

// One mutex and condition variable for every lock of this copy of the layer: waiting is rare (two
// threads on one object at once), and a release with waiters wakes them all; each goes back to
// waiting unless its own lock was released. The mutex is held only for a few instructions at a
// time, by a waiter without the interpreter lock and by a releasing thread with it, never while
// waiting for either lock.
pthread_mutex_t g_waiting = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_released;
bool g_ready = false;

// The thread that made this process by fork(), and the fork count from which that same thread
// made each process of the line down to this one: a lock taken in one of those processes by that
// thread is still held by it here. (In the first process: no thread; every lock is held here.)
unsigned long g_forker = 0;
uint64_t g_forker_since = 0;

// How long a waiter sleeps at most before it looks again: a Ctrl-C reaches a waiting main thread
// within about this much.
constexpr long kSliceNanos = 20 * 1000 * 1000;

bool init_released() {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  const bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&g_released, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

// In the child of a fork(), before anything else runs there. A thread of the parent may have held
// the mutex, or waited on the condition variable: both are made afresh.
void after_fork_in_child() {
  pthread_mutex_init(&g_waiting, nullptr);
  init_released();
  const unsigned long me = PyThread_get_thread_ident();
  if (me != g_forker) g_forker_since = detail::fork_count;
  g_forker = me;
  ++detail::fork_count;
}

// Whether the thread holding the lock is one this process has.
bool holder_is_here(const ObjectLock& lock) {
  return lock.owner_fork == detail::fork_count || (lock.owner == g_forker && lock.owner_fork >= g_forker_since);
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// Sleeps, without the interpreter lock, until the lock is released or a slice has passed; then
// lets the main thread handle its signals and pending calls: -1 with their error.
int wait_once(ObjectLock& lock) {
  const uint64_t seen = lock.releases;
  ++lock.waiters;
  Py_BEGIN_ALLOW_THREADS;
  pthread_mutex_lock(&g_waiting);
  if (lock.releases == seen) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += kSliceNanos;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_nsec -= 1000000000L;
      ++until.tv_sec;
    }
    pthread_cond_timedwait(&g_released, &g_waiting, &until);
  }
  pthread_mutex_unlock(&g_waiting);
  Py_END_ALLOW_THREADS;
  --lock.waiters;
  return PyErr_CheckSignals() < 0 || Py_MakePendingCalls() < 0 ? -1 : 0;
}

// Makes this thread the holder, `depth` operations deep. (`releases` is left alone: waiters read it
// without the interpreter lock.)
void hold(ObjectLock& lock, unsigned long me, uint32_t depth) {
  lock.owner = me;
  lock.owner_fork = detail::fork_count;
  lock.depth = depth;
}

// The loop of enter_contended, with no error pending.
int contend(ObjectLock& lock, PyObject* object, unsigned long me) {
  // Each round looks afresh: a signal handler run by the last one may have forked.
  for (;;) {
    if (lock.depth == 0) {
      hold(lock, me, 1);
      return 0;
    }
    if (!holder_is_here(lock)) {
      hold(lock, me, 1);
      lock.waiters = 0;  // the holder's waiters are not here either
      return LOCK_TAKEN_OVER;
    }
    if (lock.owner == me) {  // this thread, which forked while inside
      hold(lock, me, lock.depth + 1);
      return 0;
    }
    if (finalizing()) {
      PyErr_Format(PyExc_RuntimeError,
                   "the %.200s object is in use by another thread, which the finalising interpreter has stopped",
                   Py_TYPE(object)->tp_name);
      return -1;
    }
    if (wait_once(lock) < 0) return -1;
  }
}

}  // namespace

int detail::enter_contended(ObjectLock& lock, PyObject* object, unsigned long me) {
  // Signal handlers run with no error pending. One pending on entry is back on return; on failure
  // the error that ended the wait takes its place when it is an interrupt over an ordinary one.
  TakenError pending = take_error();
  const int entered = contend(lock, object, me);
  if (entered < 0) keep_first_error(pending, take_error());
  restore_error(pending);
  return entered;
}

void detail::wake_waiters(ObjectLock& lock) {
  pthread_mutex_lock(&g_waiting);
  ++lock.releases;
  pthread_cond_broadcast(&g_released);
  pthread_mutex_unlock(&g_waiting);
}

int ready_object_locks() {
  if (g_ready) return 0;
  if (!init_released()) {
    PyErr_SetString(PyExc_OSError, "cannot make the condition variable of the object locks");
    return -1;
  }
  if (int rc = pthread_atfork(nullptr, nullptr, after_fork_in_child); rc != 0) {
    errno = rc;
    PyErr_SetFromErrno(PyExc_OSError);
    return -1;
  }
  g_ready = true;
  return 0;
}

}  // namespace pyrt
