// Shared-memory pages: names, page headers, control counters, growth, reuse.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_protocol/allocator_protocol.h"
#include "allocator_protocol/shm_allocator.h"
#include "shm_test_env.h"

namespace {

// Rebuilds the expected page name from the prefix, this pid, the low 32 bits of the control
// block's address and the page index, all in hex; index 1 therefore ends in "_1", which the
// second-page test checks.
std::string page_name(const shm_allocator_ctx* ctx, uint64_t index) {
  char buf[256];
  std::snprintf(buf, sizeof(buf), "%s_pg_%lx_%lx_%lx", ctx->control->prefix, static_cast<unsigned long>(getpid()),
                static_cast<unsigned long>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx->control))),
                static_cast<unsigned long>(index));
  return buf;
}

off_t shm_file_size(const std::string& name) {
  struct stat st;
  // Names recorded with a leading slash are stripped so both forms find the same entry; a stat
  // failure, such as a missing entry, yields -1.
  std::string bare = name[0] == '/' ? name.substr(1) : name;
  return stat(("/dev/shm/" + bare).c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(ShmAllocator, ControlBlockAfterCreation) {
  shm_allocator_ctx* ctx = test_shm_allocator("control");
  ASSERT_NE(ctx, nullptr);
  shm_allocator_control* ctl = ctx->control;
  // The tag passed to test_shm_allocator follows kTestPrefix in every expected name, here
  // "_control" before "_ac_" and "_mtx_".
  char expect[256];
  std::snprintf(expect, sizeof(expect), "%s_control_ac_%lx", kTestPrefix, static_cast<unsigned long>(getpid()));
  EXPECT_STREQ(ctl->name, expect);
  std::snprintf(expect, sizeof(expect), "%s_control_mtx_%lx", kTestPrefix, static_cast<unsigned long>(getpid()));
  EXPECT_STREQ(ctl->mutex_name, expect);
  EXPECT_EQ(ctl->owner_pid, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(ctl->total_mapped, 0u);
  EXPECT_EQ(ctl->n_pages, 0u);
  EXPECT_STREQ(ctl->last_page_name, "");
  EXPECT_EQ(ctl->initial_page_size, 65536u);
  EXPECT_EQ(ctl->max_page_size, 16777216u);
  EXPECT_EQ(ctl->page_align, 4096u);
  // A fresh allocator has its control block and semaphore but has mapped no page yet.
  EXPECT_EQ(ctx->pages, nullptr);
  EXPECT_EQ(ctx->mapping, nullptr);
  EXPECT_NE(ctx->mutex, nullptr);
  EXPECT_EQ(shm_file_size(ctl->name), 66536);
  EXPECT_TRUE(shm_entry_exists(std::string("sem.") + ctl->mutex_name));
}

TEST(ShmAllocator, FirstAndSecondPage) {
  shm_allocator_ctx* ctx = test_shm_allocator("pages");
  ASSERT_NE(ctx, nullptr);
  shm_allocator_control* ctl = ctx->control;
  void* p = c_nt_shm_calloc(ctx, 40096, nullptr);  // 40,000 bytes plus the block header
  ASSERT_NE(p, nullptr);
  shm_page* first = ctx->pages->page;
  EXPECT_EQ(first->size, 65536u);
  // 552 + 40 + 40096 = 40688 of 65536 bytes are used, leaving 24848, too few for a second
  // 40096-byte request, so the next call must map a new page.
  EXPECT_EQ(first->used, 552u + 40 + 40096);
  EXPECT_EQ(first->offset, 0u);
  EXPECT_EQ(first->control, ctl);
  EXPECT_STREQ(first->prev_name, "");
  EXPECT_EQ(first->name, page_name(ctx, 0));
  EXPECT_EQ(static_cast<page_block*>(p)[-1].page, first);
  EXPECT_EQ(ctl->n_pages, 1u);
  EXPECT_EQ(ctl->total_mapped, 65536u);
  EXPECT_STREQ(ctl->last_page_name, first->name);
  EXPECT_EQ(shm_file_size(first->name), 65536);

  ASSERT_NE(c_nt_shm_calloc(ctx, 40096, nullptr), nullptr);  // does not fit the rest
  shm_page* second = ctx->pages->page;
  EXPECT_NE(second, first);
  // Each default page doubles the previous one; offset 65536 is the size of all earlier pages, and
  // total_mapped is 65536 + 131072 = 196608.
  EXPECT_EQ(second->size, 131072u);
  EXPECT_EQ(second->offset, 65536u);
  EXPECT_STREQ(second->prev_name, first->name);
  EXPECT_EQ(second->name, page_name(ctx, 1));
  EXPECT_EQ(std::string(second->name).substr(std::strlen(second->name) - 2), "_1");
  EXPECT_EQ(ctl->n_pages, 2u);
  EXPECT_EQ(ctl->total_mapped, 196608u);
  // The handle list is newest first: the head now holds the second page and links back to the
  // first.
  EXPECT_EQ(ctx->pages->next->page, first);
  EXPECT_EQ(ctx->pages->base, static_cast<void*>(second));
}

TEST(ShmAllocator, LargeFirstBlockDoublesThePage) {
  shm_allocator_ctx* ctx = test_shm_allocator("large");
  ASSERT_NE(ctx, nullptr);
  allocator_protocol* t = c_ap_template_new(ctx, nullptr, false, true, false);
  void* p = c_ap_calloc(70000, t);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ctx->pages->page->size, 131072u);  // 70,096 + 40 + 552 does not fit 64 KiB
  c_ap_free(p);
  std::free(t);
}

TEST(ShmAllocator, DefaultPageSizesAreCappedByTheMaximum) {
  shm_allocator_ctx* ctx = test_shm_allocator("defaults");
  ASSERT_NE(ctx, nullptr);
  // Lowering the cap stops the doubling: 65536, 131072, 262144, then 262144 again instead of
  // 524288.
  ctx->control->max_page_size = 262144;
  std::vector<uint64_t> sizes;
  for (int i = 0; i < 4; ++i) {
    shm_page_handle* h = c_nt_shm_page_new(ctx, 0, nullptr);
    ASSERT_NE(h, nullptr);
    sizes.push_back(h->page->size);
  }
  EXPECT_EQ(sizes, (std::vector<uint64_t>{65536, 131072, 262144, 262144}));
  // An explicit size of 5000 is rounded up to the 4096 alignment, giving 8192, regardless of where
  // the default sequence stands.
  shm_page_handle* odd = c_nt_shm_page_new(ctx, 5000, nullptr);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->page->size, 8192u);  // rounded up to the alignment
}

TEST(ShmAllocator, FreedBlocksGoToTheControlFreeLists) {
  shm_allocator_ctx* ctx = test_shm_allocator("reuse");
  allocator_protocol* t = c_ap_template_new(ctx, nullptr, true, true, false);
  auto* p = static_cast<unsigned char*>(c_ap_calloc(300, t));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5A, 300);
  // The test expects the block header to sit one page_block before a point 96 bytes ahead of the
  // returned pointer.
  page_block* b = reinterpret_cast<page_block*>(p - 96) - 1;
  c_ap_free(p);
  // Freeing puts the block at the head of the free list for its capacity's size class and clears
  // its recorded size.
  EXPECT_EQ(ctx->control->free_lists[c_ap_size_class(b->capacity)], b);
  EXPECT_EQ(b->size, 0u);
  // The smaller request reuses the same block and must come back zeroed despite the 0x5A fill.
  auto* q = static_cast<unsigned char*>(c_ap_calloc(290, t));
  ASSERT_EQ(q, p);
  for (int i = 0; i < 290; ++i) ASSERT_EQ(q[i], 0);
  c_ap_free(q);
  std::free(t);
}

