// Matching by record type, the tick book walk, the fill gates, slippage, the limit cap, the report
// and the order's totals and state.
#include "fixtures.h"

namespace {

using namespace mc_test;
using Rules = core_fixture;

using any_record = block<md_variant>;

// Turns a typed record block into the variant-typed block by releasing ownership into a
// reinterpreted pointer, so records of different types can share one table field; the returned
// block now owns the record and the original block is left empty.
template <class T>
any_record erase(block<T> r) {
  return any_record(reinterpret_cast<md_variant*>(r.release()));
}

// Transaction stamped 1.0 with its own side, buy unless given; the market-order rows compare this
// side with the order's side.
any_record tx(double price, double volume, int32_t side = SIDE_BUY) {
  return erase(transaction(1.0, price, volume, side));
}

// Order-data record stamped 1.0 whose side is that of the order in the data, so a buy order is
// expected to match a sell record, and a sell order a buy record, once incremental volume is on.
any_record od(double price, double volume, int32_t side) {
  auto r = new_record<md_order_data>(DTYPE_ORDER, 1.0);
  r->price = price;
  r->volume = volume;
  r->side = side;
  return erase(std::move(r));
}

// The last price is the mid, so feeding lite(9, 1, 11, 1) is expected to set core->last_price to
// 10.0.
any_record lite(double bid, double bid_volume, double ask, double ask_volume) {
  auto r = new_record<md_tick_data_lite>(DTYPE_TICK_LITE, 1.0);
  r->bid_price = bid;
  r->bid_volume = bid_volume;
  r->ask_price = ask;
  r->ask_volume = ask_volume;
  r->last_price = (bid + ask) / 2;
  return erase(std::move(r));
}

// A tick owning its books; a level list may be longer than `size` says, or `size` beyond capacity.
struct level {
  double price, volume;
};
struct tick_holder {
  block<md_tick_data> tick;
  block<md_order_book> bid, ask;
};
// Allocates the book header and one entry per given level in a single zeroed block; capacity is
// the stored level count, while size is set apart from it so a case can claim 1000 levels with two
// stored, or zero in use with three stored.
block<md_order_book> book(const std::vector<level>& levels, uint64_t size) {
  auto* b =
      static_cast<md_order_book*>(c_ap_calloc(sizeof(md_order_book) + levels.size() * sizeof(md_book_entry), nullptr));
  b->capacity = levels.size();
  b->size = size;
  for (size_t i = 0; i < levels.size(); ++i) b->levels[i] = {levels[i].price, levels[i].volume, 1};
  return block<md_order_book>(b);
}

// The close is the midpoint, and notional over volume gives the average price that market orders
// expect, e.g. 1010 / 100 = 10.1.
any_record bar(double high, double low, double volume, double notional) {
  auto r = new_record<md_bar_data>(DTYPE_BAR, 1.0);
  r->high_price = high;
  r->low_price = low;
  r->close_price = (high + low) / 2;
  r->volume = volume;
  r->notional = notional;
  return erase(std::move(r));
}

// One row of the record-type table: side, limit (NAN for a market order), slippage rate and the
// incremental-volume flag are set on the core and the order before the row's record is fed.
struct Case {
  const char* what;
  int32_t side;
  double limit;
  double slip;
  bool incremental;
  std::function<any_record()> record;
  double volume;  // expected fill volume; 0: no fill
  // Expected fill price, compared with EXPECT_DOUBLE_EQ; not read when volume is 0.
  double price;
};

TEST_F(Rules, RecordTypes) {
  // With this rate, a buy filled at 9.99 costs 9.99 * 1.0001 = 9.990999, still under the 10.0
  // limit; the 0.01 row would give 10.0899, which the core is expected to cap at the limit.
  const double s = 0.0001;
  // Every order is for 10 units, so rows expecting 10 from a record of 40 or 100 show the fill is
  // cut to the order's volume. A transaction exactly at the limit never fills, while order data at
  // the limit does; a market order takes only transactions of its own side. On bars, a buy limit
  // above the high fills at the high plus slippage, and a limit inside the range fills at exactly
  // the limit, with no slippage.
  const Case cases[] = {
      {"buy limit vs transaction at the limit: strict", SIDE_BUY, 10.0, s, false, [] { return tx(10.0, 4); }, 0, 0},
      {"buy limit vs transaction below", SIDE_BUY, 10.0, s, false, [] { return tx(9.99, 4); }, 4, 9.99 * (1 + s)},
      {"slippage capped at the limit", SIDE_BUY, 10.0, 0.01, false, [] { return tx(9.99, 4); }, 4, 10.0},
      {"sell limit vs transaction at the limit", SIDE_SELL, 10.0, s, false, [] { return tx(10.0, 4); }, 0, 0},
      {"sell limit vs transaction above", SIDE_SELL, 10.0, s, false, [] { return tx(10.5, 40); }, 10, 10.5 * (1 - s)},
      {"market buy vs selling transaction", SIDE_BUY, NAN, s, false, [] { return tx(10.0, 4, SIDE_SELL); }, 0, 0},
      {"market buy vs buying transaction", SIDE_BUY, NAN, s, false, [] { return tx(10.0, 4, SIDE_BUY); }, 4,
       10.0 * (1 + s)},
      {"market buy vs transaction without a price", SIDE_BUY, NAN, s, false, [] { return tx(NAN, 4); }, 0, 0},
      {"order without direction", SIDE_OPEN, 10.0, s, false, [] { return tx(9.0, 4); }, 0, 0},
      {"order data without incremental volume", SIDE_BUY, 10.0, s, false, [] { return od(10.0, 5, SIDE_SELL); }, 0, 0},
      {"order data buy limit at the price", SIDE_BUY, 10.0, s, true, [] { return od(10.0, 5, SIDE_SELL); }, 5, 10.0},
      {"order data sell limit at the price", SIDE_SELL, 10.0, s, true, [] { return od(10.0, 5, SIDE_BUY); }, 5, 10.0},
      {"order data without volume", SIDE_BUY, 10.0, s, true, [] { return od(10.0, 0, SIDE_SELL); }, 0, 0},
      {"order data market buy vs sell", SIDE_BUY, NAN, 0, true, [] { return od(10.0, 5, SIDE_SELL); }, 5, 10.0},
      {"order data market buy vs buy", SIDE_BUY, NAN, 0, true, [] { return od(10.0, 5, SIDE_BUY); }, 0, 0},
      {"light tick ask without volume", SIDE_BUY, 10.5, s, false, [] { return lite(9.9, 2, 10.0, 0); }, 0, 0},
      {"light tick buy takes the ask", SIDE_BUY, 10.5, 0, false, [] { return lite(9.9, 2, 10.0, 3); }, 3, 10.0},
      {"light tick buy limit below the ask", SIDE_BUY, 9.95, 0, false, [] { return lite(9.9, 2, 10.0, 3); }, 0, 0},
      {"light tick market sell takes the bid", SIDE_SELL, NAN, s, false, [] { return lite(9.9, 2, 10.0, 3); }, 2,
       9.9 * (1 - s)},
      {"light tick market buy without an ask price", SIDE_BUY, NAN, s, false, [] { return lite(9.9, 2, NAN, 3); }, 0,
       0},
      {"bar buy limit above the high", SIDE_BUY, 11.0, s, false, [] { return bar(10.5, 9.5, 100, 1000); }, 10,
       10.5 * (1 + s)},
      {"bar buy limit inside: exactly the limit", SIDE_BUY, 10.0, s, false, [] { return bar(10.5, 9.5, 100, 1000); },
       10, 10.0},
      {"bar buy limit at the low", SIDE_BUY, 9.5, s, false, [] { return bar(10.5, 9.5, 100, 1000); }, 0, 0},
      {"bar sell limit below the low", SIDE_SELL, 9.0, s, false, [] { return bar(10.5, 9.5, 100, 1000); }, 10,
       9.5 * (1 - s)},
      {"bar sell limit inside", SIDE_SELL, 10.0, s, false, [] { return bar(10.5, 9.5, 100, 1000); }, 10, 10.0},
      {"bar sell limit at the high", SIDE_SELL, 10.5, s, false, [] { return bar(10.5, 9.5, 100, 1000); }, 0, 0},
      {"bar market buy at the average price", SIDE_BUY, NAN, s, false, [] { return bar(10.5, 9.5, 100, 1010); }, 10,
       10.1 * (1 + s)},
      {"bar market buy without volume", SIDE_BUY, NAN, s, false, [] { return bar(10.5, 9.5, 0, 0); }, 0, 0},
      {"bar market buy with volume but no notional", SIDE_BUY, NAN, s, false, [] { return bar(10.5, 9.5, 100, 0); }, 0,
       0},
      {"bar market sell with volume but no notional", SIDE_SELL, NAN, s, false,
       [] { return bar(10.5, 9.5, 100, -0.0); }, 0, 0},
      {"internal data", SIDE_BUY, 10.0, s, false,
       [] { return erase(new_record<md_internal_data>(DTYPE_INTERNAL, 1.0)); }, 0, 0},
  };
  // Ids keep rising across rows, so no two rows launch an order with the same id.
  uint64_t id = 0;
  for (const auto& c : cases) {
    // Cleared so fills() sees only this row's reports.
    events.clear();
    core->slippery_rate = c.slip;
    core->incremental_order_volume = c.incremental;
    auto o = new_order(++id, c.side, c.limit, 10.0);
    ASSERT_EQ(launch(o.get()), 0) << c.what;
    auto rec = c.record();
    feed(rec.get());
    auto f = fills();
    // Even with no fill, the order's notional and fee must stay finite after NAN prices or a -0.0
    // notional.
    if (c.volume == 0) {
      EXPECT_TRUE(f.empty()) << c.what;
      EXPECT_EQ(o->filled_volume, 0.0) << c.what;
      EXPECT_TRUE(std::isfinite(o->filled_notional) && std::isfinite(o->fee)) << c.what;
    } else {
      ASSERT_EQ(f.size(), 1u) << c.what;
      EXPECT_EQ(f[0].volume, c.volume) << c.what;
      EXPECT_DOUBLE_EQ(f[0].price, c.price) << c.what;
      EXPECT_EQ(o->filled_volume, c.volume) << c.what;
    }
    // Clears the core after each row so the next row's record meets only that row's order.
    c_matching_core_clear(core);
  }
}

// Clock, last price and transaction count move for every record type, matched or not.
TEST_F(Rules, ClockAndLastPrice) {
  // transactions is the expected rise in the core's transaction counter; only the transaction
  // record should add one.
  struct Clock {
    any_record record;
    double last_price;
    uint64_t transactions;
  };
  auto internal = erase(new_record<md_internal_data>(DTYPE_INTERNAL, 1.0));
  // Expected last prices: the transaction's and the order data's own price, the lite mid (9 + 11)
  // / 2, the bar close (12 + 8) / 2, and 0.0 after the internal record.
  Clock cases[] = {{tx(9.5, 1), 9.5, 1},
                   {od(9.6, 1, SIDE_BUY), 9.6, 0},
                   {lite(9, 1, 11, 1), 10.0, 0},
                   {bar(12, 8, 1, 1), 10.0, 0},
                   {std::move(internal), 0.0, 0}};
  double ts = 0;
  for (auto& c : cases) {
    const uint64_t before = core->last_transaction_count;
    // Stamps 1 to 5 in feed order, so each feed must move core->timestamp to that record's own
    // stamp.
    c.record->timestamp = ++ts;
    feed(c.record.get());
    EXPECT_EQ(core->timestamp, ts);
    EXPECT_EQ(core->last_price, c.last_price) << c.record->dtype;
    EXPECT_EQ(core->last_transaction_count - before, c.transactions) << c.record->dtype;
  }
  // A null core or a null record is refused with the argument error.
  EXPECT_EQ(c_matching_core_on_market_data(nullptr, cases[0].record.get()), MATCHING_CORE_ERR_ARGS);
  EXPECT_EQ(c_matching_core_on_market_data(core, nullptr), MATCHING_CORE_ERR_ARGS);
}

// The bid book is always sized to its own level count; only the ask book's claimed size can differ
// from what is stored, and no_ask_book leaves the tick's ask pointer null.
struct tick_case {
  const char* what;
  int32_t side;
  double limit;
  std::vector<level> bids, asks;
  uint64_t ask_size;  // levels said to be in use (may exceed capacity)
  bool no_ask_book;
  double volume, price;
};

TEST_F(Rules, TickBookWalk) {
  // Ask levels 10.0×3, 10.1×4 and 10.2×5; every order here is for 5.
  const std::vector<level> three = {{10.0, 3}, {10.1, 4}, {10.2, 5}};
  // A buy for 5 limited at 10.1 takes 3 at 10.0 and 2 at 10.1 as one fill at (30 + 20.2) / 5 =
  // 10.04; the walk stops at the first level past the limit, so a level 0 at 10.0 against a 9.9
  // limit gives nothing. With size 1000 but capacity 2, both stored levels are read: 1 at 10.0 and
  // 1 at 10.5 average 10.25. Levels of NAN, zero or negative volume are passed over. Sells and
  // orders without direction walk the bids.
  const tick_case cases[] = {
      {"three levels within the limit", SIDE_BUY, 10.1, {}, three, 3, false, 5, (3 * 10.0 + 2 * 10.1) / 5},
      {"level 0 outside the limit", SIDE_BUY, 9.9, {}, three, 3, false, 0, 0},
      {"missing ask book", SIDE_BUY, 11.0, {}, {}, 0, true, 0, 0},
      {"empty book", SIDE_BUY, 11.0, {}, three, 0, false, 0, 0},
      {"size beyond capacity reads capacity levels", SIDE_BUY, NAN, {}, {{10.0, 1}, {10.5, 1}}, 1000, false, 2, 10.25},
      {"levels without volume are skipped",
       SIDE_BUY,
       11.0,
       {},
       {{10.0, NAN}, {10.1, 0}, {10.2, -4}, {10.3, 2}},
       4,
       false,
       2,
       10.3},
      {"market sell walks the bids", SIDE_SELL, NAN, {{9.9, 2}, {9.8, 20}}, {}, 0, false, 5, (2 * 9.9 + 3 * 9.8) / 5},
      {"sell limit stops at the limit", SIDE_SELL, 9.85, {{9.9, 2}, {9.8, 20}}, {}, 0, false, 2, 9.9},
      {"undirected market order walks the bids", SIDE_OPEN, NAN, {{9.9, 8}}, {}, 0, false, 5, 9.9},
      {"undirected limit order", SIDE_OPEN, 9.0, {{9.9, 8}}, {}, 0, false, 0, 0},
  };
  uint64_t id = 0;
  // Each case as fed and through the book walk's own entry, which the binding calls with a tick.
  for (bool direct : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (direct ? " (match_book)" : " (fed)"));
      events.clear();
      auto o = new_order(++id, c.side, c.limit, 5.0);
      ASSERT_EQ(launch(o.get()), 0);
      auto t = new_record<md_tick_data>(DTYPE_TICK, 1.0);
      auto bids = book(c.bids, c.bids.size());
      auto asks = book(c.asks, c.ask_size);
      t->bid_book = bids.get();
      t->ask_book = c.no_ask_book ? nullptr : asks.get();
      if (direct)
        c_matching_core_match_book(core, t.get());
      else
        feed(t.get());
      // A walk over several levels is expected to yield a single report at the volume-weighted
      // price.
      auto f = fills();
      if (c.volume == 0) {
        EXPECT_TRUE(f.empty());
        EXPECT_EQ(o->filled_volume, 0.0);
      } else {
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].volume, c.volume);
        EXPECT_DOUBLE_EQ(f[0].price, c.price);
        EXPECT_EQ(o->filled_volume, c.volume);
      }
      c_matching_core_clear(core);
    }
  }
}

