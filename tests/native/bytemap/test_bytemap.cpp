// Byte-keyed map: growth, tombstones, insertion order, watchers and the refusals of bad requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "bytemap/bytemap.h"

namespace {

struct Event {
  int code;
  std::string key;
  bool value_given;
  uint64_t value_len;
};

void record_event(int event, const char* key, uint64_t key_len, void* value, uint64_t value_len, uint64_t reserved,
                  void* user) {
  EXPECT_EQ(reserved, 0u);
  static_cast<std::vector<Event>*>(user)->push_back(
      {event, key ? std::string(key, key_len) : std::string(), value != nullptr, value_len});
}

class BytemapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_ = c_heap_allocator_new(1 << 16, 1 << 20, 8);
    tmpl_ = c_ap_template_new(nullptr, heap_, true, false, true);
    map_ = c_bytemap_new(tmpl_, 8, 0);
    ASSERT_NE(map_, nullptr);
  }
  void TearDown() override {
    c_bytemap_destroy(map_);
    std::free(tmpl_);
    c_heap_allocator_release(heap_);
  }
  int set(const std::string& key, uint64_t v) { return c_bytemap_set(map_, key.data(), key.size(), &v); }
  uint64_t get(const std::string& key) {
    void* p = c_bytemap_get(map_, key.data(), key.size());
    EXPECT_NE(p, nullptr) << key;
    uint64_t v = 0;
    if (p) std::memcpy(&v, p, 8);
    return v;
  }
  std::vector<std::string> order() const {
    std::vector<std::string> keys;
    for (bytemap_entry* e = map_->first; e; e = e->next) keys.emplace_back(e->key, e->key_len);
    return keys;
  }
  // 0 empty, 1 live, 2 tombstone.
  int slot_state(uint64_t index) const {
    auto* e = reinterpret_cast<bytemap_entry*>(map_->buf + index * map_->entry_size);
    return e->occupied ? 1 : e->deleted ? 2 : 0;
  }
  // A key whose home slot (at the current capacity) is `home`.
  std::string key_with_home(uint64_t home, const std::string& prefix) const {
    for (int i = 0;; ++i) {
      std::string k = prefix + std::to_string(i);
      if (c_bytemap_hash(k.data(), k.size(), map_->seed) % map_->capacity == home) return k;
    }
  }

  heap_allocator* heap_ = nullptr;
  allocator_protocol* tmpl_ = nullptr;
  bytemap* map_ = nullptr;
};

TEST_F(BytemapTest, GrowsFrom16To32OnTheNinthKey) {
  EXPECT_EQ(map_->buf, nullptr);
  ASSERT_EQ(set("k0", 0), 0);
  EXPECT_EQ(map_->capacity, 16u);
  for (int i = 1; i < 8; ++i) ASSERT_EQ(set("k" + std::to_string(i), i), 0);
  EXPECT_EQ(map_->capacity, 16u);
  EXPECT_EQ(map_->used, 8u);
  ASSERT_EQ(set("k8", 8), 0);
  EXPECT_EQ(map_->capacity, 32u);
  EXPECT_EQ(map_->size, 9u);
  EXPECT_EQ(map_->end, map_->buf + 32 * map_->entry_size);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(get("k" + std::to_string(i)), uint64_t(i));
  // Many more keys keep every value and the order of insertion.
  std::vector<std::string> expected;
  for (int i = 0; i < 9; ++i) expected.push_back("k" + std::to_string(i));
  for (int i = 9; i < 2000; ++i) {
    ASSERT_EQ(set("k" + std::to_string(i), i), 0);
    expected.push_back("k" + std::to_string(i));
  }
  EXPECT_EQ(order(), expected);
  EXPECT_LT(2 * map_->used, map_->capacity + 2);
  for (int i = 0; i < 2000; i += 97) EXPECT_EQ(get("k" + std::to_string(i)), uint64_t(i));
}

