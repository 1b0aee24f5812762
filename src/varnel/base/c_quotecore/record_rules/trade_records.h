// Orders and fills: the codes of sides, order types and order states, the trade-report and
// trade-instruction record layouts, and the order life cycle on those records. The matching engine
// writes the same fields in place, so every layout and code here is binary interface.
//
// No interpreter here: plain native code, unit-tested directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/c_quotecore/core/md_id.h"
#include "base/c_quotecore/core/md_records.h"

// Sides: the two low bits carry the direction (0 selling, 2 buying, 1/3 none); codes below 4 are
// cancellations. Codes are stored as given, never validated.
enum md_side : int32_t {
  SIDE_CANCEL_ASK = 0,
  SIDE_CANCEL = 1,
  SIDE_CANCEL_BID = 2,
  SIDE_ASK = 4,
  SIDE_BID = 6,
  SIDE_SHORT = 8,
  SIDE_BUY = 10,
  SIDE_OPEN = 11,
  SIDE_SELL = 16,
  SIDE_COVER = 18,
  SIDE_CLOSE = 19,
};

enum md_order_type : int32_t {
  ORDER_GENERIC = 0,
  ORDER_CANCEL = 1,
  ORDER_LIMIT = 10,
  ORDER_LIMIT_MAKER = 11,
  ORDER_MARKET = 20,
  ORDER_FOK = 21,
  ORDER_FAK = 22,
  ORDER_IOC = 23,
};

enum md_order_state : int32_t {
  STATE_UNKNOWN = 0,
  STATE_REJECTED = 1,
  STATE_INVALID = 2,
  STATE_PENDING = 3,
  STATE_SENT = 4,
  STATE_PLACED = 5,
  STATE_PARTFILLED = 6,
  STATE_FILLED = 7,
  STATE_CANCELING = 8,
  STATE_CANCELED = 9,
};
inline constexpr int32_t MD_ORDER_STATE_COUNT = 10;

// Record of type 50: one execution.
struct md_trade_report {
  md_variant header;
  double price;
  double volume;  // never negative when made by the constructor; the direction is in `side`
  int32_t side;
  uint32_t padding0;
  double multiplier;
  double notional;
  double fee;
  long_md_id order_id;
  long_md_id trade_id;
};
static_assert(sizeof(md_trade_report) == MD_REPORT_SIZE);
static_assert(offsetof(md_trade_report, price) == 72);
static_assert(offsetof(md_trade_report, volume) == 80);
static_assert(offsetof(md_trade_report, side) == 88);
static_assert(offsetof(md_trade_report, multiplier) == 96);
static_assert(offsetof(md_trade_report, notional) == 104);
static_assert(offsetof(md_trade_report, fee) == 112);
static_assert(offsetof(md_trade_report, order_id) == 120);
static_assert(offsetof(md_trade_report, trade_id) == 256);

// Record of type 51: an order with its execution state. A NaN limit price means none; a NaN
// multiplier is taken from the first checked fill; a time stamp of 0 means never.
struct md_trade_instruction {
  md_variant header;
  double limit_price;
  double volume;
  int32_t side;
  long_md_id order_id;
  int32_t order_type;
  double multiplier;
  int32_t order_state;
  uint32_t padding0;
  double filled_volume;
  double filled_notional;
  double fee;
  double placed_ts;
  double canceled_ts;
  double finished_ts;
};
static_assert(sizeof(md_trade_instruction) == MD_INSTRUCTION_SIZE);
static_assert(offsetof(md_trade_instruction, limit_price) == 72);
static_assert(offsetof(md_trade_instruction, volume) == 80);
static_assert(offsetof(md_trade_instruction, side) == 88);
static_assert(offsetof(md_trade_instruction, order_id) == 92);
static_assert(offsetof(md_trade_instruction, order_type) == 228);
static_assert(offsetof(md_trade_instruction, multiplier) == 232);
static_assert(offsetof(md_trade_instruction, order_state) == 240);
static_assert(offsetof(md_trade_instruction, filled_volume) == 248);
static_assert(offsetof(md_trade_instruction, filled_notional) == 256);
static_assert(offsetof(md_trade_instruction, fee) == 264);
static_assert(offsetof(md_trade_instruction, placed_ts) == 272);
static_assert(offsetof(md_trade_instruction, canceled_ts) == 280);
static_assert(offsetof(md_trade_instruction, finished_ts) == 288);