// The book walk alone matches working orders that are not newer than the tick; the clock, the
// last price and the transaction count stay as feeding left them.
TEST_F(Rules, MatchBookWalksTheBooksWithoutMovingTheClock) {
  // Before any order exists, this sets the clock to 2.0, the last price to 9.5 and the transaction
  // count to 1; the checks at the end expect all three unchanged after the walk.
  auto t0 = transaction(2.0, 9.5, 1.0);
  feed(t0.get());
  // Stamped 3.0, after the tick's 2.5, so the walk must skip it; the other two orders are stamped
  // 1.0.
  auto newer = new_order(1, SIDE_BUY, 10.5, 2.0, 3.0);
  auto placed = new_order(2, SIDE_BUY, 10.5, 2.0, 1.0);
  auto seller = new_order(3, SIDE_SELL, 9.0, 4.0, 1.0);
  for (auto* o : {newer.get(), placed.get(), seller.get()}) ASSERT_EQ(launch(o), 0);
  auto t = new_record<md_tick_data>(DTYPE_TICK, 2.5);
  t->last_price = 10.1;
  // The buy for 2 takes 1 at 10.2 and 1 at 10.4, averaging 10.3; the sell for 4 limited at 9.0
  // takes the whole 3 at 10.0 and stays part-filled.
  auto asks = book({{10.2, 1}, {10.4, 5}}, 2);
  auto bids = book({{10.0, 3}}, 1);
  t->ask_book = asks.get();
  t->bid_book = bids.get();
  c_matching_core_match_book(core, t.get());
  EXPECT_EQ(newer->filled_volume, 0.0);
  EXPECT_EQ(placed->order_state, STATE_FILLED);
  EXPECT_EQ(seller->order_state, STATE_PARTFILLED);
  auto f = fills();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].volume, 3.0);  // the newest matchable order first: the sell takes the bid level
  EXPECT_DOUBLE_EQ(f[0].price, 10.0);
  EXPECT_EQ(f[1].volume, 2.0);
  EXPECT_DOUBLE_EQ(f[1].price, (10.2 + 10.4) / 2);
  EXPECT_EQ(f[1].header.timestamp, 2.0);  // reports carry the core's clock, which the walk does not move
  EXPECT_EQ(core->timestamp, 2.0);
  EXPECT_EQ(core->last_price, 9.5);
  EXPECT_EQ(core->last_transaction_count, 1u);
}