// Insert/pop churn through ever new keys leaves tombstones behind; once they make most of the load
// a rehash drops them at the same capacity instead of doubling the table.
TEST_F(BytemapTest, ChurnThroughNewKeysKeepsTheCapacityBounded) {
  std::vector<std::string> live;
  for (int i = 0; i < 100; ++i) {
    live.push_back("live." + std::to_string(i));
    ASSERT_EQ(set(live.back(), i), 0);
  }
  EXPECT_EQ(map_->capacity, 256u);
  std::vector<Event> events;
  ASSERT_NE(c_bytemap_add_watcher(map_, record_event, &events), nullptr);
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "churn." + std::to_string(i);
    ASSERT_EQ(set(key, i), 0);
    ASSERT_EQ(c_bytemap_pop(map_, key.data(), key.size(), nullptr), 0);
  }
  // Doubled once, to the first capacity whose quarter holds the live keys, and never again.
  EXPECT_EQ(map_->capacity, 512u);
  EXPECT_EQ(map_->size, 100u);
  EXPECT_LT(2 * map_->used, map_->capacity);
  EXPECT_EQ(order(), live);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(get(live[i]), uint64_t(i));
  size_t rehashes = 0;
  for (const Event& e : events) rehashes += e.code == BYTEMAP_EVENT_REHASH;
  EXPECT_GT(rehashes, 0u);  // watchers hear of every same-capacity rehash
}

// At the growth point (2 x used >= capacity, the probe ends on an empty slot) a table whose live
// entries fill at most a quarter keeps its capacity; one more live entry and it doubles.
TEST_F(BytemapTest, GrowthKeepsTheCapacityUpToAQuarterLive) {
  for (uint64_t live : {4u, 5u}) {
    bytemap* m = c_bytemap_new(tmpl_, 8, 0);
    std::swap(m, map_);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(set("k" + std::to_string(i), i), 0);
    // A rule that would rehash a half-full table at its capacity makes no room: refused.
    uint64_t v = 1;
    EXPECT_EQ(c_bytemap_set_growing(map_, "x", 1, &v, [](const bytemap* b) { return b->capacity; }), BYTEMAP_ERR_NULL);
    EXPECT_EQ(c_bytemap_set_growing(map_, "x", 1, &v, nullptr), BYTEMAP_ERR_NULL);
    EXPECT_EQ(map_->size, 8u);
    for (uint64_t i = live; i < 8; ++i)
      ASSERT_EQ(c_bytemap_pop(map_, ("k" + std::to_string(i)).c_str(), 0, nullptr), 0);
    ASSERT_EQ(map_->capacity, 16u);
    ASSERT_EQ(map_->used, 8u);
    uint64_t home = 0;
    while (slot_state(home) != 0) ++home;  // an empty slot: the probe ends there at once
    ASSERT_EQ(set(key_with_home(home, "new"), 99), 0);
    EXPECT_EQ(map_->capacity, live == 4 ? 16u : 32u) << live << " live";
    EXPECT_EQ(map_->size, live + 1);
    EXPECT_EQ(map_->used, live + 1);
    std::vector<std::string> want;
    for (uint64_t i = 0; i < live; ++i) want.push_back("k" + std::to_string(i));
    std::vector<std::string> got = order();
    got.pop_back();
    EXPECT_EQ(got, want);
    std::swap(m, map_);
    c_bytemap_destroy(m);
  }
}

TEST_F(BytemapTest, UpdateChangesOnlyTheValueAndTellsWatchers) {
  std::vector<Event> events;
  ASSERT_NE(c_bytemap_add_watcher(map_, record_event, &events), nullptr);
  ASSERT_EQ(set("a.b", 1), 0);
  ASSERT_EQ(set("a.b", 2), 0);
  EXPECT_EQ(map_->size, 1u);
  EXPECT_EQ(map_->used, 1u);
  EXPECT_EQ(get("a.b"), 2u);
  // REHASH (first slots), INSERT, UPDATE; value events carry the slot's value and 8 bytes.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].code, BYTEMAP_EVENT_REHASH);
  EXPECT_EQ(events[0].key, "");
  EXPECT_FALSE(events[0].value_given);
  EXPECT_EQ(events[1].code, BYTEMAP_EVENT_INSERT);
  EXPECT_EQ(events[2].code, BYTEMAP_EVENT_UPDATE);
  for (int i : {1, 2}) {
    EXPECT_EQ(events[i].key, "a.b");
    EXPECT_TRUE(events[i].value_given);
    EXPECT_EQ(events[i].value_len, 8u);
  }
  uint64_t out = 0;
  ASSERT_EQ(c_bytemap_pop(map_, "a.b", 0, &out), 0);  // NUL-terminated key, length 0
  EXPECT_EQ(out, 2u);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].code, BYTEMAP_EVENT_REMOVE);
  EXPECT_EQ(events[3].key, "a.b");
  EXPECT_FALSE(events[3].value_given);
  EXPECT_EQ(events[3].value_len, 0u);
}

