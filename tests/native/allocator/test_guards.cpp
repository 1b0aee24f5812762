// Every guard stop: the process must end with its message on standard error.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "allocator_protocol/allocator_protocol.h"
#include "allocator_protocol/ap_internal.h"
#include "allocator_protocol/shm_allocator.h"
#include "shm_test_env.h"

namespace {

// EXPECT_DEATH treats its message as a regular expression, so the brackets around the tag are
// escaped.
#define VIGILANT "\\[AP_ALLOC_VIGILANT\\] "

struct GuardFixture : ::testing::Test {
  heap_allocator* heap = c_heap_allocator_new(65536, 16777216, 4096);
  allocator_protocol* tmpl = c_ap_template_new(nullptr, heap, false, false, true);
  // The threadsafe style re-runs the test binary for each death test, so the dying process starts
  // fresh instead of as a fork copy of this one.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ~GuardFixture() override {
    std::free(tmpl);
    c_heap_allocator_release(heap);
  }
};

// None of these stops on null, and no header is found for null.
TEST_F(GuardFixture, FreeNullIsIgnored) {
  c_ap_free(nullptr);
  c_ap_allocator_protocol_free(nullptr);
  EXPECT_EQ(c_ap_protocol_from_ptr(nullptr), nullptr);
}

TEST_F(GuardFixture, DoubleFreeIsUseAfterFree) {
  void* p = c_ap_calloc(32, tmpl);
  c_ap_free(p);
  // After a free the header holds the dealloc magic, so the second free is caught by the pointer
  // lookup as use-after-free.
  EXPECT_DEATH(c_ap_free(p), VIGILANT "ERROR: Use-after-free detected in c_ap_protocol_from_ptr!\n" VIGILANT
                                      "Pointer 0x[0-9a-f]+ was already freed \\(dealloc magic: 0xdeaddead\\)\\.");
}

TEST_F(GuardFixture, ForeignPointerIsMagicMismatch) {
  alignas(16) static unsigned char raw[256];
  std::memset(raw, 0x11, sizeof(raw));
  // The would-be header starts at raw and is all 0x11 bytes, so the 64-bit magic reads as
  // 0x1111111111111111.
  EXPECT_DEATH(c_ap_protocol_from_ptr(raw + 96),
               VIGILANT "ERROR: Magic mismatch in c_ap_protocol_from_ptr! Not an ap-allocated pointer!\n" VIGILANT
                        "Expected: 0xcfbbbbfc, Got: 0x1111111111111111\n" VIGILANT
                        "This is likely a raw malloc / calloc'd pointer\\.");
  // c_ap_free reports the mismatch under the lookup's name because it finds the header through it.
  EXPECT_DEATH(c_ap_free(raw + 96), "Magic mismatch in c_ap_protocol_from_ptr!");
}

// Freeing from inside the FREE event leaves the dealloc magic behind. c_ap_free checks the magic
// again after its watchers and reports a double free.
void free_block_in_watcher(int, void* data, void*) { c_ap_allocator_protocol_free(c_ap_protocol_from_ptr(data)); }

void scribble_magic_in_watcher(int, void* data, void*) { c_ap_protocol_from_ptr(data)->magic = 0x1234; }

void* block_with_watcher(allocator_protocol* tmpl, ap_watcher_callback cb) {
  void* p = c_ap_calloc(32, tmpl);
  // The node carries only a callback; user_data and next stay null.
  auto* w = static_cast<ap_watcher*>(std::calloc(1, sizeof(ap_watcher)));
  w->callback = cb;
  c_ap_protocol_from_ptr(p)->watchers = w;
  return p;
}

TEST_F(GuardFixture, WatcherThatFreesTheBlockIsDoubleFree) {
  EXPECT_DEATH(c_ap_free(block_with_watcher(tmpl, free_block_in_watcher)),
               VIGILANT "ERROR: Double free detected in c_ap_free!\n" VIGILANT
                        "Pointer 0x[0-9a-f]+ was already freed \\(dealloc magic: 0xdeaddead\\)\\.");
}