TEST_F(Rules, OnlyWorkingStatesAndOrdersNotNewerThanTheDataMatch) {
  // The first transaction is stamped 4.0, before this order's 5.0, so only the refeed at 5.0 may
  // fill it.
  auto later = new_order(1, SIDE_BUY, 10.0, 1.0, 5.0);
  auto pending = new_order(2, SIDE_BUY, 10.0, 1.0);
  auto canceling = new_order(3, SIDE_BUY, 10.0, 1.0);
  for (auto* o : {later.get(), pending.get(), canceling.get()}) ASSERT_EQ(launch(o), 0);
  // States are changed after launch: a pending order must not match, while a canceling one still
  // does.
  pending->order_state = STATE_PENDING;
  canceling->order_state = STATE_CANCELING;
  auto t = transaction(4.0, 9.0, 1.0);
  feed(t.get());
  ASSERT_EQ(fills().size(), 1u);
  EXPECT_EQ(canceling->order_state, STATE_FILLED);
  t->header.timestamp = 5.0;
  feed(t.get());
  EXPECT_EQ(later->order_state, STATE_FILLED);
  EXPECT_EQ(pending->filled_volume, 0.0);
}

TEST_F(Rules, TimeLagCountsFromTheOrdersOwnTimestamp) {
  // An order placed at 100 with a 5.0 lag may first fill on data stamped 105.0; 104.9 is too early
  // and the bound itself is allowed.
  core->lag_ts = 5.0;
  auto o = new_order(1, SIDE_BUY, 10.0, 2.0, 100.0);
  ASSERT_EQ(launch(o.get()), 0);
  auto t = transaction(104.9, 9.0, 1.0);
  feed(t.get());
  EXPECT_EQ(o->filled_volume, 0.0);
  t->header.timestamp = 105.0;
  feed(t.get());
  EXPECT_EQ(o->filled_volume, 1.0);
}

