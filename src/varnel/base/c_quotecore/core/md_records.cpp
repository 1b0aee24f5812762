#include "base/c_quotecore/core/md_records.h"

namespace {

struct dtype_info {
    int32_t code;
    const char* name;
    size_t size;
    size_t price_offset;  // 0: none
};

constexpr dtype_info kTypes[] = {
    {DTYPE_UNKNOWN, "GenericMarketData", DTYPE_MAX_SIZE, 0},
    {DTYPE_INTERNAL, "InternalData", sizeof(md_internal_data), 0},
    {DTYPE_MARKET_DATA, "GenericMarketData", DTYPE_MAX_SIZE, 0},
    {DTYPE_TRANSACTION, "TransactionData", sizeof(md_transaction_data), offsetof(md_transaction_data, price)},
    {DTYPE_ORDER, "OrderData", sizeof(md_order_data), offsetof(md_order_data, price)},
    {DTYPE_TICK_LITE, "TickDataLite", sizeof(md_tick_data_lite), offsetof(md_tick_data_lite, last_price)},
    {DTYPE_TICK, "TickData", sizeof(md_tick_data), offsetof(md_tick_data, last_price)},
    {DTYPE_BAR, "BarData", sizeof(md_bar_data), offsetof(md_bar_data, close_price)},
    {DTYPE_REPORT, "TradeReport", MD_REPORT_SIZE, 72},
    {DTYPE_INSTRUCTION, "TradeInstruction", MD_INSTRUCTION_SIZE, 72},
};

constexpr bool sizes_in_bounds() {
    for (const auto& t : kTypes)
        if (t.size < DTYPE_MIN_SIZE || t.size > DTYPE_MAX_SIZE) return false;
    return true;
}
static_assert(sizes_in_bounds());

const dtype_info* find(int32_t code) {
    for (const auto& t : kTypes)
        if (t.code == code) return &t;
    return nullptr;
}

}  // namespace

extern "C" {

size_t c_md_get_size(int32_t dtype) {
    const dtype_info* t = find(dtype);
    return t ? t->size : 0;
}

const char* c_md_dtype_name(int32_t dtype) {
    const dtype_info* t = find(dtype);
    return t ? t->name : nullptr;
}

size_t c_md_price_offset(int32_t dtype) {
    const dtype_info* t = find(dtype);
    return t ? t->price_offset : 0;
}

double c_md_get_price(const md_variant* record) {
    if (!record) return 0.0;
    size_t off = c_md_price_offset(record->dtype);
    if (!off) return 0.0;
    double v;
    __builtin_memcpy(&v, reinterpret_cast<const char*>(record) + off, sizeof v);
    return v;
}

}  // extern "C"
