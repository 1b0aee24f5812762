// Creating a shared-memory allocator, and sweeping the names that dead processes left behind.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "allocator_protocol/ap_internal.h"
#include "allocator_protocol/shm_allocator.h"

namespace {

constexpr const char* kShmDir = "/dev/shm";
constexpr const char* kSemPrefix = "sem.";  // how glibc stores a named semaphore in /dev/shm

// Lower-case hexadecimal pid at s; returns the character after it, or null if none.
const char* parse_pid(const char* s, unsigned long* pid) {
  const char* p = s;
  unsigned long v = 0;
  while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) {
    if (v > (ULONG_MAX >> 4)) return nullptr;
    v = v * 16 + static_cast<unsigned long>(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    ++p;
  }
  if (p == s) return nullptr;
  *pid = v;
  return p;
}

bool all_hex_or_underscore(const char* s) {
  for (; *s; ++s)
    if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f') || *s == '_')) return false;
  return true;
}

// The pid a /dev/shm entry of the allocator's form names (control, page or mutex), or 0.
unsigned long pid_of_entry(const char* entry, const char* prefix, bool* is_semaphore) {
  size_t plen = std::strlen(prefix);
  *is_semaphore = std::strncmp(entry, kSemPrefix, 4) == 0;
  const char* name = *is_semaphore ? entry + 4 : entry;
  if (std::strncmp(name, prefix, plen) != 0) return 0;
  const char* rest = name + plen;
  unsigned long pid = 0;
  const char* end;
  if (*is_semaphore) {
    if (std::strncmp(rest, "_mtx_", 5) != 0 || !(end = parse_pid(rest + 5, &pid)) || *end) return 0;
  } else if (std::strncmp(rest, "_ac_", 4) == 0) {
    if (!(end = parse_pid(rest + 4, &pid)) || *end) return 0;
  } else if (std::strncmp(rest, "_pg_", 4) == 0) {
    if (!(end = parse_pid(rest + 4, &pid)) || *end != '_' || !all_hex_or_underscore(end)) return 0;
  } else {
    return 0;
  }
  return pid;
}

// Inodes of the /dev/shm objects this process maps. A name of our own pid whose object nobody
// here maps is a leftover of an earlier process that had the same pid. (Matched by inode: a
// semaphore is mapped under the temporary name it was created with.)
std::vector<unsigned long> inodes_mapped_here(dev_t shm_dev) {
  std::vector<unsigned long> out;
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return out;
  char line[4352];
  while (std::fgets(line, sizeof(line), f)) {
    unsigned int major = 0, minor = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*s %*s %*s %x:%x %lu", &major, &minor, &inode) == 3 && inode &&
        makedev(major, minor) == shm_dev)
      out.push_back(inode);
  }
  std::fclose(f);
  return out;
}

bool process_alive(unsigned long pid) {
  if (pid > static_cast<unsigned long>(INT_MAX)) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// Opens (creating if needed) the named semaphore that stands for the allocator's mutex, checks that
// it is ours and remembers its name for removal at exit; null with *err set on failure.
sem_t* open_named_mutex(const char* system_name, int* err) {
  sem_t* mutex = sem_open(system_name, O_CREAT, 0600, 1);
  if (mutex == SEM_FAILED) {
    *err = errno;
    return nullptr;
  }
  std::string path = std::string(kShmDir) + "/" + kSemPrefix + (system_name + 1);
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_uid != geteuid()) {
    sem_close(mutex);
    *err = EACCES;
    return nullptr;
  }
  if (ap_shm_remember_semaphore(system_name) != 0) {
    sem_close(mutex);
    sem_unlink(system_name);
    *err = ENOMEM;
    return nullptr;
  }
  return mutex;
}

}  // namespace