TEST_F(Rules, TransactionLag) {
  // Two transactions must pass after the order's launch; the one fed before the launch does not
  // count, so the third feed here is the first that can fill.
  core->lag_n_transaction = 2;
  auto t = transaction(1.0, 9.0, 1.0);
  feed(t.get());  // before the launch: not counted for the order
  auto o = new_order(1, SIDE_BUY, 10.0, 5.0);
  ASSERT_EQ(launch(o.get()), 0);
  feed(t.get());
  EXPECT_EQ(o->filled_volume, 0.0) << "first transaction after launch";
  feed(t.get());
  EXPECT_EQ(o->filled_volume, 1.0) << "second transaction after launch";

  // A counter set back below the order's placement count has passed nothing.
  core->last_transaction_count = 0;
  // Without the lag this bar would fill, since the 10.0 limit lies inside 9.5 to 10.5; the volume
  // staying at 1.0 shows the reset counter blocks it.
  auto bar_record = bar(10.5, 9.5, 100, 1000);
  feed(bar_record.get());
  EXPECT_EQ(o->filled_volume, 1.0);
}

TEST_F(Rules, HitProbabilityZeroNeverFillsButStepsTheGenerator) {
  // Runs the same checks for a zero and a NAN hit probability.
  for (double p : {0.0, static_cast<double>(NAN)}) {
    c_matching_core_clear(core);
    core->hit_prob = p;
    auto a = new_order(1, SIDE_BUY, 10.0, 5.0);
    auto b = new_order(2, SIDE_BUY, 10.0, 5.0);
    ASSERT_EQ(launch(a.get()), 0);
    ASSERT_EQ(launch(b.get()), 0);
    auto t = transaction(1.0, 9.0, 1.0);
    // Three records against two orders make six attempts, each expected to draw once from the
    // generator.
    for (int i = 0; i < 3; ++i) feed(t.get());
    EXPECT_TRUE(fills().empty());
    // Both passes compare with six steps from a fresh core, so clearing must also return the
    // fixture core's generator to its starting state.
    matching_core* ref = c_matching_core_new(1);
    for (int i = 0; i < 6; ++i) c_matching_core_next_random(ref);
    EXPECT_EQ(core->rng_state, ref->rng_state) << "one step per attempt, two orders, three records";
    c_matching_core_destroy(ref);
  }
}

