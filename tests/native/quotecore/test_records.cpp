/*
 * Checks the per-type tables and the record helpers: size, name, wire payload size and price
 * offset for each type code, price reads at the type's own field, cloning with deep-copied order
 * books, and the limits on book allocation and copy. Records and books come from the HeapTemplate
 * fixture's make and book helpers, and each test frees what it made.
 */
#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

// One expected row per known type code. A price_offset of 0 marks a type with no price field, and
// wire_payload is the fixed byte count the type writes after its header in the serialised form.
struct TypeRow {
  int32_t code;
  const char* name;
  size_t size;
  size_t wire_payload;
  size_t price_offset;
};

// Codes 0 and 10 share a name and size and write no payload. The tick's 112 payload bytes are only
// its flat part, because its books are written after them.
const TypeRow kTypes[] = {
    {0, "GenericMarketData", 392, 0, 0},    {1, "InternalData", 80, 8, 0},  {10, "GenericMarketData", 392, 0, 0},
    {20, "TransactionData", 184, 112, 72},  {30, "OrderData", 120, 48, 72}, {31, "TickDataLite", 152, 80, 104},
    {32, "TickData", 200, 112, 104},        {40, "BarData", 136, 64, 104},  {50, "TradeReport", 392, 320, 72},
    {51, "TradeInstruction", 296, 224, 72},
};

TEST(RecordTypes, SizesNamesPayloadsAndPriceFields) {
  for (const auto& row : kTypes) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(c_md_get_size(row.code), row.size);
    ASSERT_NE(c_md_dtype_name(row.code), nullptr);
    EXPECT_STREQ(c_md_dtype_name(row.code), row.name);
    EXPECT_EQ(c_md_wire_payload_size(row.code), row.wire_payload);
    EXPECT_EQ(c_md_price_offset(row.code), row.price_offset);
  }
}

TEST(RecordTypes, UnknownCodesHaveNoSizeNameOrPrice) {
  // The codes fall in the gaps between known ones, below zero and beyond a byte. Each one answers
  // 0 or null rather than failing.
  for (int32_t code : {-1, 2, 5, 11, 33, 52, 127, 255, 1 << 20}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(c_md_get_size(code), 0u);
    EXPECT_EQ(c_md_dtype_name(code), nullptr);
    EXPECT_EQ(c_md_wire_payload_size(code), 0u);
    EXPECT_EQ(c_md_price_offset(code), 0u);
  }
}

using Records = HeapTemplate;

// The bar's price offset, 104, is its close price, so open 1.0 and close 2.5 read back as 2.5. The
// internal type has offset 0 and reads 0.0, and a null record also reads 0.0.
TEST_F(Records, PriceIsReadAtTheTypesField) {
  auto* bar = make<md_bar_data>(DTYPE_BAR, "600000.SH");
  bar->open_price = 1.0;
  bar->close_price = 2.5;
  EXPECT_EQ(c_md_get_price(&bar->header), 2.5);
  auto* tx = make<md_transaction_data>(DTYPE_TRANSACTION, "600000.SH");
  tx->price = 10.25;
  EXPECT_EQ(c_md_get_price(&tx->header), 10.25);
  auto* internal = make<md_internal_data>(DTYPE_INTERNAL, "x");
  EXPECT_EQ(c_md_get_price(&internal->header), 0.0);
  EXPECT_EQ(c_md_get_price(nullptr), 0.0);
  c_ap_free(bar);
  c_ap_free(tx);
  c_ap_free(internal);
}

TEST_F(Records, CloneCopiesTickBooksInsteadOfSharingThem) {
  auto* tick = make<md_tick_data>(DTYPE_TICK, "600000.SH");
  tick->bid_book = book(10, 3, 1);
  auto* copy = reinterpret_cast<md_tick_data*>(c_md_record_clone(&tick->header, tmpl_));
  ASSERT_NE(copy, nullptr);
  // This compares pointers, so the clone shares the ticker text rather than copying it.
  EXPECT_EQ(copy->header.ticker, tick->header.ticker);
  ASSERT_NE(copy->bid_book, nullptr);
  // The clone's bid book is a fresh allocation with the same capacity, size and levels, which is
  // why both records can be freed on their own.
  EXPECT_NE(copy->bid_book, tick->bid_book);
  EXPECT_EQ(copy->bid_book->capacity, 10u);
  EXPECT_EQ(copy->bid_book->size, 3u);
  EXPECT_EQ(std::memcmp(copy->bid_book->levels, tick->bid_book->levels, 3 * sizeof(md_book_entry)), 0);
  EXPECT_EQ(copy->ask_book, nullptr);
  // Each record frees its own books: no double free, no leak (checked by the sanitizer build).
  c_md_record_free(&tick->header);
  c_md_record_free(&copy->header);
}

TEST_F(Records, CloneKeepsOtherRecordsByteForByte) {
  auto* tx = make<md_transaction_data>(DTYPE_TRANSACTION, "600000.SH");
  tx->price = 9.5;
  std::memset(tx->extra, 0xAB, sizeof tx->extra);
  auto* copy = c_md_record_clone(&tx->header, tmpl_);
  ASSERT_NE(copy, nullptr);
  // For a type without books, the whole struct matches, including the ticker pointer and the 0xAB
  // filler in extra.
  EXPECT_EQ(std::memcmp(copy, tx, sizeof *tx), 0);
  c_md_record_free(copy);
  c_md_record_free(&tx->header);
}

TEST_F(Records, CloneOfUnknownTypeOrNullFails) {
  md_variant header{};
  header.dtype = static_cast<md_data_type>(5);
  EXPECT_EQ(c_md_record_clone(&header, tmpl_), nullptr);
  EXPECT_EQ(c_md_record_clone(nullptr, tmpl_), nullptr);
}

// A capacity above MD_BOOK_MAX_CAPACITY is refused, up to UINT64_MAX. A zero capacity still gives
// an empty book rather than null.
TEST_F(Records, BookCapacityIsBounded) {
  EXPECT_EQ(c_md_book_new(MD_BOOK_MAX_CAPACITY + 1, tmpl_), nullptr);
  EXPECT_EQ(c_md_book_new(UINT64_MAX, tmpl_), nullptr);
  md_order_book* b = c_md_book_new(0, tmpl_);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->capacity, 0u);
  EXPECT_EQ(b->size, 0u);
  c_ap_free(b);
}

TEST_F(Records, BookCopyReadsOnlyLevelsWithinCapacity) {
  md_order_book* b = book(2, 7, -1);  // size beyond capacity must never be walked
  bool ok = true;
  // The copy clamps size to capacity, 7 down to 2, and keeps the side of -1.
  md_order_book* c = c_md_book_copy(b, tmpl_, &ok);
  ASSERT_TRUE(ok);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->size, 2u);
  EXPECT_EQ(c->capacity, 2u);
  EXPECT_EQ(c->side, -1);
  c_ap_free(b);
  c_ap_free(c);
  // A null book copies to null without clearing ok, so ok marks a failure rather than an absent
  // book.
  EXPECT_EQ(c_md_book_copy(nullptr, tmpl_, &ok), nullptr);
  EXPECT_TRUE(ok);
}

}  // namespace
