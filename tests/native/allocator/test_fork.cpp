// After fork() parent and child keep their own record memory and free lists.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "allocator_protocol/allocator_protocol.h"
#include "allocator_protocol/shm_allocator.h"
#include "shm_test_env.h"

namespace {

void send(int fd, char c) { ASSERT_EQ(write(fd, &c, 1), 1); }
char receive(int fd) {
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

// Child-side checks, reported as bits of the exit code.
enum : int { kSawParentWrite = 1, kStartValueWrong = 2, kParentBlockReused = 4, kNoNewPage = 8 };

TEST(Fork, ParentAndChildDoNotShareBlocksOrFreeLists) {
  shm_allocator_ctx* ctx = test_shm_allocator("fork");
  ASSERT_NE(ctx, nullptr);
  heap_allocator* heap = c_heap_allocator_new(65536, 16777216, 4096);
  allocator_protocol* templates[] = {c_ap_template_new(ctx, nullptr, true, true, false),
                                     c_ap_template_new(nullptr, heap, true, false, true)};
  for (allocator_protocol* t : templates) {
    auto* rec = static_cast<uint64_t*>(c_ap_calloc(200, t));
    auto* spare = static_cast<uint64_t*>(c_ap_calloc(200, t));
    ASSERT_NE(rec, nullptr);
    rec[0] = 1;
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      if (rec[0] != 1) bad |= kStartValueWrong;
      receive(to_child[0]);  // parent has written 2
      if (rec[0] != 1) bad |= kSawParentWrite;
      rec[0] = 3;
      c_ap_free(spare);  // onto the child's own free list only
      void* again = c_ap_calloc(200, t);
      if (again != spare) bad |= kParentBlockReused;  // the child does reuse its own
      uint64_t pages = t->with_shm ? ctx->control->n_pages : heap->n_pages;
      if (!c_ap_calloc(1 << 20, t)) bad |= kNoNewPage;  // maps a fresh page in the child
      if ((t->with_shm ? ctx->control->n_pages : heap->n_pages) != pages + 1) bad |= kNoNewPage;
      send(to_parent[1], 'x');
      _exit(bad);  // the usual way a forked child leaves
    }
    rec[0] = 2;
    send(to_child[1], 'w');
    receive(to_parent[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child check bits, shared=" << int(t->with_shm);
    EXPECT_EQ(rec[0], 2u) << "the child's write reached the parent";
    // The child's free did not put `spare` on the parent's list: the parent's next block of
    // that class is a new one, while `spare` is still live here.
    void* fresh = c_ap_calloc(200, t);
    EXPECT_NE(fresh, spare);
    EXPECT_EQ(c_ap_protocol_from_ptr(spare)->magic, AP_MAGIC);
    // The child named nothing that outlives it.
    char hexpid[32];
    snprintf(hexpid, sizeof(hexpid), "_%lx", static_cast<unsigned long>(pid));
    for (const std::string& e : shm_entries_with_prefix(kTestPrefix)) {
      std::string bare = e.rfind("sem.", 0) == 0 ? e.substr(4) : e;
      EXPECT_EQ(bare.find(std::string("_pg") + hexpid + "_"), std::string::npos) << e;
    }
    c_ap_free(fresh);
    c_ap_free(spare);
    c_ap_free(rec);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
  }
  for (allocator_protocol* t : templates) std::free(t);
  c_heap_allocator_release(heap);
}

}  // namespace