TEST_F(Rules, RefusedPriceKeepsTheHitStepAndTakesNoTradeIdSteps) {
  // Just under one, so the hit draw is not what holds the order back.
  core->hit_prob = 0.999999;
  auto o = new_order(1, SIDE_BUY, NAN, 5.0);
  ASSERT_EQ(launch(o.get()), 0);
  // Four refused records follow: a bar with no volume, a NAN-priced transaction, a bar with volume
  // but no notional, and a zero-priced transaction.
  auto empty_bar = bar(10.5, 9.5, 0, 0);
  feed(empty_bar.get());
  auto nan_tx = tx(NAN, 1.0);
  feed(nan_tx.get());
  auto unpriced_bar = bar(10.5, 9.5, 100, 0);
  feed(unpriced_bar.get());
  auto zero_tx = tx(0.0, 1.0);  // the place of a price in a record that has none
  feed(zero_tx.get());
  EXPECT_TRUE(fills().empty());
  EXPECT_EQ(o->filled_volume, 0.0);
  EXPECT_EQ(o->filled_notional, 0.0);
  EXPECT_EQ(o->order_state, STATE_PLACED);
  matching_core* ref = c_matching_core_new(1);
  // Four steps, one per refused record; a fill would also take steps for its trade id.
  for (int i = 0; i < 4; ++i) c_matching_core_next_random(ref);
  EXPECT_EQ(core->rng_state, ref->rng_state) << "one hit step per refused attempt, no trade id";
  c_matching_core_destroy(ref);

  // The order stays working and fills on the next bar that has an average price.
  auto priced_bar = bar(10.5, 9.5, 100, 1010);
  // Average 1010 / 100 = 10.1 with no slippage set, and the bar's 100 covers the order's 5, so it
  // fills in full.
  feed(priced_bar.get());
  ASSERT_EQ(fills().size(), 1u);
  EXPECT_DOUBLE_EQ(fills()[0].price, 10.1);
  EXPECT_EQ(o->order_state, STATE_FILLED);
}

