// Shared set-up of the record-core tests: a heap-page template like the process-local one the
// modules use, and small builders of records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/c_quotecore/core/md_records.h"
#include "base/c_quotecore/core/md_wire.h"

// Gives each test a fresh heap allocator with a template on it. TearDown frees the template with
// std::free and then releases the heap, so records built from tmpl_ are never freed one by one.
class HeapTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_ = c_heap_allocator_new(65536, 16777216, 4096);
    ASSERT_NE(heap_, nullptr);
    tmpl_ = c_ap_template_new(nullptr, heap_, false, false, true);
    ASSERT_NE(tmpl_, nullptr);
  }
  void TearDown() override {
    std::free(tmpl_);
    c_heap_allocator_release(heap_);
  }

  template <class R>
  R* make(md_data_type dtype, const char* ticker, double ts = 1700000000.5) {
    // Sized by the record type through c_md_get_size; calloc zero-fills it, so every field not set
    // below starts at zero.
    auto* r = static_cast<R*>(c_ap_calloc(c_md_get_size(dtype), tmpl_));
    EXPECT_NE(r, nullptr);
    r->header.dtype = dtype;
    r->header.ticker = ticker;
    r->header.timestamp = ts;
    r->header.session.date.year = 2024;
    r->header.session.date.month = 1;
    r->header.session.date.day = 2;
    r->header.session.date.session_type = 1;
    // Every record gets these same header values; only dtype, ticker and timestamp come from the
    // arguments.
    r->header.session.time.session_phase = 208;
    return r;
  }

  // Fills all capacity levels, not only the first size of them: level i holds {100 - i, 10 * (i +
  // 1), i + 1}, so level 2 is {98, 30, 3}.
  md_order_book* book(uint64_t capacity, uint64_t size, int32_t side) {
    md_order_book* b = c_md_book_new(capacity, tmpl_);
    EXPECT_NE(b, nullptr);
    b->size = size;
    b->side = side;
    b->flag = 1;
    for (uint64_t i = 0; i < capacity; ++i) b->levels[i] = {100.0 - double(i), 10.0 * double(i + 1), i + 1};
    return b;
  }

  // Sizes the buffer with c_md_serialized_size and fails the test if c_md_serialize writes a
  // different count.
  static std::vector<char> serialize(const md_variant* r) {
    std::vector<char> out(c_md_serialized_size(r));
    size_t n = c_md_serialize(r, out.data());
    EXPECT_EQ(n, out.size());
    return out;
  }

  heap_allocator* heap_ = nullptr;
  allocator_protocol* tmpl_ = nullptr;
};
