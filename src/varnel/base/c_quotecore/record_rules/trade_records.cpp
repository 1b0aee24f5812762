/*
 * Code tables for sides, order types and order states answer the name lookups, the entry accessors
 * and the state-set tests. Order ids are compared over a byte count that the first id's kind
 * chooses. The instruction routines write fields of an order record in place and then call
 * md_instruction_touched. That call bumps whichever counter md_instruction_changes points at: this
 * module's own until md_instruction_share_changes redirects it.
 */
#include "base/c_quotecore/record_rules/trade_records.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace {

// A code, its member name (the code's own name) and its display text.
#define MD_CODE(code, text) {code, #code, nullptr, text}

// md_side_entry hands these out by position, so this order is the order of the entries it exposes.
constexpr md_code_entry kSides[] = {
    MD_CODE(SIDE_CANCEL_ASK, "cancel ask"),
    MD_CODE(SIDE_CANCEL, "cancel"),
    MD_CODE(SIDE_CANCEL_BID, "cancel bid"),
    MD_CODE(SIDE_ASK, "ask"),
    MD_CODE(SIDE_BID, "bid"),
    MD_CODE(SIDE_SHORT, "short"),
    MD_CODE(SIDE_BUY, "buy"),
    MD_CODE(SIDE_OPEN, "open"),
    MD_CODE(SIDE_SELL, "sell"),
    MD_CODE(SIDE_COVER, "cover"),
    MD_CODE(SIDE_CLOSE, "close"),
};

constexpr md_code_entry kOrderTypes[] = {
    MD_CODE(ORDER_GENERIC, "generic"), MD_CODE(ORDER_CANCEL, "cancel"),
    MD_CODE(ORDER_LIMIT, "limit"),     MD_CODE(ORDER_LIMIT_MAKER, "limit_maker"),
    MD_CODE(ORDER_MARKET, "market"),   MD_CODE(ORDER_FOK, "fok"),
    MD_CODE(ORDER_FAK, "fak"),         MD_CODE(ORDER_IOC, "ioc"),
};
#undef MD_CODE

// Per state: its code entry (with the member's second name) and its membership of the working,
// placed and done sets.
struct StateInfo {
  md_code_entry entry;
  bool working, placed, done;
};
#define MD_STATE(code, alias, text, working, placed, done) {{code, #code, alias, text}, working, placed, done}
// Indexed directly by state code; the static_assert below proves entry i has code i, so state_info
// needs no search.
constexpr StateInfo kStates[MD_ORDER_STATE_COUNT] = {
    MD_STATE(STATE_UNKNOWN, "UNKNOWN", "unknown", false, false, false),
    MD_STATE(STATE_REJECTED, "Rejected", "rejected", false, false, true),
    MD_STATE(STATE_INVALID, "Invalid", "invalid", false, false, true),
    MD_STATE(STATE_PENDING, "Pending", "pending", false, false, false),
    MD_STATE(STATE_SENT, "Sent", "sent", true, false, false),
    MD_STATE(STATE_PLACED, "Placed", "placed", true, true, false),
    MD_STATE(STATE_PARTFILLED, "PartFilled", "part-filled", true, true, false),
    MD_STATE(STATE_FILLED, "Filled", "filled", false, false, true),
    MD_STATE(STATE_CANCELING, "Canceling", "canceling", true, true, false),
    MD_STATE(STATE_CANCELED, "Canceled", "canceled", false, false, true),
};
#undef MD_STATE

constexpr bool states_indexed_by_code() {
  for (int32_t i = 0; i < MD_ORDER_STATE_COUNT; ++i)
    if (kStates[i].entry.code != i) return false;
  return true;
}
static_assert(states_indexed_by_code());

// A linear search over a small table; the first matching code wins, and a code absent from the
// table gives "unknown".
template <size_t N>
const char* lookup(const md_code_entry (&table)[N], int32_t code) {
  for (const auto& e : table)
    if (e.code == code) return e.text;
  return "unknown";
}

// The range test keeps negative codes and codes of 10 or more from indexing past kStates.
const StateInfo* state_info(int32_t state) {
  return state >= 0 && state < MD_ORDER_STATE_COUNT ? &kStates[state] : nullptr;
}

// This module's own count of instruction writes, until it shares another module's.
uint64_t own_changes = 0;

}  // namespace

