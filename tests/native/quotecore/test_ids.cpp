/*
 * Checks the fixed-size id stores, running every case on both md_id and long_md_id through a typed
 * suite. Text and byte stores must fit within the type's md_id_capacity, and a refused store
 * zeroes the data but keeps the kind. Integer stores write little-endian images, and wide stores
 * leave every byte from MID_WIDE_BYTES up at zero. Every store must overwrite all earlier data, so
 * equality depends only on the kind and the latest value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/c_quotecore/core/md_id.h"

namespace {

template <class Id>
class Ids : public ::testing::Test {};
using IdTypes = ::testing::Types<md_id, long_md_id>;
TYPED_TEST_SUITE(Ids, IdTypes);

// Text of exactly cap bytes leaves no room for a NUL in data, so its length is measured within the
// area and terminator stays zero; cap + 1 bytes are refused.
TYPED_TEST(Ids, TextUpToTheDataSizeFitsAndOneMoreDoesNot) {
  constexpr size_t cap = md_id_capacity<TypeParam>;
  TypeParam id{};
  std::string fits(cap, 'x');
  EXPECT_TRUE(md_id_store(&id, MID_STRING, fits.data(), fits.size()));
  EXPECT_EQ(md_id_text_len(&id), cap);  // no NUL inside the area: measured within it
  EXPECT_EQ(id.terminator, 0);
  std::string too_long(cap + 1, 'y');
  EXPECT_FALSE(md_id_store(&id, MID_STRING, too_long.data(), too_long.size()));
  EXPECT_EQ(id.kind, MID_STRING);  // the kind is set, the data zeroed
  EXPECT_EQ(md_id_text_len(&id), 0u);
  EXPECT_EQ(md_id_bytes_len(&id), 0u);
}

TYPED_TEST(Ids, TextStopsAtItsFirstZeroAndBytesDropTrailingZeros) {
  TypeParam id{};
  const char text[] = {'a', '\0', 'b'};
  ASSERT_TRUE(md_id_store(&id, MID_STRING, text, sizeof text));
  EXPECT_EQ(md_id_text_len(&id), 1u);
  const char raw[] = {'a', 'b', '\0', '\0'};
  ASSERT_TRUE(md_id_store(&id, MID_BYTES, raw, sizeof raw));
  EXPECT_EQ(md_id_bytes_len(&id), 2u);
}

TYPED_TEST(Ids, IntegersUseLittleEndianImages) {
  TypeParam id{};
  // The value is stored low byte first: data[0] is 0x08 and data[7] is 0x01.
  md_id_store_u64(&id, 0x0102030405060708ull);
  EXPECT_EQ(id.kind, MID_UINT64);
  EXPECT_EQ(id.data[0], 0x08);
  EXPECT_EQ(id.data[7], 0x01);
  EXPECT_EQ(md_id_load_u64(&id), 0x0102030405060708ull);
  md_id_store_i64(&id, -1);
  EXPECT_EQ(id.kind, MID_INT64);
  // -1 stores eight 0xFF bytes, so no trailing zero is dropped and the byte length is 8.
  EXPECT_EQ(md_id_bytes_len(&id), 8u);
  // The third argument fills bytes 0 to 7 and the fourth fills bytes 8 to 15, so data[7] is 0 and
  // data[15] is 0xFF.
  md_id_store_128(&id, MID_INT128, 0, UINT64_MAX);
  EXPECT_EQ(id.kind, MID_INT128);
  EXPECT_EQ(id.data[15], 0xFF);
  EXPECT_EQ(id.data[7], 0x00);
  for (size_t i = MID_WIDE_BYTES; i < md_id_capacity<TypeParam>; ++i) EXPECT_EQ(id.data[i], 0) << i;
}

TYPED_TEST(Ids, ReStoringLeavesNoStaleBytes) {
  TypeParam a{}, b{};
  std::string long_text(md_id_capacity<TypeParam>, 'z');
  md_id_store(&a, MID_STRING, long_text.data(), long_text.size());
  // Storing 5 over full-capacity text must clear the rest of that text for a to equal a freshly
  // stored b.
  md_id_store_u64(&a, 5);
  md_id_store_u64(&b, 5);
  EXPECT_TRUE(md_id_equal(&a, &b));
  // The same data under another kind compares unequal.
  b.kind = MID_INT64;
  EXPECT_FALSE(md_id_equal(&a, &b));
}

TYPED_TEST(Ids, Uuid4SetsTheVersionAndVariantBitsAndKeepsEveryOtherBit) {
  // uuid.UUID(bytes_le=random) with the bits uuid.uuid4() sets, worked out by hand.
  struct Case {
    uint8_t random[16], stored[16];
  };
  // Byte 7 keeps its low four bits under a high nibble of 4, and byte 8 keeps its low six bits
  // under a top pair of 10: zeros give 0x40 and 0x80, all ones give 0x4F and 0xBF, and 7 and 8
  // give 0x47 and 0x88.
  const Case cases[] = {
      {{}, {0, 0, 0, 0, 0, 0, 0, 0x40, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x4F, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       {0, 1, 2, 3, 4, 5, 6, 0x47, 0x88, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const Case& c : cases) {
    TypeParam id{};
    // Leaves stale bytes in place first, so the zeroing past the uuid's 16 bytes is actually
    // exercised.
    md_id_store(&id, MID_STRING, "stale text beyond sixteen bytes", 31);
    md_id_store_uuid4(&id, c.random);
    EXPECT_EQ(id.kind, MID_UUID);
    EXPECT_EQ(std::memcmp(id.data, c.stored, 16), 0);
    for (size_t i = MID_WIDE_BYTES; i < md_id_capacity<TypeParam>; ++i) EXPECT_EQ(id.data[i], 0) << i;
  }
}

}  // namespace
