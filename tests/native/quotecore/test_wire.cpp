/*
 * Checks the byte form of records: a type byte, an 8-byte timestamp, 48 session bytes, a 32-bit
 * ticker length, the ticker text and a NUL, then the type's fixed payload, and for ticks a bid
 * book and an ask book. An absent book is a 0 byte; a present one has a 19-byte head followed by
 * 24-byte levels. The tests serialise fixture-made records, read them back through the
 * length-checked reader and compare bytes and statuses. They also feed it truncated, inconsistent
 * and random input, which it must refuse with a status.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <array>
#include <random>

#include "fixtures.h"

namespace {

using Wire = HeapTemplate;

// This reads through memcpy because offsets such as 57 or 71 are not aligned for the type read.
template <class T>
T at(const std::vector<char>& b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// The reader is given the input length so it can refuse to read past it, and it reports why
// through s.
md_variant* read(const std::vector<char>& b, const allocator_protocol* t, md_wire_status* s) {
  return c_md_deserialize_checked(b.data(), b.size(), t, s);
}

// Traced offsets: type byte at 0, timestamp at 1, session at 9 to 56, ticker length at 57, text at
// 61 to 69, NUL at 70, price at 71, volume at 79 (a double, even though it is set from 300), side
// at 87 and 92 extra bytes at 91. The total is 62 + 9 + 112 = 183.
TEST_F(Wire, TransactionBytesAreLaidOutAsDocumented) {
  auto* tx = make<md_transaction_data>(DTYPE_TRANSACTION, "600000.SH", 1700000000.25);
  tx->price = 10.5;
  tx->volume = 300;
  tx->side = 10;
  for (size_t i = 0; i < sizeof tx->extra; ++i) tx->extra[i] = static_cast<uint8_t>(i);
  std::vector<char> b = serialize(&tx->header);
  ASSERT_EQ(b.size(), 183u);
  EXPECT_EQ(b[0], 20);
  EXPECT_EQ(at<double>(b, 1), 1700000000.25);
  EXPECT_EQ(std::memcmp(b.data() + 9, &tx->header.session, 48), 0);
  EXPECT_EQ(at<uint32_t>(b, 57), 9u);
  EXPECT_EQ(std::string(b.data() + 61, 9), "600000.SH");
  EXPECT_EQ(b[70], 0);
  EXPECT_EQ(at<double>(b, 71), 10.5);
  EXPECT_EQ(at<double>(b, 79), 300.0);
  EXPECT_EQ(at<int32_t>(b, 87), 10);
  EXPECT_EQ(std::memcmp(b.data() + 91, tx->extra, 92), 0);
  c_ap_free(tx);
}

TEST_F(Wire, TickWithOneBookHasTheDocumentedLength) {
  auto* tick = make<md_tick_data>(DTYPE_TICK, "600000.SH");
  tick->bid_book = book(10, 3, 1);
  std::vector<char> b = serialize(&tick->header);
  const size_t n = 9;
  // The length is 62 + 9 for the header, 112 for the flat tick part, 19 + 3 * 24 for the bid book
  // and 1 for the absent ask book: 274 bytes.
  ASSERT_EQ(b.size(), 62 + n + 112 + (19 + 72) + 1);
  // Bid book head: presence byte, capacity u64 at +1, size u64 at +9, side byte at +17, then the
  // levels from +19, the first priced 100.0.
  size_t book_at = 62 + n + 112;
  EXPECT_EQ(b[book_at], 1);
  EXPECT_EQ(at<uint64_t>(b, book_at + 1), 10u);
  EXPECT_EQ(at<uint64_t>(b, book_at + 9), 3u);
  EXPECT_EQ(b[book_at + 17], 1);
  EXPECT_EQ(b[book_at + 18], 1);
  EXPECT_EQ(at<double>(b, book_at + 19), 100.0);
  EXPECT_EQ(b.back(), 0);  // absent ask book
  c_md_record_free(&tick->header);
}

// Round trip of every record type: the same bytes come back, the ticker points into the input.
TEST_F(Wire, EveryTypeRoundTrips) {
  // Codes 0 and 10 write no payload, so their form is just 62 bytes plus the 10-character ticker.
  for (int32_t code : {1, 10, 0, 20, 30, 31, 32, 40, 50, 51}) {
    SCOPED_TRACE(code);
    size_t size = c_md_get_size(code);
    auto* r = static_cast<md_variant*>(c_ap_calloc(size, tmpl_));
    ASSERT_NE(r, nullptr);
    r->dtype = static_cast<md_data_type>(code);
    r->ticker = "IF2401.CFE";
    r->timestamp = 1704160000.0 + code;
    r->session.time.hour = 10;
    r->session.date.year = 2024;
    // A tick's books are not flat bytes, so only its flat part is filled. The pattern i * 7 + code
    // starts 72 bytes into the record and differs by type.
    size_t flat = code == DTYPE_TICK ? MD_TICK_FLAT_PAYLOAD : c_md_wire_payload_size(code);
    for (size_t i = 0; i < flat; ++i) reinterpret_cast<uint8_t*>(r)[72 + i] = uint8_t(i * 7 + code);
    if (code == DTYPE_TICK) {
      auto* t = reinterpret_cast<md_tick_data*>(r);
      t->bid_book = book(5, 5, 1);
      t->ask_book = book(4, 2, -1);
    }
    std::vector<char> b = serialize(r);
    md_wire_status s;
    md_variant* back = read(b, tmpl_, &s);
    ASSERT_NE(back, nullptr) << c_md_wire_status_text(s);
    EXPECT_EQ(s, MD_WIRE_OK);
    EXPECT_EQ(back->dtype, code);
    EXPECT_EQ(back->timestamp, r->timestamp);
    // The ticker is not copied: it points at offset 61 inside b, so b must outlive back.
    EXPECT_EQ(back->ticker, b.data() + 61);
    EXPECT_EQ(std::memcmp(&back->session, &r->session, 48), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(back) + 72, reinterpret_cast<char*>(r) + 72, flat), 0);
    // Re-serialising the read record gives exactly the input bytes.
    EXPECT_EQ(serialize(back), b);
    if (code == 0 || code == 10) {
      EXPECT_EQ(b.size(), 62u + 10u);
    }
    c_md_record_free(back);
    c_md_record_free(r);
  }
}

// The bid book holds 2 levels but carries 5. The reader keeps 2 yet steps over all 5 to find the
// ask book, whose first price is 20.0.
TEST_F(Wire, BookSizeBeyondCapacityIsCappedAndTheNextBookStillFound) {
  auto* tick = make<md_tick_data>(DTYPE_TICK, "T");
  std::vector<char> b = serialize(&tick->header);  // both books absent: two 0 bytes at the end
  // This drops the two absence bytes so two present books can be appended in their place.
  b.resize(b.size() - 2);
  // bid: capacity 2, size 5 (five levels in the bytes); ask: capacity 1, size 1.
  auto push_book = [&](uint64_t cap, uint64_t size, uint8_t side, double first) {
    b.push_back(1);
    b.insert(b.end(), reinterpret_cast<char*>(&cap), reinterpret_cast<char*>(&cap) + 8);
    b.insert(b.end(), reinterpret_cast<char*>(&size), reinterpret_cast<char*>(&size) + 8);
    b.push_back(static_cast<char>(side));
    b.push_back(1);
    for (uint64_t i = 0; i < size; ++i) {
      md_book_entry e{first + double(i), 1.0, i};
      b.insert(b.end(), reinterpret_cast<char*>(&e), reinterpret_cast<char*>(&e) + 24);
    }
  };
  push_book(2, 5, 1, 10.0);
  push_book(1, 1, 0xFE, 20.0);
  md_wire_status s;
  auto* back = reinterpret_cast<md_tick_data*>(read(b, tmpl_, &s));
  ASSERT_NE(back, nullptr) << c_md_wire_status_text(s);
  ASSERT_NE(back->bid_book, nullptr);
  EXPECT_EQ(back->bid_book->size, 2u);
  EXPECT_EQ(back->bid_book->levels[1].price, 11.0);
  ASSERT_NE(back->ask_book, nullptr);
  EXPECT_EQ(back->ask_book->levels[0].price, 20.0);
  EXPECT_EQ(back->ask_book->side, 0xFE);  // the side byte is zero-extended
  c_md_record_free(&back->header);
  c_md_record_free(&tick->header);
}

TEST_F(Wire, UnknownTypeAndEmptyTickerForms) {
  auto* tx = make<md_transaction_data>(DTYPE_TRANSACTION, "");
  std::vector<char> b = serialize(&tx->header);
  // An empty ticker leaves only the 62 fixed header bytes before the 112-byte payload.
  EXPECT_EQ(b.size(), 62u + 112u);
  md_wire_status s;
  md_variant* back = read(b, tmpl_, &s);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->ticker, nullptr);  // length 0 reads back as a null ticker
  c_md_record_free(back);
  // Type code 5 is unknown, so the checked reader reports MD_WIRE_UNKNOWN_TYPE and the unchecked
  // one returns null.
  b[0] = 5;
  EXPECT_EQ(read(b, tmpl_, &s), nullptr);
  EXPECT_EQ(s, MD_WIRE_UNKNOWN_TYPE);
  EXPECT_EQ(c_md_deserialize(b.data(), tmpl_), nullptr);
  // Read as -20, the byte must not be taken for transaction type 20.
  b[0] = static_cast<char>(0xEC);  // read as a signed byte: -20
  EXPECT_EQ(read(b, tmpl_, &s), nullptr);
  EXPECT_EQ(s, MD_WIRE_UNKNOWN_TYPE);
  c_ap_free(tx);
}

TEST_F(Wire, NullInputAndNullRecord) {
  md_wire_status s;
  // A null buffer reports MD_WIRE_NULL_INPUT even when a length of 100 is given. A null record has
  // size 0 and writes 0 bytes.
  EXPECT_EQ(c_md_deserialize_checked(nullptr, 100, tmpl_, &s), nullptr);
  EXPECT_EQ(s, MD_WIRE_NULL_INPUT);
  EXPECT_EQ(c_md_deserialize(nullptr, tmpl_), nullptr);
  EXPECT_EQ(c_md_serialized_size(nullptr), 0u);
  char out[8];
  EXPECT_EQ(c_md_serialize(nullptr, out), 0u);
}

// Every proper prefix of a valid form is refused without reading past it (the sanitizer build
// checks the reads: each prefix is copied into a buffer of exactly its length).
TEST_F(Wire, EveryTruncationIsRefused) {
  auto* tick = make<md_tick_data>(DTYPE_TICK, "600000.SH");
  tick->bid_book = book(3, 3, 1);
  tick->ask_book = book(3, 2, -1);
  std::vector<char> b = serialize(&tick->header);
  // Every length from 0 up to one byte short of the full form is tried.
  for (size_t len = 0; len < b.size(); ++len) {
    std::vector<char> cut(b.begin(), b.begin() + len);
    // An empty vector's data() may be null, which would report null input instead of truncation.
    // The zero-length case therefore passes the full buffer with length 0.
    const char* start = len ? cut.data() : b.data();
    md_wire_status s;
    EXPECT_EQ(c_md_deserialize_checked(start, len, tmpl_, &s), nullptr) << len;
    EXPECT_EQ(s, MD_WIRE_TRUNCATED) << len;
  }
  c_md_record_free(&tick->header);
}

struct Mutation {
  const char* what;
  size_t offset_from_book;  // offset inside the bid book's byte form
  uint64_t value;
  md_wire_status expected;
};

TEST_F(Wire, InconsistentBooksAreRefused) {
  // book_at is 62 + 9 + 112 = 183. A size of 4 with capacity 3 makes the reader expect 4 levels,
  // but only 3 follow, so the input counts as truncated. A size whose level bytes overflow is also
  // truncated, while the overflowing capacity fails the cap check first.
  const Mutation cases[] = {
      {"capacity above the cap", 1, MD_BOOK_MAX_CAPACITY + 1, MD_WIRE_BOOK_TOO_LARGE},
      {"capacity that overflows 24 * capacity", 1, UINT64_MAX / 8, MD_WIRE_BOOK_TOO_LARGE},
      {"size beyond the input", 9, 4, MD_WIRE_TRUNCATED},
      {"size that overflows 24 * size", 9, (UINT64_MAX / 24) + 2, MD_WIRE_TRUNCATED},
      {"presence marker 2", 0, 2, MD_WIRE_BAD_BOOK},
  };
  auto* tick = make<md_tick_data>(DTYPE_TICK, "600000.SH");
  tick->bid_book = book(3, 3, 1);
  std::vector<char> good = serialize(&tick->header);
  size_t book_at = 62 + 9 + 112;
  for (const auto& m : cases) {
    SCOPED_TRACE(m.what);
    std::vector<char> b = good;
    if (m.offset_from_book == 0)
      b[book_at] = static_cast<char>(m.value);
    else
      std::memcpy(b.data() + book_at + m.offset_from_book, &m.value, 8);
    md_wire_status s;
    EXPECT_EQ(read(b, tmpl_, &s), nullptr);
    EXPECT_EQ(s, m.expected);
  }
  c_md_record_free(&tick->header);
}

TEST_F(Wire, TickerLengthMustStayInsideTheInputAndEndInNul) {
  auto* tx = make<md_transaction_data>(DTYPE_TRANSACTION, "600000.SH");
  std::vector<char> good = serialize(&tx->header);
  md_wire_status s;
  // The three lengths are the whole input, exactly the rest after offset 61 (which leaves no room
  // for the NUL) and UINT32_MAX.
  for (uint32_t n : {uint32_t(good.size()), uint32_t(good.size() - 61), UINT32_MAX}) {
    std::vector<char> b = good;
    std::memcpy(b.data() + 57, &n, 4);
    EXPECT_EQ(read(b, tmpl_, &s), nullptr) << n;
    EXPECT_EQ(s, MD_WIRE_TRUNCATED) << n;
  }
  // Offset 70 holds the NUL after the 9-character text. Offsets 61 and 65 are the first and the
  // fifth text character.
  for (size_t at : {size_t(70), size_t(61), size_t(65)}) {
    std::vector<char> b = good;
    b[at] = at == 70 ? 'X' : '\0';  // no NUL after the text, or one inside it
    EXPECT_EQ(read(b, tmpl_, &s), nullptr) << at;
    EXPECT_EQ(s, MD_WIRE_BAD_TICKER) << at;
  }
  c_ap_free(tx);
}

// Random bytes and random mutations of valid forms: a record or a refusal, never a bad read.
TEST_F(Wire, RandomAndMutatedInputNeverReadsOutOfBounds) {
  // A fixed seed makes any failure repeat on the next run.
  std::mt19937_64 rng(12345);
  auto* tick = make<md_tick_data>(DTYPE_TICK, "600000.SH");
  tick->bid_book = book(4, 4, 1);
  tick->ask_book = book(2, 1, -1);
  auto* tx = make<md_transaction_data>(DTYPE_TRANSACTION, "AAPL");
  const std::vector<char> seeds[] = {serialize(&tick->header), serialize(&tx->header)};
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<char> b;
    // One round in four is random bytes under 400 long. Half of those get a real type byte so they
    // pass the type check and reach the deeper checks.
    if (round % 4 == 0) {
      b.resize(rng() % 400);
      for (auto& c : b) c = static_cast<char>(rng());
      if (!b.empty() && rng() % 2) b[0] = static_cast<char>(std::array<int, 4>{20, 30, 31, 32}[rng() % 4]);
    } else {
      // The other rounds flip 1 to 4 bytes of a valid form, and a third of them are also truncated
      // to a random length.
      b = seeds[rng() % 2];
      int flips = 1 + int(rng() % 4);
      for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<char>(rng());
      if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
    }
    md_wire_status s;
    md_variant* r = c_md_deserialize_checked(b.data(), b.size(), tmpl_, &s);
    if (r) {
      ++accepted;
      // An accepted record serialises again within bounds.
      std::vector<char> again = serialize(r);
      // The reader clamps oversized books and adds no bytes, so the test expects the re-serialised
      // form to be no longer than the input.
      EXPECT_LE(again.size(), b.size());
      c_md_record_free(r);
    } else {
      EXPECT_NE(s, MD_WIRE_OK);
    }
  }
  // Some inputs must be accepted, or the loop would only ever exercise refusal.
  EXPECT_GT(accepted, 0);
  c_md_record_free(&tick->header);
  c_ap_free(tx);
}

TEST_F(Wire, SerialisingNeverWalksPastBookCapacity) {
  auto* tick = make<md_tick_data>(DTYPE_TICK, "T");
  tick->bid_book = book(2, 9, 1);  // size beyond capacity
  std::vector<char> b = serialize(&tick->header);
  // A size of 9 over capacity 2 is written as 2 levels: 62 + 1 + 112 + (19 + 48) + 1 = 243, with
  // the size field at 63 + 112 + 9 reading 2.
  EXPECT_EQ(b.size(), 62u + 1 + 112 + (19 + 48) + 1);
  EXPECT_EQ(at<uint64_t>(b, 63 + 112 + 9), 2u);
  c_md_record_free(&tick->header);
}

// A null allocator template on reading, with a record built on the stack, still round-trips.
TEST(WireNoTemplate, CallocBackedRecordsRoundTrip) {
  md_transaction_data tx{};
  tx.header.dtype = DTYPE_TRANSACTION;
  tx.header.ticker = "X";
  std::vector<char> b(c_md_serialized_size(&tx.header));
  ASSERT_EQ(c_md_serialize(&tx.header, b.data()), b.size());
  md_variant* back = c_md_deserialize(b.data(), nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->dtype, DTYPE_TRANSACTION);
  c_md_record_free(back);
}

}  // namespace

// What a ticker may hold is what the byte form brings back unchanged: the refusal and the reader
// agree on every case.
TEST(WireTicker, RefusedExactlyWhenItWouldNotComeBack) {
  struct Case {
    std::string text;
    bool kept;
  };
  // Kept: non-empty texts without NUL, including a single space, non-ASCII bytes and 300
  // characters, too long for one byte of length. Refused: empty text, a NUL inside the text and a
  // lone NUL.
  const Case cases[] = {{"600000.SH", true},           {" ", true}, {"\xc3\xa9", true},
                        {std::string(300, 'x'), true}, {"", false}, {std::string("60\0000", 5), false},
                        {std::string(1, '\0'), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c_md_ticker_refusal(c.text.data(), c.text.size()) == nullptr, c.kept) << c.text.size();
    md_internal_data rec{};
    rec.header.dtype = DTYPE_INTERNAL;
    rec.header.ticker = c.text.c_str();
    std::vector<char> b(c_md_serialized_size(&rec.header));
    c_md_serialize(&rec.header, b.data());
    md_variant* back = c_md_deserialize_checked(b.data(), b.size(), nullptr, nullptr);
    // A kept text must come back byte for byte; a refused one comes back null or different.
    bool same = back && back->ticker && c.text == back->ticker;
    EXPECT_EQ(same, c.kept) << c.text.size();
    if (back) c_md_record_free(back);
  }
  // A length the 32-bit field cannot carry is refused before any byte of the text is read.
  const char one = 'x';
  // Only one byte lies behind the pointer, so the refusal must rest on the length alone.
  EXPECT_NE(c_md_ticker_refusal(&one, size_t{1} << 33), nullptr);
}
