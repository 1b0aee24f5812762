// What this process maps and names under /dev/shm, so that
//  - the names it created are removed when it exits normally or its interpreter finalises (a POSIX
//    name outlives its process);
//  - after fork() parent and child never share record memory or free lists: just before the fork
//    the parent snapshots every shared mapping into private memory, which the child inherits and
//    moves over the shared mapping's address (the parent drops its snapshots). Taking the copy
//    before the fork means no write of the parent after fork() can slip into the child's copy.
//    The child names nothing that would outlive it (a forked child usually leaves through _exit,
//    which skips exit handlers).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "allocator_protocol/ap_internal.h"
#include "allocator_protocol/shm_allocator.h"

namespace {

struct shm_entry {
  char system_name[AP_SHM_NAME_MAX];
  void* view;  // null for a semaphore
  uint64_t size;
  void* snapshot;             // private copy taken just before a fork
  ap_critical_section* lock;  // lock inside the mapping, or null
  pid_t creator;              // only the creator removes the name
  bool named;                 // the name still exists and is ours to remove
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
shm_entry* g_entries = nullptr;
size_t g_count = 0;
size_t g_cap = 0;
bool g_forked_child = false;
ap_critical_section** g_fork_locks = nullptr;  // locks held across fork()
size_t g_fork_nlocks = 0;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void unlink_entry(shm_entry& e) {
  if (!e.named) return;
  if (e.view)
    shm_unlink(e.system_name);
  else
    sem_unlink(e.system_name);
  e.named = false;
}

void take_snapshot(shm_entry& e) {
  e.snapshot = nullptr;
  if (!e.view) return;
  void* copy = mmap(nullptr, e.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return;  // the child reports it
  std::memcpy(copy, e.view, e.size);
  e.snapshot = copy;
}

void before_fork() {
  // Page creation holds a control lock and then this registry's mutex: same order here.
  pthread_mutex_lock(&g_mutex);
  size_t n = 0;
  for (size_t i = 0; i < g_count; ++i) n += g_entries[i].lock != nullptr;
  g_fork_locks = n ? static_cast<ap_critical_section**>(std::malloc(n * sizeof(void*))) : nullptr;
  g_fork_nlocks = 0;
  if (g_fork_locks)
    for (size_t i = 0; i < g_count; ++i)
      if (g_entries[i].lock) g_fork_locks[g_fork_nlocks++] = g_entries[i].lock;
  pthread_mutex_unlock(&g_mutex);
  for (size_t i = 0; i < g_fork_nlocks; ++i) pthread_mutex_lock(g_fork_locks[i]);
  pthread_mutex_lock(&g_mutex);
  for (size_t i = 0; i < g_count; ++i) take_snapshot(g_entries[i]);
}

void after_fork_parent() {
  for (size_t i = 0; i < g_count; ++i) {
    if (g_entries[i].snapshot) munmap(g_entries[i].snapshot, g_entries[i].size);
    g_entries[i].snapshot = nullptr;
  }
  pthread_mutex_unlock(&g_mutex);
  for (size_t i = g_fork_nlocks; i-- > 0;) pthread_mutex_unlock(g_fork_locks[i]);
  std::free(g_fork_locks);
  g_fork_locks = nullptr;
  g_fork_nlocks = 0;
}

// A child that cannot get its own copy would share record memory with its parent: it stops.
void make_private(shm_entry& e) {
  if (!e.snapshot) {
    std::fprintf(stderr, "[AP] ERROR: no private copy of %s for the forked process\n", e.system_name);
    std::abort();
  }
  void* copy = e.snapshot;
  e.snapshot = nullptr;
  if (mremap(copy, e.size, e.size, MREMAP_MAYMOVE | MREMAP_FIXED, e.view) == MAP_FAILED) {
    std::fprintf(stderr, "[AP] ERROR: cannot replace %s after fork (%s)\n", e.system_name, std::strerror(errno));
    std::abort();
  }
}

void after_fork_child() {
  for (size_t i = 0; i < g_count; ++i)
    if (g_entries[i].view) make_private(g_entries[i]);
  // Only this thread exists in the child; the copies of the held locks are reset.
  for (size_t i = 0; i < g_fork_nlocks; ++i) ap_lock_init(g_fork_locks[i]);
  std::free(g_fork_locks);
  g_fork_locks = nullptr;
  g_fork_nlocks = 0;
  g_forked_child = true;
  pthread_mutex_init(&g_mutex, nullptr);
}

void at_exit() { c_nt_shm_release_names(); }

}  // namespace

// An interpreter that stops on Ctrl-C finalises and then kills itself with SIGINT again, so the
// process exit handlers never run: inside an interpreter the names also go at the end of its
// finalisation (after every Python object is gone, so no page is named later). Weak, because
// native programs without an interpreter (tests, benchmarks) link this code too.
extern "C" int Py_AtExit(void (*func)(void)) __attribute__((weak));

namespace {

void install_handlers() {
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  std::atexit(at_exit);
  // Its table is small and shared with every extension; when full, normal exit still cleans up.
  if (Py_AtExit) Py_AtExit(at_exit);
}

// Each module links its own copy of this code. A copy installs its handlers when it is loaded, not
// when it first maps a page: it may allocate from pages another copy mapped, and in a forked child
// it must still know that it is one (or a page it makes there would keep its name).
[[maybe_unused]] const bool g_handlers_at_load = (pthread_once(&g_once, install_handlers), true);

// Appends an entry; false (errno ENOMEM) when the table cannot grow.
bool remember(const char* system_name, void* view, uint64_t size, ap_critical_section* lock, bool named) {
  pthread_once(&g_once, install_handlers);
  pthread_mutex_lock(&g_mutex);
  if (g_count == g_cap) {
    size_t cap = g_cap ? g_cap * 2 : 16;
    auto* grown = static_cast<shm_entry*>(std::realloc(g_entries, cap * sizeof(shm_entry)));
    if (!grown) {
      pthread_mutex_unlock(&g_mutex);
      errno = ENOMEM;
      return false;
    }
    g_entries = grown;
    g_cap = cap;
  }
  shm_entry& e = g_entries[g_count++];
  std::memset(&e, 0, sizeof(e));
  std::snprintf(e.system_name, sizeof(e.system_name), "%s", system_name);
  e.view = view;
  e.size = size;
  e.lock = lock;
  e.creator = getpid();
  e.named = named;
  pthread_mutex_unlock(&g_mutex);
  return true;
}

bool in_forked_child() {
  pthread_mutex_lock(&g_mutex);
  bool v = g_forked_child;
  pthread_mutex_unlock(&g_mutex);
  return v;
}

}  // namespace

extern "C" {

void c_nt_shm_system_name(const char* name, char* out) {
  // Keeps the same room for the name as the "Global\" namespace leaves (248 characters).
  if (name[0] == '/') ++name;
  std::snprintf(out, AP_SHM_NAME_MAX, "/%.248s", name);
}

void* ap_shm_map_new(const char* name, uint64_t size) {
  char sys[AP_SHM_NAME_MAX];
  c_nt_shm_system_name(name, sys);
  if (size == 0 || size > static_cast<uint64_t>(INT64_MAX)) {
    errno = size ? ENOMEM : EINVAL;
    return nullptr;
  }
  int fd = shm_open(sys, O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) return nullptr;
  int err = 0;
  struct stat st;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (st.st_uid != geteuid())
    err = EACCES;
  // Reserve the storage now: a full /dev/shm is a failed allocation, not a SIGBUS on first touch.
  if (!err) err = posix_fallocate(fd, 0, static_cast<off_t>(size));
  void* view = MAP_FAILED;
  if (!err) {
    view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) err = errno;
  }
  close(fd);
  if (err) {
    shm_unlink(sys);
    errno = err;
    return nullptr;
  }
  // A forked child names nothing that would outlive it.
  bool keep_name = !in_forked_child();
  if (!keep_name) shm_unlink(sys);
  if (!remember(sys, view, size, nullptr, keep_name)) {
    munmap(view, size);
    if (keep_name) shm_unlink(sys);
    errno = ENOMEM;
    return nullptr;
  }
  return view;
}

void ap_shm_map_drop(void* view) {
  if (!view) return;
  pthread_mutex_lock(&g_mutex);
  for (size_t i = 0; i < g_count; ++i) {
    if (g_entries[i].view != view) continue;
    shm_entry e = g_entries[i];
    g_entries[i] = g_entries[--g_count];
    pthread_mutex_unlock(&g_mutex);
    if (e.creator == getpid()) unlink_entry(e);
    munmap(e.view, e.size);
    return;
  }
  pthread_mutex_unlock(&g_mutex);
}

void ap_shm_guard_lock(void* view, ap_critical_section* lock) {
  pthread_mutex_lock(&g_mutex);
  for (size_t i = 0; i < g_count; ++i)
    if (g_entries[i].view == view) g_entries[i].lock = lock;
  pthread_mutex_unlock(&g_mutex);
}

int ap_shm_remember_semaphore(const char* system_name) {
  bool keep_name = !in_forked_child();
  if (!keep_name) sem_unlink(system_name);
  return remember(system_name, nullptr, 0, nullptr, keep_name) ? 0 : -1;
}

void c_nt_shm_release_names(void) {
  pthread_mutex_lock(&g_mutex);
  pid_t self = getpid();
  for (size_t i = 0; i < g_count; ++i)
    if (g_entries[i].creator == self) unlink_entry(g_entries[i]);
  pthread_mutex_unlock(&g_mutex);
}

}  // extern "C"