// md_instruction_touched increments through this pointer, so a module that shares a counter moves
// the shared count and not its own.
uint64_t* md_instruction_changes = &own_changes;

extern "C" {

const md_code_entry* md_side_entry(size_t i) { return i < std::size(kSides) ? &kSides[i] : nullptr; }
const md_code_entry* md_order_type_entry(size_t i) { return i < std::size(kOrderTypes) ? &kOrderTypes[i] : nullptr; }
const md_code_entry* md_order_state_entry(size_t i) { return i < std::size(kStates) ? &kStates[i].entry : nullptr; }

const char* md_side_name(int32_t side) { return lookup(kSides, side); }
const char* md_order_type_name(int32_t order_type) { return lookup(kOrderTypes, order_type); }

const char* md_order_state_name(int32_t state) {
  const StateInfo* s = state_info(state);
  return s ? s->entry.text : "unknown";
}

// Only the two low bits matter: 10 (buy) & 3 = 2 gives +1, 16 (sell) & 3 = 0 gives -1, and 11
// (open) & 3 = 3 gives 0. A negative code is cast to unsigned first, so -1 masks to 3 and gives 0.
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

// The parentheses fix the evaluation order, which can change the rounded double result.
double md_report_notional(double price, double volume, double multiplier) { return (price * volume) * multiplier; }

size_t md_order_id_compared_bytes(const long_md_id* id, int32_t kind) {
  switch (kind) {
    case MID_UINT128:
    case MID_INT128:
      return MID_WIDE_BYTES;
    case MID_UINT64:
    case MID_INT64:
      return sizeof(uint64_t);
    case MID_STRING:
      // Measured within the data area, so an area without a zero byte (possible in a record
      // read from bytes) is never read past its end.
      return md_id_text_len(id);
    default:
      return LONG_ID_SIZE;
  }
}

bool md_order_id_match(const long_md_id* a, const long_md_id* b) {
  // Both lengths follow a's kind, so b is measured by a's rule. For texts the lengths must agree
  // before memcmp runs, which keeps "ab" from matching "abc".
  const size_t la = md_order_id_compared_bytes(a, a->kind);
  const size_t lb = md_order_id_compared_bytes(b, a->kind);
  return la == lb && std::memcmp(a->data, b->data, la) == 0;
}

bool md_order_id_same(const long_md_id* a, const long_md_id* b) {
  // Kinds are compared first, so equal data bytes under different kinds never count as one order.
  return a->kind == b->kind && md_order_id_match(a, b);
}

void md_instruction_clear_state(md_trade_instruction* order) {
  order->order_state = STATE_PENDING;
  order->filled_volume = 0.0;
  order->filled_notional = 0.0;
  order->fee = 0.0;
  order->placed_ts = 0.0;
  order->canceled_ts = 0.0;
  order->finished_ts = 0.0;
  md_instruction_touched();
}

// Passing null points the count back at this module's own counter.
void md_instruction_share_changes(uint64_t* counter) { md_instruction_changes = counter ? counter : &own_changes; }

double* md_instruction_state_stamp(md_trade_instruction* order, int32_t state) {
  switch (state) {
    case STATE_PLACED:
      return &order->placed_ts;
    case STATE_FILLED:
      return &order->finished_ts;
    case STATE_CANCELED:
      return &order->canceled_ts;
    default:
      return nullptr;
  }
}

void md_instruction_set_state(md_trade_instruction* order, int32_t state, double timestamp) {
  order->order_state = state;
  // Only placed, filled and canceled carry a stamp; other codes change the state alone.
  if (double* stamp = md_instruction_state_stamp(order, state)) *stamp = timestamp;
  md_instruction_touched();
}

md_fill_check md_instruction_check_fill(md_trade_instruction* order, const md_trade_report* report) {
  // An order with a NaN multiplier takes the report's value even when it is NaN too, in which case
  // the order stays NaN and the check passes.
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
  // The absolute value keeps filled_notional from shrinking when a report's notional is negative.
  order->filled_notional += std::fabs(report->notional);
  order->fee += report->fee;
  md_instruction_touched();
}

double md_instruction_average_price(const md_trade_instruction* order) {
  // Example: filled notional 2000, filled volume 10, multiplier 2 gives (2000 / 10) / 2 = 100.
  if (order->filled_volume == 0.0 || order->multiplier == 0.0) return NAN;
  return (order->filled_notional / order->filled_volume) / order->multiplier;
}

}  // extern "C"
