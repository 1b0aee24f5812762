// Heap page allocator: reuse rules, page growth, bad arguments, locking.
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_protocol/allocator_protocol.h"
#include "allocator_protocol/page_carving.h"
#include "shm_test_env.h"

namespace {

struct Heap : ::testing::Test {
  heap_allocator* a = c_heap_allocator_new(65536, 16777216, 4096);
  ~Heap() override { c_heap_allocator_release(a); }
  page_block* block(void* p) { return static_cast<page_block*>(p) - 1; }
};

TEST_F(Heap, SmallClassReuseLooksTwoClassesUp) {
  // A freed block of class 13 (104 bytes) serves requests of classes 11, 12 and 13, not 14.
  struct Case {
    uint64_t n;
    bool reused;
  };
  const Case cases[] = {{81, true}, {88, true}, {96, true}, {104, true}, {112, false}, {80, false}};
  for (const Case& c : cases) {
    void* p = c_heap_calloc(a, 104, nullptr);
    ap_detail::push_free(a->free_lists, block(p));
    void* q = c_heap_calloc(a, c.n, nullptr);
    EXPECT_EQ(q == p, c.reused) << "n=" << c.n;
    if (q == p) {
      EXPECT_EQ(block(q)->capacity, 104u);  // never split
      EXPECT_EQ(block(q)->size, c.n);
    } else {
      EXPECT_EQ(a->free_lists[13], block(p));
      a->free_lists[13] = nullptr;
    }
  }
}

TEST_F(Heap, LastExactClassLooksOnlyAtItsOwnList) {
  void* big = c_heap_calloc(a, 70000, nullptr);  // class 8193
  ap_detail::push_free(a->free_lists, block(big));
  void* p = c_heap_calloc(a, 65536, nullptr);  // class 8192
  EXPECT_NE(p, big);
  EXPECT_EQ(a->free_lists[8193], block(big));
  ap_detail::push_free(a->free_lists, block(p));
  EXPECT_EQ(c_heap_calloc(a, 65528, nullptr), p);  // class 8191 may take it (c + 1)
}

TEST_F(Heap, LargeClassesAreFirstFitWithinTheirList) {
  void* b100k = c_heap_calloc(a, 100000, nullptr);
  void* b600k = c_heap_calloc(a, 600000, nullptr);
  ap_detail::push_free(a->free_lists, block(b100k));
  ap_detail::push_free(a->free_lists, block(b600k));
  void* q = c_heap_calloc(a, 70000, nullptr);  // same class 8193: whole 100,000 block
  EXPECT_EQ(q, b100k);
  EXPECT_EQ(block(q)->capacity, 100000u);
  EXPECT_EQ(block(q)->size, 70000u);
  void* r = c_heap_calloc(a, 200000, nullptr);  // class 8194 does not look at larger classes
  EXPECT_NE(r, b600k);
  EXPECT_EQ(a->free_lists[c_ap_size_class(600000)], block(b600k));

  // Within one list the first block big enough is taken, skipping smaller ones.
  void* b80k = c_heap_calloc(a, 80000, nullptr);
  void* b120k = c_heap_calloc(a, 120000, nullptr);
  ap_detail::push_free(a->free_lists, block(b120k));
  ap_detail::push_free(a->free_lists, block(b80k));  // head: 80,000
  EXPECT_EQ(c_heap_calloc(a, 100000, nullptr), b120k);
  EXPECT_EQ(a->free_lists[8193], block(b80k));
}

TEST_F(Heap, PagesGrowByDoubling) {
  std::vector<uint64_t> sizes;
  for (int i = 0; i < 2000 && a->n_pages < 4; ++i) {
    c_heap_calloc(a, 4000, nullptr);
    if (sizes.size() < a->n_pages) sizes.push_back(a->pages->size);
  }
  EXPECT_EQ(sizes, (std::vector<uint64_t>{65536, 131072, 262144, 524288}));
  // Every page keeps its chain and counters.
  uint64_t n = 0;
  for (heap_page* pg = a->pages; pg; pg = pg->next) {
    EXPECT_EQ(pg->allocator, a);
    EXPECT_LE(pg->used, pg->size);
    ++n;
  }
  EXPECT_EQ(n, a->n_pages);
}

TEST(PageGrowth, DoublingIsCappedAndLargeRequestsDoubleFurther) {
  // newest page size -> next page size, for a request that fits easily.
  uint64_t newest = 0, next = 0;
  std::vector<uint64_t> seen;
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(ap_detail::next_page_size(newest, 65536, 4096, 200, &next));
    seen.push_back(next);
    newest = next;
  }
  EXPECT_EQ(seen.front(), 65536u);
  EXPECT_EQ(seen[1], 131072u);
  EXPECT_EQ(seen[11], AP_PAGE_SIZE_CAP);
  EXPECT_EQ(seen.back(), AP_PAGE_SIZE_CAP);
  struct Case {
    uint64_t newest, initial, align, need, expect;
  };
  const Case cases[] = {
      {1024, 65536, 4096, 100, 65536},                             // newest below the floor
      {AP_PAGE_SIZE_CAP * 4, 65536, 4096, 100, AP_PAGE_SIZE_CAP},  // above the cap
      {65536, 65536, 4096, (200u << 20) + 80, 256u << 20},         // 128 KiB doubled until it fits
      {0, 5000, 4096, 100, 8192},                                  // rounded up to the alignment
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ap_detail::next_page_size(c.newest, c.initial, c.align, c.need, &next));
    EXPECT_EQ(next, c.expect) << c.newest << " " << c.need;
  }
  errno = 0;
  EXPECT_FALSE(ap_detail::next_page_size(0, 0, 4096, 100, &next));  // would never grow
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(ap_detail::next_page_size(0, 65536, 3000, 100, &next));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(ap_detail::next_page_size(0, 65536, 4096, UINT64_MAX - 10, &next));
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_FALSE(ap_detail::next_page_size(0, 65536, 1u << 20, UINT64_MAX / 2 + 2, &next));
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(Heap, SingleLargeRequestGetsItsOwnDoubledPage) {
  void* first = c_heap_calloc(a, 64, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(a->pages->size, 65536u);
  void* big = c_heap_calloc(a, 200u << 20, nullptr);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(a->n_pages, 2u);
  EXPECT_EQ(a->pages->size, 256u << 20);
  EXPECT_EQ(block(big)->page, a->pages);
}

TEST(HeapArguments, Rejected) {
  errno = 0;
  EXPECT_EQ(c_heap_calloc(nullptr, 8, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  heap_allocator* a = c_heap_allocator_new(65536, 0, 4096);
  errno = 0;
  EXPECT_EQ(c_heap_calloc(a, 0, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // A record set up by hand with no initial size must fail, not grow forever.
  a->initial_page_size = 0;
  errno = 0;
  EXPECT_EQ(c_heap_calloc(a, 8, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(a->n_pages, 0u);
  c_heap_allocator_release(a);
  struct Case {
    uint64_t initial, align;
  };
  for (Case c : {Case{0, 4096}, Case{65536, 0}, Case{65536, 3000}}) {
    errno = 0;
    EXPECT_EQ(c_heap_allocator_new(c.initial, 0, c.align), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(Heap, ForeignLockStillAllocates) {
  ap_critical_section other;
  ASSERT_EQ(ap_lock_init(&other), 0);
  for (int i = 0; i < 100; ++i) ASSERT_NE(c_heap_calloc(a, 4000, &other), nullptr);
  EXPECT_GE(a->n_pages, 3u);
  // The allocator's own lock is free again afterwards.
  EXPECT_EQ(pthread_mutex_trylock(&a->lock), 0);
  pthread_mutex_unlock(&a->lock);
  pthread_mutex_destroy(&other);
}

TEST_F(Heap, LockedTemplateAcrossThreads) {
  allocator_protocol* t = c_ap_template_new(nullptr, a, true, false, true);
  allocate_from_threads(t);
  std::free(t);
}

}  // namespace
