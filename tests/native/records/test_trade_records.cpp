// Codes, texts, layouts and the order life cycle of the trade records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/c_quotecore/record_rules/trade_records.h"

namespace {

TEST(TradeCodes, SideNamesAndSigns) {
  struct Case {
    int32_t code;
    const char* name;
    int sign;
  };
  // Name and sign are decided apart: 20 and -4 are unknown by name yet carry sign -1.
  const Case cases[] = {{0, "cancel ask", -1}, {1, "cancel", 0},   {2, "cancel bid", 1}, {3, "unknown", 0},
                        {4, "ask", -1},        {6, "bid", 1},      {8, "short", -1},     {10, "buy", 1},
                        {11, "open", 0},       {16, "sell", -1},   {18, "cover", 1},     {19, "close", 0},
                        {20, "unknown", -1},   {-1, "unknown", 0}, {-4, "unknown", -1}};
  for (const auto& c : cases) {
    EXPECT_STREQ(md_side_name(c.code), c.name) << c.code;
    EXPECT_EQ(md_side_sign(c.code), c.sign) << c.code;
  }
}

TEST(TradeCodes, OrderTypeNames) {
  const std::pair<int32_t, const char*> cases[] = {{0, "generic"},      {1, "cancel"},  {2, "unknown"}, {10, "limit"},
                                                   {11, "limit_maker"}, {20, "market"}, {21, "fok"},    {22, "fak"},
                                                   {23, "ioc"},         {24, "unknown"}};
  for (auto [code, name] : cases) EXPECT_STREQ(md_order_type_name(code), name) << code;
}

TEST(TradeCodes, OrderStateSets) {
  // code: name, working, placed, done
  struct Case {
    int32_t code;
    const char* name;
    bool working, placed, done;
  };
  // Columns: working covers sent to canceling except filled; placed is working without sent; done
  // is rejected, invalid, filled and canceled. Pending is in no set.
  const Case cases[] = {{0, "unknown", 0, 0, 0},     {1, "rejected", 0, 0, 1}, {2, "invalid", 0, 0, 1},
                        {3, "pending", 0, 0, 0},     {4, "sent", 1, 0, 0},     {5, "placed", 1, 1, 0},
                        {6, "part-filled", 1, 1, 0}, {7, "filled", 0, 0, 1},   {8, "canceling", 1, 1, 0},
                        {9, "canceled", 0, 0, 1},    {10, "unknown", 0, 0, 0}, {-1, "unknown", 0, 0, 0},
                        {42, "unknown", 0, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_STREQ(md_order_state_name(c.code), c.name) << c.code;
    EXPECT_EQ(md_order_state_is_working(c.code), c.working) << c.code;
    EXPECT_EQ(md_order_state_is_placed(c.code), c.placed) << c.code;
    EXPECT_EQ(md_order_state_is_done(c.code), c.done) << c.code;
  }
}

long_md_id make_id(int32_t kind, const void* data, size_t len) {
  long_md_id id;
  // Zeroing first leaves every byte past len at zero, so comparisons that look beyond the stored
  // length see zeros.
  std::memset(&id, 0, sizeof id);
  md_id_store(&id, kind, data, len);
  return id;
}

// Two ids and the answer a comparison of them should give.
struct IdPair {
  const long_md_id* a;
  const long_md_id* b;
  bool expected;
};

TEST(OrderIdMatch, FollowsTheInstructionKind) {
  const uint64_t five = 5, six = 6;
  const int64_t minus = -1;
  long_md_id u5 = make_id(MID_UINT64, &five, 8);
  long_md_id i5 = make_id(MID_INT64, &five, 8);
  long_md_id u6 = make_id(MID_UINT64, &six, 8);
  long_md_id m1 = make_id(MID_INT64, &minus, 8);
  long_md_id text = make_id(MID_STRING, "abc", 3);
  long_md_id bytes = make_id(MID_BYTES, "abc", 3);
  long_md_id other_text = make_id(MID_STRING, "abd", 3);
  long_md_id none = make_id(MID_NONE, nullptr, 0);
  // Integer kinds of the same width match on equal bytes, string and bytes match on equal text in
  // either order, and MID_NONE matches only MID_NONE.
  const IdPair cases[] = {
      {&u5, &u5, true},      {&u5, &i5, true},      {&u5, &u6, false},           {&m1, &m1, true},
      {&text, &bytes, true}, {&bytes, &text, true}, {&text, &other_text, false}, {&none, &none, true},
      {&none, &u5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(md_order_id_match(c.a, c.b), c.expected);
}

// The 128-bit kinds compare their 16 bytes and ignore the rest, while MID_UUID compares the whole
// area, so a change at byte 40 splits u and v.
TEST(OrderIdMatch, WideKindsCompareSixteenBytes) {
  uint8_t a[16], b[16];
  for (int i = 0; i < 16; ++i) a[i] = b[i] = static_cast<uint8_t>(i + 1);
  long_md_id x = make_id(MID_UINT128, a, 16);
  long_md_id y = make_id(MID_INT128, b, 16);
  EXPECT_TRUE(md_order_id_match(&x, &y));
  y.data[15] ^= 1;
  EXPECT_FALSE(md_order_id_match(&x, &y));
  // Bytes past the 16 do not take part for the integer kinds...
  y.data[15] ^= 1;
  y.data[40] = 7;
  EXPECT_TRUE(md_order_id_match(&x, &y));
  // ...but do for the raw kinds.
  long_md_id u = make_id(MID_UUID, a, 16);
  long_md_id v = u;
  v.data[40] = 7;
  EXPECT_FALSE(md_order_id_match(&u, &v));
}

TEST(OrderIdMatch, TextWithoutTerminatorStaysInsideItsArea) {
  // A record read from outside bytes may fill the whole text area: the comparison must stop at
  // the end of the area (the terminator byte after it is not part of the text).
  long_md_id a, b;
  // Every data byte is 'x', so there is no NUL. The differing terminators are ignored, and a
  // change in the last data byte is still seen.
  std::memset(&a, 'x', sizeof a);
  std::memset(&b, 'x', sizeof b);
  a.kind = b.kind = MID_STRING;
  a.terminator = 'A';
  b.terminator = 'B';
  EXPECT_TRUE(md_order_id_match(&a, &b));
  b.data[LONG_ID_SIZE - 1] = 'y';
  EXPECT_FALSE(md_order_id_match(&a, &b));
}

TEST(OrderIdSame, AsksForTheKindAndItsRule) {
  const uint64_t five = 5;
  long_md_id u5 = make_id(MID_UINT64, &five, 8);
  long_md_id i5 = make_id(MID_INT64, &five, 8);
  long_md_id u5_tail = u5;
  u5_tail.data[8] = 1;  // past the 8 bytes a 64-bit id holds
  long_md_id text = make_id(MID_STRING, "a\0b", 3);
  long_md_id short_text = make_id(MID_STRING, "a", 1);
  long_md_id bytes = make_id(MID_BYTES, "a\0b", 3);
  long_md_id short_bytes = make_id(MID_BYTES, "a", 1);
  // Unlike match, same needs equal kinds, so u5 and i5 differ. A string stops at its first NUL, so
  // "a\0b" equals "a", but a bytes id does not. Each pair is checked both ways.
  const IdPair cases[] = {
      {&u5, &u5_tail, true},         {&u5, &i5, false},      {&text, &short_text, true},         {&text, &bytes, false},
      {&bytes, &short_bytes, false}, {&bytes, &bytes, true}, {&short_bytes, &short_text, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md_order_id_same(c.a, c.b), c.expected);
    EXPECT_EQ(md_order_id_same(c.b, c.a), c.expected);
  }
}

class Order : public ::testing::Test {
 protected:
  // Each test starts from an order of volume 100 with multiplier 1 and a cleared state, and from a
  // report with multiplier 1.
  void SetUp() override {
    std::memset(&order, 0, sizeof order);
    std::memset(&report, 0, sizeof report);
    order.header.dtype = DTYPE_INSTRUCTION;
    order.volume = 100.0;
    order.multiplier = 1.0;
    md_instruction_clear_state(&order);
    report.header.dtype = DTYPE_REPORT;
    report.multiplier = 1.0;
  }
  void fill_report(double volume, double notional, double fee) {
    report.volume = volume;
    report.notional = notional;
    report.fee = fee;
  }
  md_trade_instruction order;
  md_trade_report report;
};

TEST_F(Order, ClearStateGivesPending) {
  order.order_state = STATE_FILLED;
  order.filled_volume = order.filled_notional = order.fee = 3;
  order.placed_ts = order.canceled_ts = order.finished_ts = 4;
  // Clearing resets the state to pending and zeroes fills, fee and every timestamp, but keeps the
  // volume.
  md_instruction_clear_state(&order);
  EXPECT_EQ(order.order_state, STATE_PENDING);
  for (double v :
       {order.filled_volume, order.filled_notional, order.fee, order.placed_ts, order.canceled_ts, order.finished_ts})
    EXPECT_EQ(v, 0.0);
  EXPECT_EQ(order.volume, 100.0);
}

TEST_F(Order, SetStateWritesTheStateTimeStamp) {
  struct Case {
    int32_t state;
    double placed, canceled, finished;
  };
  // Placed, filled and canceled each write their own timestamp. Part-filled, canceling and the
  // unknown 42 only set the state.
  const Case cases[] = {{STATE_PLACED, 7, 0, 0},     {STATE_FILLED, 0, 0, 7},    {STATE_CANCELED, 0, 7, 0},
                        {STATE_PARTFILLED, 0, 0, 0}, {STATE_CANCELING, 0, 0, 0}, {42, 0, 0, 0}};
  for (const auto& c : cases) {
    md_instruction_clear_state(&order);
    md_instruction_set_state(&order, c.state, 7.0);
    EXPECT_EQ(order.order_state, c.state);
    EXPECT_EQ(order.placed_ts, c.placed) << c.state;
    EXPECT_EQ(order.canceled_ts, c.canceled) << c.state;
    EXPECT_EQ(order.finished_ts, c.finished) << c.state;
  }
}

TEST_F(Order, FillChecksAndTotals) {
  fill_report(40, -400, 1.5);
  // The check does not add, so after the rejected 70 the total stays 40, and 40 + 60 = 100 passes
  // while 40 + 70 = 110 does not. A NaN volume passes because a comparison with NaN is false.
  EXPECT_EQ(md_instruction_check_fill(&order, &report), MD_FILL_OK);
  md_instruction_add_fill(&order, &report);
  EXPECT_EQ(order.filled_volume, 40.0);
  // The fill adds the absolute notional, so -400 is stored as 400.
  EXPECT_EQ(order.filled_notional, 400.0);  // absolute notionals
  EXPECT_EQ(order.fee, 1.5);
  fill_report(70, 700, 0);
  EXPECT_EQ(md_instruction_check_fill(&order, &report), MD_FILL_OVERFILL);
  fill_report(60, 600, 0);  // reaching the volume exactly is allowed
  EXPECT_EQ(md_instruction_check_fill(&order, &report), MD_FILL_OK);
  fill_report(NAN, 0, 0);  // a NaN sum passes
  EXPECT_EQ(md_instruction_check_fill(&order, &report), MD_FILL_OK);
}

TEST_F(Order, MultiplierIsTakenOnceThenChecked) {
  order.multiplier = NAN;
  report.multiplier = 10.0;
  fill_report(200, 0, 0);  // taken even though the over-fill check fails
  // A NaN order multiplier is taken from the report (10) even when the check returns over-fill.
  // After that, a report with 5 or NaN is a mismatch.
  EXPECT_EQ(md_instruction_check_fill(&order, &report), MD_FILL_OVERFILL);
  EXPECT_EQ(order.multiplier, 10.0);
  fill_report(1, 0, 0);
  EXPECT_EQ(md_instruction_check_fill(&order, &report), MD_FILL_OK);
  report.multiplier = 5.0;
  EXPECT_EQ(md_instruction_check_fill(&order, &report), MD_FILL_MULTIPLIER_MISMATCH);
  report.multiplier = NAN;
  EXPECT_EQ(md_instruction_check_fill(&order, &report), MD_FILL_MULTIPLIER_MISMATCH);
}

TEST_F(Order, AveragePrice) {
  EXPECT_TRUE(std::isnan(md_instruction_average_price(&order)));
  order.filled_volume = 10;
  order.filled_notional = 990;
  order.multiplier = 10;
  // 990 / (10 * 10) = 9.9. Zero filled volume, or a zero multiplier that would give infinity,
  // gives NaN instead.
  EXPECT_DOUBLE_EQ(md_instruction_average_price(&order), 9.9);
  order.multiplier = 0;
  EXPECT_TRUE(std::isnan(md_instruction_average_price(&order)));
}

TEST(ReportNotional, MultipliesInOrder) {
  // The result is the product of the three arguments with the first two multiplied first, so the
  // third case must equal 0.1 * 3.0 rounded exactly that way.
  EXPECT_EQ(md_report_notional(10.0, 2.0, 1.0), 20.0);
  EXPECT_EQ(md_report_notional(10.0, 2.0, 100.0), 2000.0);
  EXPECT_EQ(md_report_notional(0.1, 3.0, 1.0), 0.1 * 3.0);
}

}  // namespace
