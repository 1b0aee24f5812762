/*
 * Keeps one constant table of record types, each with its code-table entry, record size and
 * price-field offset, and answers every lookup by a linear search of that table by code. The sizes
 * are checked against the allowed range at compile time. The stored offsets let c_md_get_price
 * read a price from any record through its header alone.
 */
#include "base/c_quotecore/core/md_records.h"

#include <iterator>

namespace {

struct dtype_info {
  md_code_entry entry;  // text: the class name of the type
  size_t size;
  size_t price_offset;  // 0: none
};

// #code turns the enumerator into the member name, so DTYPE_BAR yields the string "DTYPE_BAR";
// every entry's alias is null.
#define MD_TYPE(code, text, size, price_offset) {{code, #code, nullptr, text}, size, price_offset}
constexpr dtype_info kTypes[] = {
    MD_TYPE(DTYPE_UNKNOWN, "GenericMarketData", DTYPE_MAX_SIZE, 0),
    MD_TYPE(DTYPE_INTERNAL, "InternalData", sizeof(md_internal_data), 0),
    MD_TYPE(DTYPE_MARKET_DATA, "GenericMarketData", DTYPE_MAX_SIZE, 0),
    MD_TYPE(DTYPE_TRANSACTION, "TransactionData", sizeof(md_transaction_data), offsetof(md_transaction_data, price)),
    MD_TYPE(DTYPE_ORDER, "OrderData", sizeof(md_order_data), offsetof(md_order_data, price)),
    MD_TYPE(DTYPE_TICK_LITE, "TickDataLite", sizeof(md_tick_data_lite), offsetof(md_tick_data_lite, last_price)),
    MD_TYPE(DTYPE_TICK, "TickData", sizeof(md_tick_data), offsetof(md_tick_data, last_price)),
    MD_TYPE(DTYPE_BAR, "BarData", sizeof(md_bar_data), offsetof(md_bar_data, close_price)),
    MD_TYPE(DTYPE_REPORT, "TradeReport", MD_REPORT_SIZE, 72),
    MD_TYPE(DTYPE_INSTRUCTION, "TradeInstruction", MD_INSTRUCTION_SIZE, 72),
};
#undef MD_TYPE

constexpr bool sizes_in_bounds() {
  for (const auto& t : kTypes)
    if (t.size < DTYPE_MIN_SIZE || t.size > DTYPE_MAX_SIZE) return false;
  return true;
}
// Any table size outside 80..392 stops the build here.
static_assert(sizes_in_bounds());

// The first entry with the code wins; an unlisted code gives null, which each lookup below turns
// into 0 or null.
const dtype_info* find(int32_t code) {
  for (const auto& t : kTypes)
    if (t.entry.code == code) return &t;
  return nullptr;
}

}  // namespace

extern "C" {

const md_code_entry* c_md_dtype_entry(size_t i) { return i < std::size(kTypes) ? &kTypes[i].entry : nullptr; }

size_t c_md_get_size(int32_t dtype) {
  const dtype_info* t = find(dtype);
  return t ? t->size : 0;
}

const char* c_md_dtype_name(int32_t dtype) {
  const dtype_info* t = find(dtype);
  return t ? t->entry.text : nullptr;
}

size_t c_md_price_offset(int32_t dtype) {
  const dtype_info* t = find(dtype);
  return t ? t->price_offset : 0;
}

double c_md_get_price(const md_variant* record) {
  if (!record) return 0.0;
  size_t off = c_md_price_offset(record->dtype);
  // A zero offset can mean no price because every real price offset in the table is 72 or more,
  // past the header.
  if (!off) return 0.0;
  double v;
  // Copied rather than cast, so the read does not rely on alignment or on reading a double through
  // a char pointer.
  __builtin_memcpy(&v, reinterpret_cast<const char*>(record) + off, sizeof v);
  return v;
}

}  // extern "C"