TEST_F(BytemapTest, PoppedSlotIsReusedWithoutRaisingUsed) {
  ASSERT_EQ(set("seed", 0), 0);  // allocate 16 slots
  std::string a = key_with_home(3, "a");
  std::string b = key_with_home(3, "b");  // collides with a, lands one slot later
  ASSERT_EQ(set(a, 1), 0);
  ASSERT_EQ(set(b, 2), 0);
  EXPECT_EQ(map_->used, 3u);
  ASSERT_EQ(c_bytemap_pop(map_, a.data(), a.size(), nullptr), 0);
  EXPECT_EQ(map_->size, 2u);
  EXPECT_EQ(map_->used, 3u);
  EXPECT_EQ(get(b), 2u);  // the probe passes the tombstone
  std::string c = key_with_home(3, "c");
  ASSERT_EQ(set(c, 3), 0);
  EXPECT_EQ(map_->used, 3u);
  auto* reused = reinterpret_cast<bytemap_entry*>(map_->buf + 3 * map_->entry_size);
  EXPECT_TRUE(reused->occupied);
  EXPECT_EQ(std::string(reused->key), c);
  // An update of a key that sits behind a tombstone never duplicates it.
  ASSERT_EQ(c_bytemap_pop(map_, c.data(), c.size(), nullptr), 0);
  ASSERT_EQ(set(b, 5), 0);
  EXPECT_EQ(map_->size, 2u);
  EXPECT_EQ(order(), (std::vector<std::string>{"seed", b}));
}

TEST_F(BytemapTest, RehashKeepsOrderAndDropsTombstones) {
  for (int i = 0; i < 7; ++i) ASSERT_EQ(set("t" + std::to_string(i), i), 0);
  ASSERT_EQ(c_bytemap_pop(map_, "t2", 2, nullptr), 0);
  ASSERT_EQ(c_bytemap_pop(map_, "t5", 2, nullptr), 0);
  EXPECT_EQ(map_->used, 7u);
  ASSERT_EQ(c_bytemap_rehash(map_, 64), 0);
  EXPECT_EQ(map_->used, 5u);
  EXPECT_EQ(map_->capacity, 64u);
  EXPECT_EQ(order(), (std::vector<std::string>{"t0", "t1", "t3", "t4", "t6"}));
  EXPECT_EQ(map_->last->next, nullptr);
  EXPECT_EQ(map_->first->prev, nullptr);
  ASSERT_EQ(c_bytemap_rehash(map_, 5), 0);  // exactly full is allowed
  EXPECT_EQ(order(), (std::vector<std::string>{"t0", "t1", "t3", "t4", "t6"}));
  for (int i : {0, 1, 3, 4, 6}) EXPECT_EQ(get("t" + std::to_string(i)), uint64_t(i));
}

