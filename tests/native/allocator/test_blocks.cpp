// Block headers, templates, size classes, watchers and ownership links.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "allocator_protocol/allocator_protocol.h"
#include "allocator_protocol/shm_allocator.h"
#include "shm_test_env.h"

namespace {

// The template built here sends blocks to this heap's free lists (OneByteBlockLayout sees
// with_freelist 1 and with_shm 0); each test gets a fresh heap. The destructor frees the template
// with free() before releasing the heap it points to.
struct HeapFixture : ::testing::Test {
  heap_allocator* heap = c_heap_allocator_new(65536, 16777216, 4096);
  allocator_protocol* tmpl = c_ap_template_new(nullptr, heap, false, false, true);
  ~HeapFixture() override {
    std::free(tmpl);
    c_heap_allocator_release(heap);
  }
};

// A block is laid out as page_block, then the protocol header (AP_HEADER_SIZE bytes, 96 here),
// then the user data; stepping back over the header and then one page_block reaches the block
// record.
page_block* block_behind(void* user) {
  return reinterpret_cast<page_block*>(static_cast<char*>(user) - AP_HEADER_SIZE) - 1;
}

// Up to 65536 bytes the class is n / 8 (104 / 8 = 13). Above that, each power-of-two band up to 16
// MiB has one class: (64 KiB, 128 KiB] is 8193 and (8 MiB, 16 MiB] is 8200. Everything larger
// shares 8201, up to UINT64_MAX - 7.
TEST(SizeClass, Table) {
  struct Case {
    uint64_t n, cls;
  };
  const Case cases[] = {
      {8, 1},
      {16, 2},
      {104, 13},
      {65528, 8191},
      {65536, 8192},
      {65544, 8193},
      {131072, 8193},
      {131080, 8194},
      {262144, 8194},
      {262152, 8195},
      {524288, 8195},
      {1u << 20, 8196},
      {2u << 20, 8197},
      {4u << 20, 8198},
      {8u << 20, 8199},
      {16u << 20, 8200},
      {(16u << 20) + 8, 8201},
      {uint64_t{1} << 40, 8201},
      {UINT64_MAX - 7, 8201},
  };
  for (const Case& c : cases) EXPECT_EQ(c_ap_size_class(c.n), c.cls) << "n=" << c.n;
}

TEST_F(HeapFixture, OneByteBlockLayout) {
  // One user byte plus the 96-byte header makes a block size of 97, rounded up to a capacity of
  // 104, which is class 13.
  void* p = c_ap_calloc(1, tmpl);
  ASSERT_NE(p, nullptr);
  page_block* b = block_behind(p);
  EXPECT_EQ(b->capacity, 104u);
  EXPECT_EQ(b->size, 97u);
  EXPECT_EQ(c_ap_size_class(b->capacity), 13u);
  allocator_protocol* h = c_ap_protocol_from_ptr(p);
  EXPECT_EQ(static_cast<void*>(h), static_cast<char*>(p) - 96);
  EXPECT_EQ(h->size, 1u);
  EXPECT_EQ(h->magic, AP_MAGIC);
  EXPECT_EQ(h->ref_count, 1);
  EXPECT_EQ(h->heap, heap);
  EXPECT_EQ(h->with_freelist, 1);
  EXPECT_EQ(h->with_shm, 0);
  EXPECT_EQ(h->shm_ctx, nullptr);
  // Freeing marks the header dead and zeroes its ref_count and the block size. The block then goes
  // to the head of its class list. The header stays readable because the page is still mapped.
  c_ap_free(p);
  EXPECT_EQ(h->magic, AP_DEALLOC_MAGIC);
  EXPECT_EQ(h->ref_count, 0);
  EXPECT_EQ(b->size, 0u);
  EXPECT_EQ(heap->free_lists[13], b);
}

// 200 bytes give a capacity of 296 (class 37); 190 bytes need 286 (class 36), and a request may
// take a block up to two classes higher.
TEST_F(HeapFixture, ReusedBlockIsZeroedAndRelinked) {
  auto* p = static_cast<unsigned char*>(c_ap_calloc(200, tmpl));
  for (int i = 0; i < 200; ++i) p[i] = 0xAB;
  c_ap_free(p);
  auto* q = static_cast<unsigned char*>(c_ap_calloc(190, tmpl));
  ASSERT_EQ(q, p);  // same class: the freed block comes back
  // The 0xAB bytes written before the free must not survive into the reused block.
  for (int i = 0; i < 190; ++i) ASSERT_EQ(q[i], 0) << i;
  allocator_protocol* h = c_ap_protocol_from_ptr(q);
  EXPECT_EQ(h->magic, AP_MAGIC);
  EXPECT_EQ(h->size, 190u);
  // The block size counts the header too: 96 + 190 = 286. The capacity stays at the freed block's
  // 296.
  EXPECT_EQ(block_behind(q)->size, 286u);
  c_ap_free(q);
}

// With a null template, or one with no back-end flags, the block comes from the C runtime: no
// heap, no shm_ctx, both flags off. Only with_lock is taken from the template, so it is 1 for bare
// and 0 for null.
TEST(Templates, NullTemplateAndNoFlagsUseTheCRuntime) {
  allocator_protocol bare{};
  bare.with_lock = 1;
  for (const allocator_protocol* t :
       {static_cast<const allocator_protocol*>(nullptr), static_cast<const allocator_protocol*>(&bare)}) {
    auto* p = static_cast<unsigned char*>(c_ap_calloc(50, t));
    ASSERT_NE(p, nullptr);
    allocator_protocol* h = c_ap_protocol_from_ptr(p);
    EXPECT_EQ(h->heap, nullptr);
    EXPECT_EQ(h->shm_ctx, nullptr);
    EXPECT_EQ(h->with_freelist, 0);
    EXPECT_EQ(h->with_shm, 0);
    EXPECT_EQ(h->with_lock, t ? 1 : 0);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(p[i], 0);
    c_ap_free(p);  // back with free(): a leak or bad free shows under the sanitizers
  }
}

// With both flags set, the shared back end wins; the heap must not map any page for it.
TEST(Templates, SharedWinsOverFreelist) {
  shm_allocator_ctx* ctx = test_shm_allocator("templates");
  ASSERT_NE(ctx, nullptr);
  heap_allocator* heap = c_heap_allocator_new(65536, 16777216, 4096);
  allocator_protocol* both = c_ap_template_new(ctx, heap, true, true, true);
  void* p = c_ap_calloc(64, both);
  ASSERT_NE(p, nullptr);
  allocator_protocol* h = c_ap_protocol_from_ptr(p);
  EXPECT_EQ(h->with_shm, 1);
  EXPECT_EQ(h->with_freelist, 0);
  EXPECT_EQ(h->heap, nullptr);
  EXPECT_EQ(h->shm_ctx, ctx);
  EXPECT_EQ(h->shm_control, ctx->control);
  EXPECT_EQ(h->with_lock, 1);
  EXPECT_EQ(heap->n_pages, 0u);
  page_block* b = block_behind(p);
  // The block lies in the page at the head of the context's page list.
  EXPECT_EQ(b->page, ctx->pages->page);
  c_ap_free(p);
  // A freed shared block goes onto the shared control's free list, not onto a heap list.
  EXPECT_EQ(ctx->control->free_lists[c_ap_size_class(b->capacity)], b);
  // The header of a live block serves as a template for a related block.
  void* q = c_ap_calloc(8, both);
  // A live block's header can serve as a template, and the new block inherits its shm_ctx.
  void* r = c_ap_calloc(500, c_ap_protocol_from_ptr(q));
  EXPECT_EQ(c_ap_protocol_from_ptr(r)->shm_ctx, ctx);
  c_ap_free(r);
  c_ap_free(q);
  std::free(both);
  c_heap_allocator_release(heap);
}

// Each size must fail rather than wrap into a small block. For example, UINT64_MAX - 95 plus the
// 96-byte header wraps to 0. Through a template or the heap the errno is ENOMEM; through the C
// runtime path only a nonzero errno is required. No page may be mapped on any failure.
TEST(Templates, ImpossibleSizesFailWithErrno) {
  heap_allocator* heap = c_heap_allocator_new(65536, 16777216, 4096);
  allocator_protocol* t = c_ap_template_new(nullptr, heap, false, false, true);
  const uint64_t sizes[] = {UINT64_MAX, UINT64_MAX - 95, UINT64_MAX - 96, UINT64_MAX - 200, uint64_t{1} << 62};
  for (uint64_t n : sizes) {
    errno = 0;
    EXPECT_EQ(c_ap_calloc(n, t), nullptr) << n;
    EXPECT_EQ(errno, ENOMEM) << n;
    errno = 0;
    EXPECT_EQ(c_ap_calloc(n, nullptr), nullptr) << n;
    EXPECT_NE(errno, 0) << n;
    errno = 0;
    EXPECT_EQ(c_heap_calloc(heap, n, nullptr), nullptr) << n;
    EXPECT_EQ(errno, ENOMEM) << n;
  }
  EXPECT_EQ(heap->n_pages, 0u);
  std::free(t);
  c_heap_allocator_release(heap);
}

// Watchers ------------------------------------------------------------------------------------

struct Seen {
  int event;
  void* data;
  void* user;
};
// Each watcher call appends one entry here, in call order; tests clear it first.
std::vector<Seen> g_seen;

void record_event(int event, void* data, void* user) { g_seen.push_back({event, data, user}); }

ap_watcher* make_watcher(ap_watcher_callback cb, void* user, ap_watcher* next) {
  // calloc leaves next and user_data zeroed until they are set below.
  auto* w = static_cast<ap_watcher*>(std::calloc(1, sizeof(ap_watcher)));
  w->callback = cb;
  w->user_data = user;
  w->next = next;
  return w;
}

TEST_F(HeapFixture, WatchersSeeAllocAndFree) {
  g_seen.clear();
  int a = 1, b = 2, c = 3;
  // List order a, (no callback), b on the template.
  tmpl->watchers = make_watcher(record_event, &a, make_watcher(nullptr, &c, make_watcher(record_event, &b, nullptr)));
  void* p = c_ap_calloc(24, tmpl);
  ASSERT_EQ(g_seen.size(), 2u);
  // On allocation the event data is the template's own data position, 96 bytes past its header,
  // not the new block.
  void* tmpl_data = reinterpret_cast<char*>(tmpl) + 96;
  EXPECT_EQ(g_seen[0].event, AP_EVENT_ALLOC);
  EXPECT_EQ(g_seen[0].data, tmpl_data);
  EXPECT_EQ(g_seen[0].user, &a);
  EXPECT_EQ(g_seen[1].user, &b);
  allocator_protocol* h = c_ap_protocol_from_ptr(p);
  // Watchers are not copied from the template into new blocks.
  EXPECT_EQ(h->watchers, nullptr);  // the new block has none of its own

  g_seen.clear();
  h->watchers = make_watcher(record_event, &c, make_watcher(record_event, &a, nullptr));
  // Free events fire in list order, with the user pointer as data.
  c_ap_free(p);  // releases the two nodes (sanitizers flag a leak otherwise)
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].event, AP_EVENT_FREE);
  EXPECT_EQ(g_seen[0].data, p);
  EXPECT_EQ(g_seen[0].user, &c);
  EXPECT_EQ(g_seen[1].user, &a);

  // The fixture's free() of the template does not walk this list, so the nodes are released here.
  for (ap_watcher* w = tmpl->watchers; w;) {
    ap_watcher* next = w->next;
    std::free(w);
    w = next;
  }
  tmpl->watchers = nullptr;
}

