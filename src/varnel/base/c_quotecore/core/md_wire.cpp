/*
 * Converts market-data records to and from the flat byte form laid out in the header, and copies
 * and frees records together with the order books a tick owns. Writing takes two calls:
 * c_md_serialized_size gives the length and c_md_serialize fills a buffer of that length, so both
 * must agree on ticker length, payload size and book sizes. Reading checks every length and both
 * book descriptions before allocating anything, so the only refusal after allocation is a failed
 * book allocation, which frees the partial record. Every record and book block comes from the
 * allocator template passed in.
 */
#include "base/c_quotecore/core/md_wire.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

// Fields are copied in native order, which matches the little-endian byte form only on such a
// machine.
static_assert(std::endian::native == std::endian::little,
              "the byte form is little-endian and copied as the records lie in memory");

namespace {

// load and store go through memcpy because byte-form fields sit at unaligned offsets such as 1, 9
// and 57; store returns the position just past what it wrote.
template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
char* store(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

// Levels that can be read without passing the allocated capacity: size 10 with capacity 4 gives 4.
uint64_t book_levels(const md_order_book* b) { return b->size < b->capacity ? b->size : b->capacity; }

// A null book costs its one presence byte; otherwise 19 header bytes plus 24 per level, so 3
// levels take 91 bytes. This must match what write_book emits.
size_t book_wire_size(const md_order_book* b) {
  return b ? MD_WIRE_BOOK_HEADER_SIZE + sizeof(md_book_entry) * book_levels(b) : 1;
}

char* write_book(char* p, const md_order_book* b) {
  if (!b) {
    *p = 0;
    return p + 1;
  }
  uint64_t n = book_levels(b);
  *p++ = 1;
  p = store<uint64_t>(p, b->capacity);
  // The clamped count is stored as size, so a reader finds exactly that many levels after the book
  // header.
  p = store<uint64_t>(p, n);
  p = store<uint8_t>(p, static_cast<uint8_t>(b->side));
  p = store<uint8_t>(p, b->flag ? 1 : 0);
  std::memcpy(p, b->levels, sizeof(md_book_entry) * n);
  return p + sizeof(md_book_entry) * n;
}

// A book as the byte form describes it, validated before anything is allocated.
struct wire_book {
  bool present = false;
  uint64_t capacity = 0;
  uint64_t size = 0;  // levels in the byte form
  uint8_t side = 0;
  uint8_t flag = 0;
  const char* levels = nullptr;
};

// Parses one book description at *pos and moves *pos past everything it consumed, allocating
// nothing; a 0 marker leaves out marked as not present.
md_wire_status scan_book(const char* bytes, size_t length, size_t* pos, wire_book* out) {
  if (*pos >= length) return MD_WIRE_TRUNCATED;
  uint8_t marker = static_cast<uint8_t>(bytes[*pos]);
  *pos += 1;
  if (marker > 1) return MD_WIRE_BAD_BOOK;
  if (marker == 0) return MD_WIRE_OK;
  size_t fixed = MD_WIRE_BOOK_HEADER_SIZE - 1;
  // *pos is at most length here, since it was below length before the marker byte, so the
  // subtraction cannot wrap.
  if (length - *pos < fixed) return MD_WIRE_TRUNCATED;
  const char* p = bytes + *pos;
  out->present = true;
  out->capacity = load<uint64_t>(p);
  out->size = load<uint64_t>(p + 8);
  out->side = static_cast<uint8_t>(p[16]);
  out->flag = p[17] ? 1 : 0;
  // Capacity is bounded before anything is sized from it; size alone may exceed capacity and is
  // only clamped when the book is built.
  if (out->capacity > MD_BOOK_MAX_CAPACITY) return MD_WIRE_BOOK_TOO_LARGE;
  *pos += fixed;
  // Checked as a division so that 24 * size cannot wrap.
  if (out->size > (length - *pos) / sizeof(md_book_entry)) return MD_WIRE_TRUNCATED;
  out->levels = bytes + *pos;
  *pos += sizeof(md_book_entry) * out->size;
  return MD_WIRE_OK;
}

// Levels the bytes hold beyond capacity were skipped by scan_book and are not copied: size 6 with
// capacity 4 copies 4.
md_order_book* build_book(const wire_book& w, const allocator_protocol* tmpl) {
  md_order_book* b = c_md_book_new(w.capacity, tmpl);
  if (!b) return nullptr;
  b->side = w.side;
  b->flag = w.flag;
  b->size = w.size < w.capacity ? w.size : w.capacity;
  std::memcpy(b->levels, w.levels, sizeof(md_book_entry) * b->size);
  return b;
}

md_variant* refuse(md_wire_status* status, md_wire_status why) {
  if (status) *status = why;
  return nullptr;
}

}  // namespace

extern "C" {

// Unknown and generic types carry no payload although their table size is 392. A tick sends 112
// bytes, leaving out its two book pointers (200 - 72 would be 128). Any other type sends its size
// minus the 72-byte header, e.g. 64 for a bar.
size_t c_md_wire_payload_size(int32_t dtype) {
  switch (dtype) {
    case DTYPE_UNKNOWN:
    case DTYPE_MARKET_DATA:
      return 0;
    case DTYPE_TICK:
      return MD_TICK_FLAT_PAYLOAD;
    default: {
      size_t size = c_md_get_size(dtype);
      return size ? size - MD_HEADER_SIZE : 0;
    }
  }
}

size_t c_md_serialized_size(const md_variant* record) {
  if (!record) return 0;
  size_t n = record->ticker ? std::strlen(record->ticker) : 0;
  // A ticker too long for the 32-bit length field makes the record unwritable, which is signalled
  // by size 0.
  if (n > std::numeric_limits<uint32_t>::max()) return 0;
  size_t total = MD_WIRE_HEADER_SIZE + n + c_md_wire_payload_size(record->dtype);
  if (record->dtype == DTYPE_TICK) {
    auto* tick = reinterpret_cast<const md_tick_data*>(record);
    total += book_wire_size(tick->bid_book) + book_wire_size(tick->ask_book);
  }
  return total;
}

size_t c_md_serialize(const md_variant* record, char* out) {
  if (!record || !out) return 0;
  size_t n = record->ticker ? std::strlen(record->ticker) : 0;
  if (n > std::numeric_limits<uint32_t>::max()) return 0;
  char* p = out;
  // Only the low byte of dtype is written; the reader sign-extends it, and every table code fits.
  p = store<uint8_t>(p, static_cast<uint8_t>(record->dtype));
  p = store<double>(p, record->timestamp);
  std::memcpy(p, &record->session, sizeof record->session);
  p += sizeof record->session;
  p = store<uint32_t>(p, static_cast<uint32_t>(n));
  if (n) std::memcpy(p, record->ticker, n);
  p += n;
  *p++ = 0;
  size_t payload = c_md_wire_payload_size(record->dtype);
  // The payload is the record's raw memory from offset 72, so its byte layout is exactly the
  // in-memory layout.
  std::memcpy(p, reinterpret_cast<const char*>(record) + MD_HEADER_SIZE, payload);
  p += payload;
  if (record->dtype == DTYPE_TICK) {
    auto* tick = reinterpret_cast<const md_tick_data*>(record);
    p = write_book(p, tick->bid_book);
    p = write_book(p, tick->ask_book);
  }
  return static_cast<size_t>(p - out);
}

md_variant* c_md_deserialize_checked(const char* bytes, size_t length, const allocator_protocol* tmpl,
                                     md_wire_status* status) {
  if (!bytes) return refuse(status, MD_WIRE_NULL_INPUT);
  if (length < MD_WIRE_HEADER_SIZE) return refuse(status, MD_WIRE_TRUNCATED);
  // Byte 0 is read as signed, so a byte of 128 or more becomes a negative code with no table entry
  // and is refused as an unknown type.
  int32_t code = static_cast<int8_t>(bytes[0]);
  size_t record_size = c_md_get_size(code);
  if (!record_size) return refuse(status, MD_WIRE_UNKNOWN_TYPE);
  uint32_t n = load<uint32_t>(bytes + MD_WIRE_TICKER_LEN_OFFSET);
  // With length at least 62 the right side cannot wrap, and the bound keeps the NUL index 61 + n
  // inside the bytes: length 70 allows n up to 8, with the NUL at index 69.
  if (n > length - MD_WIRE_HEADER_SIZE) return refuse(status, MD_WIRE_TRUNCATED);
  // Exactly n text bytes and then the NUL: a shorter text would not come back the same.
  if (bytes[MD_WIRE_TICKER_OFFSET + n] != 0 || std::memchr(bytes + MD_WIRE_TICKER_OFFSET, 0, n))
    return refuse(status, MD_WIRE_BAD_TICKER);
  size_t pos = MD_WIRE_HEADER_SIZE + n;
  size_t payload = c_md_wire_payload_size(code);
  if (payload > length - pos) return refuse(status, MD_WIRE_TRUNCATED);
  const char* payload_bytes = bytes + pos;
  pos += payload;

  // Both books are scanned before the record is allocated, so a malformed book never needs
  // cleanup.
  wire_book books[2];
  if (code == DTYPE_TICK) {
    for (auto& b : books) {
      md_wire_status s = scan_book(bytes, length, &pos, &b);
      if (s != MD_WIRE_OK) return refuse(status, s);
    }
  }

  auto* record = static_cast<md_variant*>(c_ap_calloc(record_size, tmpl));
  if (!record) return refuse(status, MD_WIRE_NO_MEMORY);
  record->dtype = static_cast<md_data_type>(code);
  record->timestamp = load<double>(bytes + 1);
  std::memcpy(&record->session, bytes + 9, sizeof record->session);
  // The ticker is borrowed from the input, so the bytes must stay alive and unchanged while the
  // record is used.
  record->ticker = n ? bytes + MD_WIRE_TICKER_OFFSET : nullptr;
  std::memcpy(reinterpret_cast<char*>(record) + MD_HEADER_SIZE, payload_bytes, payload);
  if (code == DTYPE_TICK) {
    auto* tick = reinterpret_cast<md_tick_data*>(record);
    md_order_book** slots[2] = {&tick->bid_book, &tick->ask_book};
    for (int i = 0; i < 2; ++i) {
      if (!books[i].present) continue;
      *slots[i] = build_book(books[i], tmpl);
      // c_md_record_free also releases a bid book already built when building the ask book fails.
      if (!*slots[i]) {
        c_md_record_free(record);
        return refuse(status, MD_WIRE_NO_MEMORY);
      }
    }
  }
  if (status) *status = MD_WIRE_OK;
  return record;
}

// With the largest length every count check passes, so only the type code, the ticker's NUL, a
// book marker or a book capacity can still refuse the input.
md_variant* c_md_deserialize(const char* bytes, const allocator_protocol* tmpl) {
  // A byte form made by c_md_serialize is self-consistent, so every bound is met; the caller
  // vouches that the whole form is there.
  return c_md_deserialize_checked(bytes, std::numeric_limits<size_t>::max(), tmpl, nullptr);
}

// Unknown types and failed allocations share one message; a value outside the enumeration falls
// through to the generic text.
const char* c_md_wire_status_text(md_wire_status status) {
  switch (status) {
    case MD_WIRE_OK:
      return "ok";
    case MD_WIRE_NULL_INPUT:
      return "expected bytes, NoneType found";
    case MD_WIRE_UNKNOWN_TYPE:
    case MD_WIRE_NO_MEMORY:
      return "Failed to deserialize market data from bytes";
    case MD_WIRE_TRUNCATED:
      return "Market data bytes are truncated";
    case MD_WIRE_BAD_TICKER:
      return "Market data bytes hold a malformed ticker (a NUL inside it or none after it)";
    case MD_WIRE_BOOK_TOO_LARGE:
      return "Market data bytes hold an order book of more than 65536 levels";
    case MD_WIRE_BAD_BOOK:
      return "Market data bytes hold an invalid order book marker";
  }
  return "Invalid market data bytes";
}

// Checked in order: empty, then too long for 32 bits, then an embedded NUL; a 3-byte text with a
// NUL at index 1 gets the NUL message.
const char* c_md_ticker_refusal(const char* text, size_t len) {
  if (len == 0) return "A ticker cannot be empty (the record could not be read back from its bytes)";
  if (len > std::numeric_limits<uint32_t>::max())
    return "A ticker cannot be longer than 4294967295 bytes (the record could not be written as bytes)";
  if (std::memchr(text, 0, len))
    return "A ticker cannot hold a NUL character (the record could not be read back from its bytes)";
  return nullptr;
}

// The capacity bound keeps 24 + 24 * capacity at most 1572888 bytes; errno is set to EINVAL only
// for this refusal.
md_order_book* c_md_book_new(uint64_t capacity, const allocator_protocol* tmpl) {
  if (capacity > MD_BOOK_MAX_CAPACITY) {
    errno = EINVAL;
    return nullptr;
  }
  auto* b = static_cast<md_order_book*>(c_ap_calloc(sizeof(md_order_book) + sizeof(md_book_entry) * capacity, tmpl));
  if (!b) return nullptr;
  b->capacity = capacity;
  return b;
}

// *ok is written only on allocation failure, so the caller must start it true. The copy keeps the
// capacity and clamps the size, as the byte form does.
md_order_book* c_md_book_copy(const md_order_book* book, const allocator_protocol* tmpl, bool* ok) {
  if (!book) return nullptr;
  md_order_book* b = c_md_book_new(book->capacity, tmpl);
  if (!b) {
    *ok = false;
    return nullptr;
  }
  b->size = book_levels(book);
  b->side = book->side;
  b->flag = book->flag;
  std::memcpy(b->levels, book->levels, sizeof(md_book_entry) * b->size);
  return b;
}

md_variant* c_md_record_clone(const md_variant* record, const allocator_protocol* tmpl) {
  if (!record) return nullptr;
  size_t size = c_md_get_size(record->dtype);
  if (!size) return nullptr;
  auto* copy = static_cast<md_variant*>(c_ap_calloc(size, tmpl));
  if (!copy) return nullptr;
  std::memcpy(copy, record, size);
  if (record->dtype == DTYPE_TICK) {
    auto* src = reinterpret_cast<const md_tick_data*>(record);
    auto* dst = reinterpret_cast<md_tick_data*>(copy);
    bool ok = true;
    dst->bid_book = c_md_book_copy(src->bid_book, tmpl, &ok);
    // The byte copy above duplicated the source's book pointers. When the bid copy fails, the ask
    // pointer is set to null so the cleanup below never frees the source's ask book.
    dst->ask_book = ok ? c_md_book_copy(src->ask_book, tmpl, &ok) : nullptr;
    if (!ok) {
      c_md_record_free(copy);
      return nullptr;
    }
  }
  return copy;
}

// Clearing the pointers keeps a later c_md_record_free from passing the same books to c_ap_free
// again.
void c_md_tick_free_books(md_variant* record) {
  if (!record || record->dtype != DTYPE_TICK) return;
  auto* tick = reinterpret_cast<md_tick_data*>(record);
  c_ap_free(tick->bid_book);
  c_ap_free(tick->ask_book);
  tick->bid_book = nullptr;
  tick->ask_book = nullptr;
}

void c_md_record_free(md_variant* record) {
  if (!record) return;
  c_md_tick_free_books(record);
  c_ap_free(record);
}

}  // extern "C"