TEST(ShmAllocator, BadArgumentsAndImpossibleSizes) {
  shm_allocator_ctx* ctx = test_shm_allocator("args");
  shm_allocator_ctx empty{};
  struct Case {
    shm_allocator_ctx* ctx;
    uint64_t n;
    int err;
  };
  // A null or zero-initialised context and a zero size give EINVAL; sizes at the top of the range
  // give ENOMEM; for 1 << 62 only a nonzero errno is required.
  const Case cases[] = {{nullptr, 8, EINVAL},
                        {&empty, 8, EINVAL},
                        {ctx, 0, EINVAL},
                        {ctx, UINT64_MAX, ENOMEM},
                        {ctx, UINT64_MAX - 700, ENOMEM},
                        {ctx, uint64_t{1} << 62, 0}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c_nt_shm_calloc(c.ctx, c.n, nullptr), nullptr) << c.n;
    if (c.err)
      EXPECT_EQ(errno, c.err) << c.n;
    else
      EXPECT_NE(errno, 0) << c.n;
  }
  // None of the refused requests leave a page mapped or counted.
  EXPECT_EQ(ctx->control->n_pages, 0u);  // nothing half-made
  EXPECT_EQ(ctx->control->total_mapped, 0u);
  errno = 0;
  EXPECT_EQ(c_nt_shm_page_new(nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // A zero-initialised context is refused by page creation as well.
  EXPECT_EQ(c_nt_shm_page_new(&empty, 0, nullptr), nullptr);
}

TEST(ShmAllocator, SlashPrefixNamesTheSystemObjectsWithoutIt) {
  std::string prefix = std::string("/") + kTestPrefix + "_slash";
  sweep_at_end(prefix);
  static shm_allocator_ctx* ctx = c_nt_shm_allocator_new(prefix.c_str());
  ASSERT_NE(ctx, nullptr);
  unsigned long pid = static_cast<unsigned long>(getpid());
  char buf[256];
  std::snprintf(buf, sizeof(buf), "%s_ac_%lx", prefix.c_str(), pid);
  // Names built from a slash prefix keep the slash in the record, while the /dev/shm entries and
  // the "sem." entry carry none.
  EXPECT_STREQ(ctx->control->name, buf);  // the record keeps the slash
  EXPECT_TRUE(shm_entry_exists(std::string(buf + 1)));
  std::snprintf(buf, sizeof(buf), "sem.%s_mtx_%lx", prefix.c_str() + 1, pid);
  EXPECT_TRUE(shm_entry_exists(buf));
  ASSERT_NE(c_nt_shm_calloc(ctx, 64, nullptr), nullptr);
  std::string pg = ctx->pages->page->name;
  EXPECT_EQ(pg[0], '/');
  EXPECT_TRUE(shm_entry_exists(pg.substr(1)));
  char sys[256];
  // A page name that already starts with a slash comes back unchanged as its system name.
  c_nt_shm_system_name(pg.c_str(), sys);
  EXPECT_EQ(std::string(sys), pg);
}

TEST(ShmAllocator, LockedTemplateAcrossThreads) {
  shm_allocator_ctx* ctx = test_shm_allocator("threads");
  allocator_protocol* t = c_ap_template_new(ctx, nullptr, true, true, false);
  allocate_from_threads(t);
  uint64_t mapped = 0;
  // After the threads finish, the sizes of all pages on the handle list must add up to the control
  // block's total_mapped, so no growth was lost or counted twice.
  for (shm_page_handle* h = ctx->pages; h; h = h->next) mapped += h->page->size;
  EXPECT_EQ(mapped, ctx->control->total_mapped);
  std::free(t);
}

}  // namespace
