// Leaves /dev/shm as it found it: at the end of the run this process's names are released and the
// names of dead test processes (death-test children) are swept; none of our own may remain. The
// test after this one (CMakeLists.txt) checks that no name of the test prefix is left at all.
#include "shm_test_env.h"

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <thread>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string> shm_entries_with_prefix(const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir("/dev/shm");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    std::string bare = name.rfind("sem.", 0) == 0 ? name.substr(4) : name;
    if (bare.rfind(prefix, 0) == 0) out.push_back(name);
  }
  closedir(d);
  return out;
}

bool shm_entry_exists(const std::string& entry) {
  struct stat st;
  return stat(("/dev/shm/" + entry).c_str(), &st) == 0;
}

unsigned long dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<unsigned long>(pid);
}

namespace {
std::vector<std::string>& swept_prefixes() {
  static std::vector<std::string> v{kTestPrefix};
  return v;
}
}  // namespace

void sweep_at_end(const std::string& prefix) { swept_prefixes().push_back(prefix); }

shm_allocator_ctx* test_shm_allocator(const std::string& tag) {
  // Never destroyed: the allocators live for the process.
  static auto* made = new std::map<std::string, shm_allocator_ctx*>;
  auto it = made->find(tag);
  if (it != made->end()) return it->second;
  std::string prefix = std::string(kTestPrefix) + "_" + tag;
  sweep_at_end(prefix);
  shm_allocator_ctx* ctx = c_nt_shm_allocator_new(prefix.c_str());
  (*made)[tag] = ctx;
  return ctx;
}

void allocate_from_threads(allocator_protocol* t) {
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::vector<void*>> live(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < kRounds; ++i) {
        void* p = c_ap_calloc(80 + 8 * (i % 40), t);
        if (!p) return;
        static_cast<unsigned char*>(p)[0] = static_cast<unsigned char>(k);
        if (i % 3 == 0)
          c_ap_free(p);
        else
          live[k].push_back(p);
      }
    });
  for (auto& th : threads) th.join();
  std::set<void*> all;
  for (int k = 0; k < kThreads; ++k) {
    EXPECT_EQ(live[k].size(), size_t{kRounds - (kRounds + 2) / 3}) << "thread " << k;
    for (void* p : live[k]) {
      EXPECT_TRUE(all.insert(p).second);  // no block handed out twice
      EXPECT_EQ(static_cast<unsigned char*>(p)[0], k);
      c_ap_free(p);
    }
  }
}

namespace {

class ShmLeftoverCheck : public ::testing::Environment {
 public:
  void TearDown() override {
    c_nt_shm_release_names();
    for (const std::string& p : swept_prefixes()) c_nt_shm_sweep_stale(p.c_str());
    std::vector<std::string> left = shm_entries_with_prefix(kTestPrefix);
    std::vector<std::string> ours;
    std::string self = "_" + hex(static_cast<unsigned long>(getpid()));
    for (const std::string& e : left)
      if (e.find(self) != std::string::npos) ours.push_back(e);
    EXPECT_TRUE(ours.empty()) << "names left behind, first: " << ours.front();
  }

 private:
  static std::string hex(unsigned long v) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%lx", v);
    return buf;
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ShmLeftoverCheck);

}  // namespace
