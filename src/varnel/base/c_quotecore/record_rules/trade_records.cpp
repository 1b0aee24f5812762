#include "base/c_quotecore/record_rules/trade_records.h"

#include <cmath>
#include <cstring>

namespace {

struct CodeName {
    int32_t code;
    const char* name;
};

constexpr CodeName kSides[] = {
    {SIDE_CANCEL_ASK, "cancel ask"}, {SIDE_CANCEL, "cancel"}, {SIDE_CANCEL_BID, "cancel bid"},
    {SIDE_ASK, "ask"},               {SIDE_BID, "bid"},       {SIDE_SHORT, "short"},
    {SIDE_BUY, "buy"},               {SIDE_OPEN, "open"},     {SIDE_SELL, "sell"},
    {SIDE_COVER, "cover"},           {SIDE_CLOSE, "close"},
};

constexpr CodeName kOrderTypes[] = {
    {ORDER_GENERIC, "generic"}, {ORDER_CANCEL, "cancel"}, {ORDER_LIMIT, "limit"}, {ORDER_LIMIT_MAKER, "limit_maker"},
    {ORDER_MARKET, "market"},   {ORDER_FOK, "fok"},       {ORDER_FAK, "fak"},     {ORDER_IOC, "ioc"},
};

// Per state: its text and its membership of the working, placed and done sets.
struct StateInfo {
    const char* name;
    bool working, placed, done;
};
constexpr StateInfo kStates[MD_ORDER_STATE_COUNT] = {
    {"unknown", false, false, false},  {"rejected", false, false, true}, {"invalid", false, false, true},
    {"pending", false, false, false},  {"sent", true, false, false},     {"placed", true, true, false},
    {"part-filled", true, true, false}, {"filled", false, false, true},  {"canceling", true, true, false},
    {"canceled", false, false, true},
};

template <size_t N>
const char* lookup(const CodeName (&table)[N], int32_t code) {
    for (const auto& e : table)
        if (e.code == code) return e.name;
    return "unknown";
}

const StateInfo* state_info(int32_t state) {
    return state >= 0 && state < MD_ORDER_STATE_COUNT ? &kStates[state] : nullptr;
}

template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

extern "C" {

const char* md_side_name(int32_t side) { return lookup(kSides, side); }
const char* md_order_type_name(int32_t order_type) { return lookup(kOrderTypes, order_type); }

const char* md_order_state_name(int32_t state) {
    const StateInfo* s = state_info(state);
    return s ? s->name : "unknown";
}

int md_side_sign(int32_t side) {
    static constexpr int kSign[4] = {-1, 0, 1, 0};
    return kSign[static_cast<uint32_t>(side) & 3u];
}

bool md_order_state_is_working(int32_t state) {
    const StateInfo* s = state_info(state);
    return s && s->working;
}
bool md_order_state_is_placed(int32_t state) {
    const StateInfo* s = state_info(state);
    return s && s->placed;
}
bool md_order_state_is_done(int32_t state) {
    const StateInfo* s = state_info(state);
    return s && s->done;
}

double md_report_notional(double price, double volume, double multiplier) { return (price * volume) * multiplier; }

bool md_order_id_match(const long_md_id* a, const long_md_id* b) {
    switch (a->kind) {
        case MID_UINT128:
        case MID_INT128:
            return std::memcmp(a->data, b->data, MID_WIDE_BYTES) == 0;
        case MID_UINT64:
            return load<uint64_t>(a->data) == load<uint64_t>(b->data);
        case MID_INT64:
            return load<int64_t>(a->data) == load<int64_t>(b->data);
        case MID_STRING: {
            // Both texts are measured within their data areas, so an area without a zero byte
            // (possible in a record read from bytes) is never read past its end.
            size_t la = md_id_text_len(a);
            size_t lb = md_id_text_len(b);
            return la == lb && std::memcmp(a->data, b->data, la) == 0;
        }
        default:
            return std::memcmp(a->data, b->data, LONG_ID_SIZE) == 0;
    }
}

void md_instruction_clear_state(md_trade_instruction* order) {
    order->order_state = STATE_PENDING;
    order->filled_volume = 0.0;
    order->filled_notional = 0.0;
    order->fee = 0.0;
    order->placed_ts = 0.0;
    order->canceled_ts = 0.0;
    order->finished_ts = 0.0;
}

void md_instruction_set_state(md_trade_instruction* order, int32_t state, double timestamp) {
    order->order_state = state;
    switch (state) {
        case STATE_PLACED: order->placed_ts = timestamp; break;
        case STATE_FILLED: order->finished_ts = timestamp; break;
        case STATE_CANCELED: order->canceled_ts = timestamp; break;
        default: break;
    }
}

md_fill_check md_instruction_check_fill(md_trade_instruction* order, const md_trade_report* report) {
    if (std::isnan(order->multiplier)) {
        order->multiplier = report->multiplier;
    } else if (!(report->multiplier == order->multiplier)) {
        return MD_FILL_MULTIPLIER_MISMATCH;  // a NaN report multiplier differs as well
    }
    // Strictly greater: reaching the order volume exactly is a complete fill; a NaN sum passes.
    if (report->volume + order->filled_volume > order->volume) return MD_FILL_OVERFILL;
    return MD_FILL_OK;
}

void md_instruction_add_fill(md_trade_instruction* order, const md_trade_report* report) {
    order->filled_volume += report->volume;
    order->filled_notional += std::fabs(report->notional);
    order->fee += report->fee;
}

double md_instruction_average_price(const md_trade_instruction* order) {
    if (order->filled_volume == 0.0 || order->multiplier == 0.0) return NAN;
    return (order->filled_notional / order->filled_volume) / order->multiplier;
}

}  // extern "C"
