// The byte form of a record (little-endian, unaligned, no magic or version):
//
//   0   1   low byte of dtype          57  4  ticker length n (0 for a null ticker)
//   1   8   timestamp                  61  n  ticker bytes, then one NUL
//   9   48  session block              62+n   payload
//
// The payload is the record's bytes from offset 72, except for ticks: their first 112 payload
// bytes, then the bid book and the ask book, each as a presence byte (0 and nothing more, or 1)
// followed by capacity (8), size (8), side (low byte), flag (0/1) and `size` levels of 24 bytes.
//
// Records and books are allocator blocks made with the template given; the caller frees a record
// with c_md_record_free (or c_ap_free when it knows the record holds no books it owns).
#pragma once

#include <cstddef>
#include <cstdint>

#include "allocator_protocol/allocator_protocol.h"
#include "base/c_quotecore/core/md_records.h"

inline constexpr size_t MD_WIRE_HEADER_SIZE = 62;  // fixed part with an empty ticker and its NUL
inline constexpr size_t MD_WIRE_TICKER_LEN_OFFSET = 57;
inline constexpr size_t MD_WIRE_TICKER_OFFSET = 61;
inline constexpr size_t MD_WIRE_BOOK_HEADER_SIZE = 19;

// Why a byte form was refused by the length-checked reader.
enum md_wire_status : int {
  MD_WIRE_OK = 0,
  MD_WIRE_NULL_INPUT = -1,      // null bytes
  MD_WIRE_UNKNOWN_TYPE = -2,    // the type code has no record size
  MD_WIRE_TRUNCATED = -3,       // a part announced by the bytes lies beyond their end
  MD_WIRE_BAD_TICKER = -4,      // the ticker holds a NUL or is not followed by one
  MD_WIRE_BOOK_TOO_LARGE = -5,  // a book's capacity exceeds MD_BOOK_MAX_CAPACITY
  MD_WIRE_NO_MEMORY = -6,       // allocating the record or a book failed
  MD_WIRE_BAD_BOOK = -7,        // a book's presence byte is neither 0 nor 1
};

extern "C" {

// Payload bytes of a type in the byte form (for a tick: the part before its books); 0 for the
// types without a payload and for unknown codes.
size_t c_md_wire_payload_size(int32_t dtype);

// Length of the record's byte form, 0 for a null record or one that cannot be written (a ticker
// longer than 2^32 - 1 bytes).
size_t c_md_serialized_size(const md_variant* record);

// Writes the byte form into `out`, which holds at least c_md_serialized_size(record) bytes.
// Returns the bytes written, 0 for a null record or buffer. Books are written with
// min(size, capacity) levels, so a book never is read past its capacity.
size_t c_md_serialize(const md_variant* record, char* out);

// Reads a byte form of `length` bytes into a new record made with `tmpl`. Every part is checked
// against `length` before it is read; bytes after the record are ignored. On success the record's
// ticker points into `bytes` (null for length 0) and *status is MD_WIRE_OK; otherwise the result
// is null, nothing stays allocated and *status says why (status may be null).
md_variant* c_md_deserialize_checked(const char* bytes, size_t length, const allocator_protocol* tmpl,
                                     md_wire_status* status);

// The same without a length, for native callers that hold a byte form they made themselves.
// Null for null input, an unknown type, an oversized book or a failed allocation.
md_variant* c_md_deserialize(const char* bytes, const allocator_protocol* tmpl);

// Message text of a refusal (for the exception raised to Python).
const char* c_md_wire_status_text(md_wire_status status);

// Null when a ticker text of `len` bytes comes back the same from the byte form; otherwise why
// not (the form reads a length of 0 as no ticker, ends the text at its first NUL and counts the
// length in 32 bits). Records are refused such a ticker when it is set, not when they are read.
const char* c_md_ticker_refusal(const char* text, size_t len);

// A new book with `capacity` zeroed levels, or null (capacity above MD_BOOK_MAX_CAPACITY, failed
// allocation).
md_order_book* c_md_book_new(uint64_t capacity, const allocator_protocol* tmpl);

// A copy of a book (same capacity, min(size, capacity) levels), or null. A null book copies to null
// with *ok left true; *ok turns false only when an allocation failed.
md_order_book* c_md_book_copy(const md_order_book* book, const allocator_protocol* tmpl, bool* ok);

// A new record with the bytes of `record`; a tick's books are copied, not shared. Null on failure.
md_variant* c_md_record_clone(const md_variant* record, const allocator_protocol* tmpl);

// Frees the books a tick record points to and clears the pointers; no-op for other types.
void c_md_tick_free_books(md_variant* record);

// Frees a record, and for a tick the books it points to.
void c_md_record_free(md_variant* record);

}  // extern "C"
