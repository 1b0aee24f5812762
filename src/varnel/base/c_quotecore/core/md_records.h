// Market-data records: one allocator block per record, a 72-byte common header followed by the
// payload of its record type. Every layout here is a binary interface shared with the record
// modules and the matching engine, so each field's offset is fixed and checked below.
//
// No interpreter here: plain native code, unit-tested directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session_core/session_records.h"

// Record-type codes (DataType in Python).
enum md_data_type : int32_t {
  DTYPE_UNKNOWN = 0,
  DTYPE_INTERNAL = 1,
  DTYPE_MARKET_DATA = 10,
  DTYPE_TRANSACTION = 20,
  DTYPE_ORDER = 30,
  DTYPE_TICK_LITE = 31,
  DTYPE_TICK = 32,
  DTYPE_BAR = 40,
  DTYPE_REPORT = 50,
  DTYPE_INSTRUCTION = 51,
};

inline constexpr size_t DTYPE_MIN_SIZE = 80;
inline constexpr size_t DTYPE_MAX_SIZE = 392;
inline constexpr size_t MD_HEADER_SIZE = 72;

// The common header; `ticker` points into an intern pool and is never freed with the record.
struct md_variant {
  md_data_type dtype;
  uint32_t padding0;
  const char* ticker;
  double timestamp;
  session_datetime_t session;
};
static_assert(sizeof(session_datetime_t) == 48);
static_assert(sizeof(md_variant) == MD_HEADER_SIZE);
static_assert(offsetof(md_variant, dtype) == 0);
static_assert(offsetof(md_variant, ticker) == 8);
static_assert(offsetof(md_variant, timestamp) == 16);
static_assert(offsetof(md_variant, session) == 24);
// The filter reads these two bytes of every header.
inline constexpr size_t MD_SESSION_PHASE_OFFSET = 39;
inline constexpr size_t MD_SESSION_TYPE_OFFSET = 44;
static_assert(offsetof(md_variant, session) + offsetof(session_datetime_t, time) +
                  offsetof(session_time_t, session_phase) ==
              MD_SESSION_PHASE_OFFSET);
static_assert(offsetof(md_variant, session) + offsetof(session_datetime_t, date) +
                  offsetof(session_date_t, session_type) ==
              MD_SESSION_TYPE_OFFSET);

// One level of an order book; level 0 is the best.
struct md_book_entry {
  double price;
  double volume;
  uint64_t n_orders;
};
static_assert(sizeof(md_book_entry) == 24);
static_assert(offsetof(md_book_entry, price) == 0);
static_assert(offsetof(md_book_entry, volume) == 8);
static_assert(offsetof(md_book_entry, n_orders) == 16);

// An order book: a separate allocator block of 24 + 24 * capacity bytes.
struct md_order_book {
  uint64_t capacity;
  uint64_t size;  // levels in use; only min(size, capacity) levels are ever read
  int32_t side;
  uint8_t flag;
  uint8_t padding[3];
  md_book_entry levels[];
};
static_assert(sizeof(md_order_book) == 24);
static_assert(offsetof(md_order_book, capacity) == 0);
static_assert(offsetof(md_order_book, size) == 8);
static_assert(offsetof(md_order_book, side) == 16);
static_assert(offsetof(md_order_book, flag) == 20);
static_assert(offsetof(md_order_book, levels) == 24);

// Most levels a book may have: books read from bytes are refused above it and books built from
// the book-depth setting are refused above it, so a book's byte size never overflows.
inline constexpr uint64_t MD_BOOK_MAX_CAPACITY = 65536;

// Type 20. Bytes 92..183 belong to the transaction-record module.
struct md_transaction_data {
  md_variant header;
  double price;
  double volume;
  int32_t side;
  uint8_t extra[92];
};
static_assert(sizeof(md_transaction_data) == 184);
static_assert(offsetof(md_transaction_data, price) == 72);
static_assert(offsetof(md_transaction_data, volume) == 80);
static_assert(offsetof(md_transaction_data, side) == 88);
static_assert(offsetof(md_transaction_data, extra) == 92);

