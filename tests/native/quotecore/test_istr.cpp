/*
 * Checks the string interning table, in which equal texts map to one stored copy whose pointer
 * stays the same across growth. Entries are keyed by exact length, either given or measured when
 * the length argument is 0, so embedded NULs and the empty text each make entries of their own. A
 * new entry goes to the head of a chain, and the table doubles its capacity when an insert finds
 * it half full. The hash is pinned to fixed values, and null arguments or a zero-capacity table
 * yield null.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/c_quotecore/core/istr_map.h"
#include "fixtures.h"

namespace {

// Interned copies live as long as the table; the fixture's heap goes away as a whole.
class Intern : public HeapTemplate {
 protected:
  void SetUp() override {
    HeapTemplate::SetUp();
    // Starts at capacity 8, so the first growth happens on the fifth insert.
    map_ = c_istr_map_new(8, tmpl_);
    ASSERT_NE(map_, nullptr);
  }
  istr_map* map_ = nullptr;
};

TEST(InternHash, Fnv1a64KnownValues) {
  // Pins the hashes of the empty, one-byte and six-byte inputs to fixed 64-bit values.
  EXPECT_EQ(c_istr_hash("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(c_istr_hash("a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(c_istr_hash("foobar", 6), 0x85944171f73967e8ull);
}

TEST_F(Intern, SameTextSamePointerCountedOnce) {
  const char* a = c_istr_intern(map_, "600000.SH", 0);
  ASSERT_NE(a, nullptr);
  std::string other = "600000.SH";
  const char* b = c_istr_intern(map_, other.c_str(), 0);
  EXPECT_EQ(a, b);
  // The result is the table's own copy, not the caller's buffer.
  EXPECT_NE(a, other.c_str());
  EXPECT_STREQ(a, "600000.SH");
  EXPECT_EQ(map_->count, 1u);
}

TEST_F(Intern, GivenLengthAndMeasuredLengthAreOneEntry) {
  // Length 2 cuts "abc" to "ab", and length 0 measures "ab" as the same two bytes, so both calls
  // find one entry.
  const char* a = c_istr_intern(map_, "abc", 2);
  const char* b = c_istr_intern(map_, "ab", 0);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "ab");
  EXPECT_EQ(map_->count, 1u);
}

TEST_F(Intern, EmbeddedNulIsStoredWholeButReadsShort) {
  const char text[] = {'a', '\0', 'b'};
  const char* s = c_istr_intern(map_, text, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "a");
  EXPECT_EQ(std::memcmp(s, text, 3), 0);
  // The three stored bytes differ from the single measured byte of "a", so that lookup misses this
  // entry.
  EXPECT_NE(c_istr_intern(map_, "a", 0), s);  // a different entry
}

TEST_F(Intern, GrowsOnlyWhenHalfFullAndReversesTheChain) {
  ASSERT_EQ(map_->capacity, 8u);
  std::vector<const char*> got;
  for (const char* t : {"t1", "t2", "t3", "t4"}) got.push_back(c_istr_intern(map_, t, 0));
  EXPECT_EQ(map_->capacity, 8u);  // the 4th went in at count 3 < 4
  EXPECT_EQ(map_->count, 4u);
  EXPECT_STREQ(map_->head->str, "t4");
  // At count 4, which is half of capacity 8, the insert first doubles the table to 16.
  const char* fifth = c_istr_intern(map_, "t5", 0);
  EXPECT_EQ(map_->capacity, 16u);
  EXPECT_EQ(map_->count, 5u);
  // Growth moved the chain in reverse (t1 first), then t5 went in front of it.
  std::vector<std::string> chain;
  for (istr_entry* e = map_->head; e; e = e->next) chain.push_back(e->str);
  EXPECT_EQ(chain, (std::vector<std::string>{"t5", "t1", "t2", "t3", "t4"}));
  // Pointers handed out before the growth stay valid and are found again.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(c_istr_intern(map_, got[i], 0), got[i]);
  EXPECT_EQ(c_istr_intern(map_, "t5", 0), fifth);
}

TEST_F(Intern, ManyStringsStayFindable) {
  std::vector<const char*> got;
  for (int i = 0; i < 2000; ++i) got.push_back(c_istr_intern(map_, std::to_string(i).c_str(), 0));
  EXPECT_EQ(map_->count, 2000u);
  // Growth keeps count at most half of capacity, so 2000 entries need at least 4000 slots.
  EXPECT_LE(map_->count, map_->capacity / 2);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(c_istr_intern(map_, std::to_string(i).c_str(), 0), got[i]);
}

TEST_F(Intern, RefusesNullArgumentsAndEmptyTables) {
  EXPECT_EQ(c_istr_intern(nullptr, "x", 0), nullptr);
  EXPECT_EQ(c_istr_intern(map_, nullptr, 0), nullptr);
  istr_map empty_map{};
  EXPECT_EQ(c_istr_intern(&empty_map, "x", 0), nullptr);  // capacity 0: refused before any use
}

TEST_F(Intern, EmptyTextIsAnEntryOfItsOwn) {
  const char* e = c_istr_intern(map_, "", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e, "");
  // The empty text gets a stored copy too, and interning it again returns the same pointer.
  EXPECT_EQ(c_istr_intern(map_, "", 0), e);
}

}  // namespace