// Only a market order held back by a bar without notional is counted (the binding module warns
// on it); a bar without volume, a limit order or an order without direction is not.
TEST_F(Rules, UnpricedBarHoldsAreCounted) {
  auto market = new_order(1, SIDE_BUY, NAN, 5.0);
  auto limit = new_order(2, SIDE_BUY, 11.0, 5.0);
  auto directionless = new_order(3, SIDE_OPEN, NAN, 5.0);
  // Launched in this order, so the market order is the newest.
  for (auto* o : {limit.get(), directionless.get(), market.get()}) ASSERT_EQ(launch(o), 0);
  auto empty_bar = bar(10.5, 9.5, 0, 0);
  // A bar with no volume adds nothing to the count.
  feed(empty_bar.get());
  EXPECT_EQ(core->unpriced_bar_holds, 0u);
  auto unpriced_bar = bar(10.5, 9.5, 100, 0);
  // Two feeds with only the market order held each time give a count of 2; the 11.0 limit lies
  // above the 10.5 high, so the limit order fills.
  feed(unpriced_bar.get());
  feed(unpriced_bar.get());
  EXPECT_EQ(core->unpriced_bar_holds, 2u);
  EXPECT_EQ(limit->order_state, STATE_FILLED) << "limit orders still fill on such a bar";
  EXPECT_EQ(market->order_state, STATE_PLACED);
}