extern "C" {

void c_nt_shm_sweep_stale(const char* prefix) {
  if (!prefix) prefix = AP_SHM_SWEEP_DEFAULT_PREFIX;
  if (prefix[0] == '/') ++prefix;
  DIR* dir = opendir(kShmDir);
  if (!dir) return;
  std::vector<std::string> candidates;
  while (dirent* ent = readdir(dir)) {
    bool sem;
    if (pid_of_entry(ent->d_name, prefix, &sem)) candidates.emplace_back(ent->d_name);
  }
  int dfd = dirfd(dir);
  uid_t uid = geteuid();
  unsigned long self = static_cast<unsigned long>(getpid());
  std::vector<unsigned long> mapped;
  bool mapped_read = false;
  for (const std::string& entry : candidates) {
    bool sem;
    unsigned long pid = pid_of_entry(entry.c_str(), prefix, &sem);
    struct stat st;
    if (fstatat(dfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != uid) continue;  // ours only
    if (pid == self) {
      if (!mapped_read) {
        mapped = inodes_mapped_here(st.st_dev);
        mapped_read = true;
      }
      bool live = false;
      for (unsigned long ino : mapped) live = live || ino == static_cast<unsigned long>(st.st_ino);
      if (live) continue;
    } else if (process_alive(pid)) {
      continue;
    }
    std::string system_name = "/" + (sem ? entry.substr(4) : entry);
    std::fprintf(stderr, "[AP] [STALE_SHM] close dangling mapping %s (pid %lu, dead)\n", system_name.c_str(), pid);
    if (sem)
      sem_unlink(system_name.c_str());
    else
      shm_unlink(system_name.c_str());
  }
  closedir(dir);
}

shm_allocator_ctx* c_nt_shm_allocator_new(const char* shm_prefix) {
  auto* ctx = static_cast<shm_allocator_ctx*>(std::calloc(1, sizeof(shm_allocator_ctx)));
  if (!ctx) return nullptr;
  if (!shm_prefix) {
    std::free(ctx);
    errno = EINVAL;
    return nullptr;
  }
  if (std::strlen(shm_prefix) >= AP_SHM_PREFIX_MAX) {
    std::fprintf(stderr, "c_nt_shm_allocator_new: shm_prefix exceeds AP_SHM_PREFIX_MAX (%zu)\n", AP_SHM_PREFIX_MAX);
    std::abort();
  }
  c_nt_shm_sweep_stale(shm_prefix);

  unsigned long pid = static_cast<unsigned long>(getpid());
  char control_name[AP_SHM_NAME_MAX];
  char mutex_name[AP_SHM_NAME_MAX];
  std::snprintf(control_name, sizeof(control_name), "%s_ac_%lx", shm_prefix, pid);
  std::snprintf(mutex_name, sizeof(mutex_name), "%s_mtx_%lx", shm_prefix, pid);

  void* view = ap_shm_map_new(control_name, sizeof(shm_allocator_control));
  if (!view) {
    int saved = errno;
    std::free(ctx);
    errno = saved;
    return nullptr;
  }
  auto* ctl = static_cast<shm_allocator_control*>(view);
  std::memset(ctl, 0, sizeof(*ctl));
  std::snprintf(ctl->name, sizeof(ctl->name), "%s", control_name);
  ctl->owner_pid = pid;
  ctl->total_mapped = 0;
  ctl->n_pages = 0;
  ctl->initial_page_size = AP_SHM_INITIAL_PAGE_SIZE;
  ctl->max_page_size = AP_SHM_MAX_PAGE_SIZE;
  ctl->page_align = AP_SHM_PAGE_ALIGN;
  std::snprintf(ctl->prefix, sizeof(ctl->prefix), "%s", shm_prefix);
  std::snprintf(ctl->mutex_name, sizeof(ctl->mutex_name), "%s", mutex_name);

  // The named mutex: created (or an existing one of ours accepted) and kept, never waited on.
  char sem_name[AP_SHM_NAME_MAX];
  c_nt_shm_system_name(mutex_name, sem_name);
  int err = 0;
  sem_t* mutex = open_named_mutex(sem_name, &err);
  if (!err) err = ap_lock_init(&ctl->lock);
  if (err) {
    ap_shm_map_drop(view);
    std::free(ctx);
    errno = err;
    return nullptr;
  }
  ap_shm_guard_lock(view, &ctl->lock);
  ctx->control = ctl;
  ctx->mapping = nullptr;
  ctx->mutex = mutex;
  ctx->pages = nullptr;
  return ctx;
}

}  // extern "C"