TEST_F(BytemapTest, RefusesBadRequestsAndLeavesTheMapUnchanged) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(set("r" + std::to_string(i), i), 0);
  unsigned char* buf = map_->buf;
  uint64_t v = 1;
  struct Case {
    const char* what;
    int got;
    int want;
  } cases[] = {
      {"set null map", c_bytemap_set(nullptr, "x", 1, &v), BYTEMAP_ERR_NULL},
      {"set null key", c_bytemap_set(map_, nullptr, 1, &v), BYTEMAP_ERR_KEY},
      {"set empty key", c_bytemap_set(map_, "", 0, &v), BYTEMAP_ERR_KEY},
      {"set null value", c_bytemap_set(map_, "x", 1, nullptr), BYTEMAP_ERR_VALUE},
      {"set key length without room for NUL", c_bytemap_set(map_, "x", UINT64_MAX, &v), BYTEMAP_ERR_NO_MEMORY},
      {"pop null map", c_bytemap_pop(nullptr, "x", 1, nullptr), BYTEMAP_ERR_NULL},
      {"pop null key", c_bytemap_pop(map_, nullptr, 1, nullptr), BYTEMAP_ERR_NULL},
      {"pop empty key", c_bytemap_pop(map_, "", 0, nullptr), BYTEMAP_ERR_KEY},
      {"pop absent", c_bytemap_pop(map_, "absent", 6, nullptr), BYTEMAP_ERR_NOT_FOUND},
      {"rehash null", c_bytemap_rehash(nullptr, 16), BYTEMAP_ERR_NULL},
      {"rehash zero", c_bytemap_rehash(map_, 0), BYTEMAP_ERR_NULL},
      {"rehash below size", c_bytemap_rehash(map_, 4), BYTEMAP_ERR_NULL},
      {"rehash above largest", c_bytemap_rehash(map_, BYTEMAP_MAX_CAPACITY + 1), BYTEMAP_ERR_NULL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(map_->buf, buf);
  EXPECT_EQ(map_->size, 5u);
  EXPECT_EQ(c_bytemap_get(map_, "x", 1), nullptr);
  EXPECT_EQ(c_bytemap_get(nullptr, "x", 1), nullptr);

  // Slot arithmetic that would wrap is refused, not turned into a short array.
  bytemap* wide = c_bytemap_new(tmpl_, UINT64_MAX / 2, 0);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(c_bytemap_set(wide, "x", 1, &v), BYTEMAP_ERR_NO_MEMORY);
  EXPECT_EQ(wide->buf, nullptr);
  // A slot size that does not follow from the value area marks a map that is not one of ours.
  wide->entry_size = 64;
  EXPECT_EQ(c_bytemap_set(wide, "x", 1, &v), BYTEMAP_ERR_NULL);
  c_bytemap_destroy(wide);
  EXPECT_EQ(c_bytemap_new(tmpl_, 4, 0), nullptr);
}

TEST_F(BytemapTest, PopCopiesOnlyTheBytesAnInsertWrote) {
  bytemap* big = c_bytemap_new(tmpl_, 32, 0);
  uint64_t v = 0x1122334455667788ull;
  ASSERT_EQ(c_bytemap_set(big, "k", 1, &v), 0);
  unsigned char out[16];
  std::memset(out, 0xAB, sizeof out);
  ASSERT_EQ(c_bytemap_pop(big, "k", 1, out), 0);
  EXPECT_EQ(std::memcmp(out, &v, 8), 0);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(out[i], 0xAB);
  c_bytemap_destroy(big);
}

TEST_F(BytemapTest, SeedChangesTheHashAndStillFindsKeys) {
  bytemap* seeded = c_bytemap_new(tmpl_, 8, 12345);
  EXPECT_NE(c_bytemap_hash("abc", 3, 12345), c_bytemap_hash("abc", 3, 0));
  uint64_t v = 7;
  ASSERT_EQ(c_bytemap_set(seeded, "abc", 3, &v), 0);
  EXPECT_EQ(seeded->first->hash, c_bytemap_hash("abc", 3, 12345));
  EXPECT_NE(c_bytemap_get(seeded, "abc", 0), nullptr);
  c_bytemap_destroy(seeded);
}

TEST_F(BytemapTest, WatchersRunInOrderAndCanBeRemoved) {
  std::vector<Event> first, second;
  bytemap_watcher* w1 = c_bytemap_add_watcher(map_, record_event, &first);
  bytemap_watcher* w2 = c_bytemap_add_watcher(map_, record_event, &second);
  bytemap_watcher* silent = c_bytemap_add_watcher(map_, nullptr, nullptr);
  ASSERT_TRUE(w1 && w2 && silent);
  ASSERT_EQ(set("x", 1), 0);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 2u);
  ASSERT_EQ(c_bytemap_remove_watcher(map_, w1), 0);
  EXPECT_EQ(c_bytemap_remove_watcher(map_, w1), BYTEMAP_ERR_NOT_FOUND);
  ASSERT_EQ(set("y", 2), 0);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 3u);
  c_bytemap_notify(BYTEMAP_EVENT_UPDATE, nullptr, "x", 1, nullptr, 0);  // null map: nothing
}

}  // namespace