TEST_F(Rules, EveryMatchableOrderSeesTheWholeRecord) {
  // The single transaction of 1 fills each order for 1, so a record's volume is not divided among
  // orders.
  auto a = new_order(1, SIDE_BUY, 10.0, 5.0);
  auto b = new_order(2, SIDE_BUY, 10.0, 5.0);
  ASSERT_EQ(launch(a.get()), 0);
  ASSERT_EQ(launch(b.get()), 0);
  auto t = transaction(1.0, 9.0, 1.0);
  feed(t.get());
  EXPECT_EQ(a->filled_volume, 1.0);
  EXPECT_EQ(b->filled_volume, 1.0);
  EXPECT_EQ(a->order_state, STATE_PARTFILLED);
  ASSERT_EQ(fills().size(), 2u);
  // Each fill must carry a distinct trade id, compared bytewise over the id's size.
  EXPECT_NE(std::memcmp(&fills()[0].trade_id, &fills()[1].trade_id, sizeof(long_md_id)), 0);
}

TEST_F(Rules, CompletingFillSetsTheExactVolume) {
  // Sets the clock back so the first feed, stamped 3.0, is not earlier than the core's time.
  core->timestamp = 0;
  // 392.7 and 79.1 are chosen so that adding the remainder back to the first fill in floating
  // point misses 392.7, as the assert below confirms.
  auto o = new_order(1, SIDE_BUY, 10.0, 392.7);
  ASSERT_EQ(launch(o.get()), 0);
  auto t = transaction(3.0, 9.0, 79.1);
  feed(t.get());
  ASSERT_NE(79.1 + (392.7 - 79.1), 392.7) << "the case this guards against";
  // 1000 exceeds the remaining 313.6, so this feed completes the order, and its filled volume must
  // be set to the order volume exactly rather than summed.
  t->volume = 1000;
  t->header.timestamp = 4.0;
  feed(t.get());
  EXPECT_EQ(o->filled_volume, 392.7);
  EXPECT_EQ(o->order_state, STATE_FILLED);
  // finished_ts takes the completing record's stamp, and the order moves from the working count to
  // the done count.
  EXPECT_EQ(o->finished_ts, 4.0);
  EXPECT_EQ(core->n_working, 0u);
  EXPECT_EQ(core->n_done, 1u);
  auto f = fills();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].volume, 392.7 - 79.1);
}

