// Names under /dev/shm: the stale sweep, our own pid's leftovers, collisions, release at exit.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_protocol/shm_allocator.h"
#include "shm_test_env.h"

namespace {

std::string hex(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%lx", v);
  return buf;
}

void make_object(const std::string& entry) {
  if (entry.rfind("sem.", 0) == 0) {
    sem_t* s = sem_open(("/" + entry.substr(4)).c_str(), O_CREAT, 0600, 1);
    ASSERT_NE(s, SEM_FAILED) << entry;
    sem_close(s);
  } else {
    int fd = shm_open(("/" + entry).c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << entry;
    close(fd);
  }
}

void remove_object(const std::string& entry) { unlink(("/dev/shm/" + entry).c_str()); }

size_t open_descriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(ShmSweep, RemovesAndReportsNamesOfDeadProcesses) {
  const std::string prefix = std::string(kTestPrefix) + "_sweep";
  unsigned long dead = dead_pid();
  unsigned long live = static_cast<unsigned long>(getppid());
  const std::vector<std::string> stale = {prefix + "_ac_" + hex(dead), prefix + "_pg_" + hex(dead) + "_12ab_0",
                                          prefix + "_pg_" + hex(dead) + "_12ab_1f",
                                          "sem." + prefix + "_mtx_" + hex(dead)};
  const std::vector<std::string> kept = {
      prefix + "_ac_" + hex(live),  // its process lives
      "sem." + prefix + "_mtx_" + hex(live),
      prefix + "_ac_" + hex(dead) + "x",         // not of the allocator's form
      prefix + "x_ac_" + hex(dead),              // another prefix
      prefix + "_mtx_" + hex(dead),              // a mutex name is a semaphore, not a mapping
      prefix + "_pg_" + hex(dead),               // a page name carries more than the pid
      prefix + "_ac_" + hex(dead) + "_foreign",  // owned by another user (below)
  };
  for (const auto& e : stale) make_object(e);
  for (const auto& e : kept) make_object(e);
  ASSERT_EQ(chown(("/dev/shm/" + kept.back()).c_str(), 12345, 12345), 0);
  std::string foreign = prefix + "_ac_" + hex(dead + 1000000);
  make_object(foreign);
  ASSERT_EQ(chown(("/dev/shm/" + foreign).c_str(), 12345, 12345), 0);

  ::testing::internal::CaptureStderr();
  c_nt_shm_sweep_stale(("/" + prefix).c_str());  // a leading slash is not part of the names
  std::string err = ::testing::internal::GetCapturedStderr();

  for (const auto& e : stale) {
    EXPECT_FALSE(shm_entry_exists(e)) << e;
    std::string shown = "/" + (e.rfind("sem.", 0) == 0 ? e.substr(4) : e);
    std::string line =
        "[AP] [STALE_SHM] close dangling mapping " + shown + " (pid " + std::to_string(dead) + ", dead)\n";
    EXPECT_NE(err.find(line), std::string::npos) << line << "in:\n" << err;
  }
  for (const auto& e : kept) {
    EXPECT_TRUE(shm_entry_exists(e)) << e;
    remove_object(e);
  }
  EXPECT_TRUE(shm_entry_exists(foreign));  // another user's: left alone
  remove_object(foreign);
}

TEST(ShmSweep, DefaultPrefix) {
  unsigned long dead = dead_pid();
  std::string entry = "c_mintrel_shm_ac_" + hex(dead);
  make_object(entry);
  ::testing::internal::CaptureStderr();
  c_nt_shm_sweep_stale(nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(shm_entry_exists(entry));
  EXPECT_NE(err.find("/" + entry + " (pid " + std::to_string(dead) + ", dead)"), std::string::npos) << err;
}

TEST(ShmAllocatorNames, LeftoverOfOurOwnPidIsStale) {
  // An earlier process with our pid died and left its names: creating must not fail on them.
  const std::string prefix = std::string(kTestPrefix) + "_ownpid";
  sweep_at_end(prefix);
  const std::string self = hex(static_cast<unsigned long>(getpid()));
  make_object(prefix + "_ac_" + self);
  make_object("sem." + prefix + "_mtx_" + self);
  make_object(prefix + "_pg_" + self + "_1_0");
  ::testing::internal::CaptureStderr();
  static shm_allocator_ctx* ctx = c_nt_shm_allocator_new(prefix.c_str());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(ctx, nullptr) << std::strerror(errno);
  EXPECT_NE(err.find("close dangling mapping /" + prefix + "_ac_" + self), std::string::npos) << err;
  EXPECT_NE(err.find("close dangling mapping /" + prefix + "_pg_" + self + "_1_0"), std::string::npos) << err;
  EXPECT_FALSE(shm_entry_exists(prefix + "_pg_" + self + "_1_0"));
  EXPECT_TRUE(shm_entry_exists(prefix + "_ac_" + self));  // now the live allocator's
  // A later sweep leaves the live allocator's names alone.
  ::testing::internal::CaptureStderr();
  c_nt_shm_sweep_stale(prefix.c_str());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(shm_entry_exists(prefix + "_ac_" + self));
  EXPECT_TRUE(shm_entry_exists("sem." + prefix + "_mtx_" + self));
}

TEST(ShmAllocatorNames, ExistingLiveControlNameIsEexist) {
  const std::string prefix = std::string(kTestPrefix) + "_taken";
  const std::string entry = prefix + "_ac_" + hex(static_cast<unsigned long>(getpid()));
  // Held and mapped by this process, so it is live and not a leftover.
  int fd = shm_open(("/" + entry).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  void* held = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(held, MAP_FAILED);
  size_t fds = open_descriptors();
  errno = 0;
  EXPECT_EQ(c_nt_shm_allocator_new(prefix.c_str()), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_TRUE(shm_entry_exists(entry));  // someone else's name is not removed
  munmap(held, 4096);
  remove_object(entry);
}

TEST(ShmAllocatorNames, ReleaseRemovesEveryNameWeCreated) {
  shm_allocator_ctx* ctx = test_shm_allocator("release");
  ASSERT_NE(ctx, nullptr);
  void* p = c_nt_shm_calloc(ctx, 1000, nullptr);
  ASSERT_NE(p, nullptr);
  std::string ac = ctx->control->name, mtx = std::string("sem.") + ctx->control->mutex_name,
              pg = ctx->pages->page->name;
  for (const auto& e : {ac, mtx, pg}) EXPECT_TRUE(shm_entry_exists(e)) << e;
  c_nt_shm_release_names();
  for (const auto& e : {ac, mtx, pg}) EXPECT_FALSE(shm_entry_exists(e)) << e;
  std::memset(p, 1, 1000);   // the memory stays mapped
  c_nt_shm_release_names();  // twice is harmless
}

}  // namespace