// Type 30. Bytes 92..119 belong to the transaction-record module.
struct md_order_data {
  md_variant header;
  double price;
  double volume;
  int32_t side;
  uint8_t extra[28];
};
static_assert(sizeof(md_order_data) == 120);
static_assert(offsetof(md_order_data, price) == 72);
static_assert(offsetof(md_order_data, volume) == 80);
static_assert(offsetof(md_order_data, side) == 88);
static_assert(offsetof(md_order_data, extra) == 92);

// Type 31. Bytes 112..151 belong to the transaction-record module.
struct md_tick_data_lite {
  md_variant header;
  double bid_price;
  double bid_volume;
  double ask_price;
  double ask_volume;
  double last_price;
  uint8_t extra[40];
};
static_assert(sizeof(md_tick_data_lite) == 152);
static_assert(offsetof(md_tick_data_lite, bid_price) == 72);
static_assert(offsetof(md_tick_data_lite, bid_volume) == 80);
static_assert(offsetof(md_tick_data_lite, ask_price) == 88);
static_assert(offsetof(md_tick_data_lite, ask_volume) == 96);
static_assert(offsetof(md_tick_data_lite, last_price) == 104);
static_assert(offsetof(md_tick_data_lite, extra) == 112);

// Type 32. Bytes 112..183 belong to the transaction-record module; either book may be null.
struct md_tick_data {
  md_variant header;
  double bid_price;
  double bid_volume;
  double ask_price;
  double ask_volume;
  double last_price;
  uint8_t extra[72];
  md_order_book* bid_book;
  md_order_book* ask_book;
};
static_assert(sizeof(md_tick_data) == 200);
static_assert(offsetof(md_tick_data, bid_price) == 72);
static_assert(offsetof(md_tick_data, bid_volume) == 80);
static_assert(offsetof(md_tick_data, ask_price) == 88);
static_assert(offsetof(md_tick_data, ask_volume) == 96);
static_assert(offsetof(md_tick_data, last_price) == 104);
static_assert(offsetof(md_tick_data, extra) == 112);
static_assert(offsetof(md_tick_data, bid_book) == 184);
static_assert(offsetof(md_tick_data, ask_book) == 192);
// Payload bytes of a tick that travel as they are; the books follow them in the byte form.
inline constexpr size_t MD_TICK_FLAT_PAYLOAD = 112;

// Type 40.
struct md_bar_data {
  md_variant header;
  double bar_span;
  double high_price;
  double low_price;
  double open_price;
  double close_price;
  double volume;
  double notional;
  uint64_t trade_count;
};
static_assert(sizeof(md_bar_data) == 136);
static_assert(offsetof(md_bar_data, bar_span) == 72);
static_assert(offsetof(md_bar_data, high_price) == 80);
static_assert(offsetof(md_bar_data, low_price) == 88);
static_assert(offsetof(md_bar_data, open_price) == 96);
static_assert(offsetof(md_bar_data, close_price) == 104);
static_assert(offsetof(md_bar_data, volume) == 112);
static_assert(offsetof(md_bar_data, notional) == 120);
static_assert(offsetof(md_bar_data, trade_count) == 128);

// Type 1.
struct md_internal_data {
  md_variant header;
  uint32_t code;
  uint32_t padding;
};
static_assert(sizeof(md_internal_data) == 80);
static_assert(offsetof(md_internal_data, code) == 72);

// Sizes of the trade records, whose layouts belong to the trade-utilities module.
inline constexpr size_t MD_REPORT_SIZE = 392;
inline constexpr size_t MD_INSTRUCTION_SIZE = 296;

// One code of a native code table as Python shows it: the enumeration member's name, a second
// name of the same member (or null) and the display text. The Python enumerations are built from
// these tables, so each code is written down once.
struct md_code_entry {
  int32_t code;
  const char* member;
  const char* alias;
  const char* text;
};

extern "C" {

// The i-th record type of the type table (text: its class name), null past the end.
const md_code_entry* c_md_dtype_entry(size_t i);
// Record size of a type code, 0 for a code without one.
size_t c_md_get_size(int32_t dtype);
// Name of a type code, null for a code without one.
const char* c_md_dtype_name(int32_t dtype);
// Offset of the type's price field, 0 for a type without one.
size_t c_md_price_offset(int32_t dtype);
// The record's price, 0.0 for a null record or a type without a price field.
double c_md_get_price(const md_variant* record);

}  // extern "C"