TEST_F(Rules, ReportAndTotals) {
  core->fee_rate = 0.001;
  core->slippery_rate = 0.0001;
  // Sell for 8 limited at 10.0, stamped 1.0, with a multiplier of 100.
  auto o = new_order(31, SIDE_SELL, 10.0, 8.0, 1.0);
  o->multiplier = 100.0;
  ASSERT_EQ(launch(o.get()), 0);
  // Fills 3 at 10.5 less slippage, 10.49895; notional 3 × 10.49895 × 100 = 3149.685 and fee
  // 3.149685.
  auto t = transaction(1000.0, 10.5, 3.0);
  feed(t.get());
  ASSERT_EQ(fills().size(), 1u);
  const md_trade_report& r = core->report;
  const double price = 10.5 - 10.5 * 0.0001;
  EXPECT_EQ(r.header.dtype, DTYPE_REPORT);
  EXPECT_EQ(r.header.ticker, o->header.ticker) << "the order's interned ticker pointer";
  EXPECT_EQ(r.header.timestamp, 1000.0);
  EXPECT_EQ(r.header.session.date.session_type, 1);
  EXPECT_EQ(r.price, price);
  EXPECT_EQ(r.volume, 3.0);
  EXPECT_EQ(r.side, SIDE_SELL);
  EXPECT_EQ(r.multiplier, 100.0);
  EXPECT_EQ(r.notional, 3.0 * price * 100.0);
  EXPECT_EQ(r.fee, r.notional * 0.001);
  EXPECT_TRUE(md_id_equal(&r.order_id, &o->order_id));
  // The stored report and the one the watcher recorded must match byte for byte.
  EXPECT_EQ(std::memcmp(&r, &fills()[0], sizeof r), 0) << "the watcher saw the same report";
  EXPECT_EQ(o->filled_notional, r.notional);
  EXPECT_EQ(o->fee, r.fee);
  EXPECT_EQ(o->order_state, STATE_PARTFILLED);
  // finished_ts stays zero while the order is only part-filled.
  EXPECT_EQ(o->finished_ts, 0.0);

  // A negative multiplier still adds to the notional total in absolute value.
  auto neg = new_order(32, SIDE_SELL, 10.0, 1.0, 1.0);
  // A multiplier of -1 makes the report's notional negative; the order's total keeps its absolute
  // value.
  neg->multiplier = -1.0;
  ASSERT_EQ(launch(neg.get()), 0);
  // Cleared after the launch so only this feed's reports remain.
  events.clear();
  feed(t.get());
  // Order 31 still has 5 left, so this feed fills both orders; the check expects order 32's report
  // first, in line with newer matchable orders coming first in the book walk test.
  ASSERT_EQ(md_id_load_u64(&fills().at(0).order_id), 32u);
  EXPECT_LT(fills()[0].notional, 0.0);
  EXPECT_EQ(neg->filled_notional, -fills()[0].notional);
}

TEST_F(Rules, FillIgnoresNullAndNonPositiveVolumes) {
  auto o = new_order(1, SIDE_BUY, 10.0, 5.0);
  ASSERT_EQ(launch(o.get()), 0);
  // A null core, a null order, and zero or negative volumes all produce no report.
  c_matching_core_fill(nullptr, core->working, 1, 9);
  c_matching_core_fill(core, nullptr, 1, 9);
  c_matching_core_fill(core, core->working, 0.0, 9.0);
  c_matching_core_fill(core, core->working, -1.0, 9.0);
  EXPECT_TRUE(fills().empty());
  c_matching_core_fill(core, core->working, NAN, NAN);  // whole remaining volume at the limit
  ASSERT_EQ(fills().size(), 1u);
  // The NAN price resolves to the order's 10.0 limit, and the whole 5 fills the order.
  EXPECT_EQ(fills()[0].price, 10.0);
  EXPECT_EQ(o->order_state, STATE_FILLED);
}

}  // namespace