TEST_F(GuardFixture, WatcherThatBreaksTheMagicIsMismatch) {
  // The magic written by the watcher is the value reported as "Got".
  EXPECT_DEATH(c_ap_free(block_with_watcher(tmpl, scribble_magic_in_watcher)), VIGILANT
               "ERROR: Magic mismatch in c_ap_free! Not an ap-allocated pointer!\n" VIGILANT
               "Expected: 0xcfbbbbfc, Got: 0x1234\n" VIGILANT "This is likely a raw malloc / calloc'd pointer\\.");
}

TEST_F(GuardFixture, SharedBlockCannotBeFreed) {
  void* p = c_ap_calloc(32, tmpl);
  // A ref_count above one stands for a buffer shared with another holder.
  c_ap_protocol_from_ptr(p)->ref_count = 2;
  EXPECT_DEATH(c_ap_free(p), VIGILANT "ERROR: c_ap_free is not allowed while buffer is shared \\(ref_count>1\\)!");
}

TEST_F(GuardFixture, OwningBlockCannotBeFreed) {
  void* owner = c_ap_calloc(32, tmpl);
  void* child = c_ap_calloc(32, tmpl);
  // Only the two links that mark ownership are set; that alone must block a plain free.
  c_ap_protocol_from_ptr(owner)->children = c_ap_protocol_from_ptr(child);
  c_ap_protocol_from_ptr(child)->owner = c_ap_protocol_from_ptr(owner);
  EXPECT_DEATH(
      c_ap_free(owner), VIGILANT
      "ERROR: c_ap_free on a buffer that still owns children! Use c_ap_free_owned to free the ownership tree!");
}

TEST_F(GuardFixture, DirtyFreshHeaderStops) {
  // A fresh header with a stale ownership link means the block's memory was written after it
  // was released; finishing it must stop rather than hand out a linked block.
  allocator_protocol h{};
  // A single non-zero link in an otherwise zeroed header is enough to stop.
  h.next_sibling = &h;
  EXPECT_DEATH(ap_finish_header(&h, 8), VIGILANT "ERROR: freshly allocated protocol header is not zeroed!");
}

TEST_F(GuardFixture, BothBackEndFlagsOnFree) {
  void* p = c_ap_calloc(32, tmpl);
  allocator_protocol* h = c_ap_protocol_from_ptr(p);
  // The fixture's template already set with_freelist, so both back ends are now claimed.
  h->with_shm = 1;
  EXPECT_DEATH(
      c_ap_allocator_protocol_free(h),
      "\\[c_ap_allocator_protocol_free\\] ERROR: Protocol cannot have both with_shm and with_freelist set to true!");
}

TEST_F(GuardFixture, LostPageLinkIsNotReused) {
  void* p = c_ap_calloc(32, tmpl);
  page_block* b = reinterpret_cast<page_block*>(c_ap_protocol_from_ptr(p)) - 1;
  void* page = b->page;
  // Without its page link the block cannot be returned. The free reports EINVAL, and the block
  // stays off its class list. The link is put back afterwards.
  b->page = nullptr;
  errno = 0;
  c_ap_free(p);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(heap->free_lists[c_ap_size_class(b->capacity)], nullptr);
  b->page = page;
}

TEST(ShmGuards, PrefixLength) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // kTestPrefix has 10 characters, so 10 + 1 + 52 = 63, the longest prefix accepted. One more
  // character must stop.
  std::string p63 = std::string(kTestPrefix) + "_" + std::string(62 - std::strlen(kTestPrefix), 'x');
  // This allocator is not made through test_shm_allocator, so its prefix is registered for the
  // end-of-run sweep here.
  sweep_at_end(p63);
  // Static, so the allocator is made once per process; a second one with this prefix would collide
  // with the first's names.
  static shm_allocator_ctx* ctx = c_nt_shm_allocator_new(p63.c_str());
  ASSERT_NE(ctx, nullptr);
  EXPECT_STREQ(ctx->control->prefix, p63.c_str());
  std::string p64 = p63 + "y";
  EXPECT_DEATH(c_nt_shm_allocator_new(p64.c_str()),
               "c_nt_shm_allocator_new: shm_prefix exceeds AP_SHM_PREFIX_MAX \\(64\\)");
}

}  // namespace