// Ownership ----------------------------------------------------------------------------------

void link_child(allocator_protocol* owner, allocator_protocol* child) {
  // This pushes the child at the head of the owner's list. The child's prev_sibling is left as is,
  // and it is null only because a fresh header is all zeros.
  child->owner = owner;
  child->next_sibling = owner->children;
  if (owner->children) owner->children->prev_sibling = child;
  owner->children = child;
}

// Freeing c0 removes the tail, c1 the middle and c2 the head. In each case the two remaining
// children must stay linked both ways, with a null back link at the head.
TEST_F(HeapFixture, FreeUnlinksFromOwner) {
  // Which child to free first, as index into {c0, c1, c2} where the list is c2, c1, c0.
  for (int first : {0, 1, 2}) {
    void* owner_p = c_ap_calloc(16, tmpl);
    allocator_protocol* owner = c_ap_protocol_from_ptr(owner_p);
    void* kids_p[3];
    allocator_protocol* kids[3];
    for (int i = 0; i < 3; ++i) {
      kids_p[i] = c_ap_calloc(16, tmpl);
      kids[i] = c_ap_protocol_from_ptr(kids_p[i]);
      link_child(owner, kids[i]);
    }
    c_ap_free(kids_p[first]);
    std::vector<allocator_protocol*> rest;
    for (allocator_protocol* k = owner->children; k; k = k->next_sibling) {
      if (k->next_sibling) {
        EXPECT_EQ(k->next_sibling->prev_sibling, k);
      }
      rest.push_back(k);
    }
    ASSERT_EQ(rest.size(), 2u) << first;
    for (allocator_protocol* k : rest) EXPECT_NE(k, kids[first]);
    EXPECT_EQ(owner->children->prev_sibling, nullptr);
    // The header plus 96 bytes is the user pointer. Freeing each remaining child must leave the
    // owner childless, and only then can the owner be freed.
    for (allocator_protocol* k : rest) c_ap_free(reinterpret_cast<char*>(k) + 96);
    EXPECT_EQ(owner->children, nullptr);
    c_ap_free(owner_p);
  }
}

}  // namespace