// What a checked fill found before it may change the totals.
enum md_fill_check : int {
  MD_FILL_OK = 0,
  MD_FILL_MULTIPLIER_MISMATCH = 1,  // the instruction has a multiplier and the report another one
  MD_FILL_OVERFILL = 2,             // the fill would take the filled volume past the order volume
};

extern "C" {

// The i-th entry of the side, order-type and order-state tables (member names, aliases, texts),
// null past the end.
const md_code_entry* md_side_entry(size_t i);
const md_code_entry* md_order_type_entry(size_t i);
const md_code_entry* md_order_state_entry(size_t i);

// Display texts; "unknown" for a code outside the tables.
const char* md_side_name(int32_t side);
const char* md_order_type_name(int32_t order_type);
const char* md_order_state_name(int32_t state);
// Direction of a side: -1, 0 or +1 from its two low bits.
int md_side_sign(int32_t side);
// The three state sets; a code outside 0..9 is in none of them.
bool md_order_state_is_working(int32_t state);
bool md_order_state_is_placed(int32_t state);
bool md_order_state_is_done(int32_t state);

// Notional of a report made without one: (price * volume) * multiplier, in that order.
double md_report_notional(double price, double volume, double multiplier);

// The data rule of one id kind, applied to two ids whatever their own kinds: 128-bit kinds compare
// 16 data bytes, 64-bit kinds 8, texts up to their terminating zero (measured within the data
// area), every other kind all data bytes. The kind is the first id's.
bool md_order_id_match(const long_md_id* instruction_id, const long_md_id* report_id);
// Whether two ids name one order: the same kind, and equal under that kind's data rule. A text id
// ends at its first zero byte, as Python reads it back, so "a\0b" and "a" are one order while 5
// and 2**64 + 5, or the text "A" and the integer 65, are not. The matching core looks orders up
// by this and a checked fill takes a report by it, so a report the exchange files under an order
// is one its fill accepts.
bool md_order_id_same(const long_md_id* a, const long_md_id* b);
// How many leading data bytes of `id` that comparison reads when it follows `kind`: 16, 8, the
// text's length, or the whole data area.
size_t md_order_id_compared_bytes(const long_md_id* id, int32_t kind);

// Fills the execution state of a new or reset order: pending, no fills, no time stamps.
void md_instruction_clear_state(md_trade_instruction* order);

// The count of writes to instruction records: native code that keeps copies of an instruction's
// fields (the matching core's working orders) compares it with the count its copies were taken at,
// and takes them again when it has moved. Every routine here that writes an instruction moves it;
// code that writes an instruction's fields itself (rewriting a whole record, say) calls
// md_instruction_touched after its last write, before anything else can run.
//
// Each module that links these rules starts with a count of its own; the module that writes
// instructions from Python leaves the address of its count for other native modules (not as a named
// entry), and a module that keeps copies shares it (md_instruction_share_changes) before its first
// copy is taken.
void md_instruction_share_changes(uint64_t* counter);

// The time stamp a state carries: placed_ts for 5, finished_ts for 7, canceled_ts for 9; null for
// the other states, which store no time.
double* md_instruction_state_stamp(md_trade_instruction* order, int32_t state);

// Stores a state (any code) and, when it carries one, its time stamp.
void md_instruction_set_state(md_trade_instruction* order, int32_t state, double timestamp);

// The checks of a fill that come after the id and duplicate checks, in their order. A NaN
// multiplier on the order takes the report's (kept even when the over-fill check then fails).
md_fill_check md_instruction_check_fill(md_trade_instruction* order, const md_trade_report* report);

// Adds a report's volume, absolute notional and fee to the totals.
void md_instruction_add_fill(md_trade_instruction* order, const md_trade_report* report);

// Average fill price: (filled notional / filled volume) / multiplier; NaN with nothing filled or a
// zero multiplier.
double md_instruction_average_price(const md_trade_instruction* order);

}  // extern "C"

// Where this module's count lives (its own, or the one it shares).
extern uint64_t* md_instruction_changes;

inline void md_instruction_touched() { ++*md_instruction_changes; }
