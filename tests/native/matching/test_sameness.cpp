// The working orders' id index and the walk over the nodes' copies of their records' fields give
// the answers of the plain versions they replace: a lookup that compares every working node's id,
// and a walk that reads every field from the record at the moment it is tested. The plain versions
// are kept here as the reference; random sequences of launches, cancels, record changes made the
// way the Python methods make them (also from watchers, in the middle of a walk) and market data
// run through both, and every event, report, record and core field must agree.
#include "fixtures.h"

#include <random>
#include <string>

#include "backtest/matching_core/core_internal.h"
#include "base/c_quotecore/record_rules/bar_rules.h"
#include "bytemap/bytemap.h"

namespace {

using namespace mc_test;

// ---- the reference: a linear lookup and a walk that reads the records ----------------------------

matching_core_order_node* linear_find(matching_core* c, const long_md_id* id) {
  for (matching_core_order_node* n = c->working; n; n = n->next)
    if (md_order_id_same(&n->order_id, id)) return n;
  return nullptr;
}

bool within(int s, double limit, double price) { return s > 0 ? limit >= price : price >= limit; }

// The fill one record offers one order, every field read from the order's record.
bool reference_offer(const md_variant* data, const md_trade_instruction* r, double* volume, double* price) {
  const int s = md_side_sign(r->side);
  const double limit = r->limit_price;
  const bool market = std::isnan(limit);
  switch (data->dtype) {
    case DTYPE_TRANSACTION: {
      const auto* t = reinterpret_cast<const md_transaction_data*>(data);
      *volume = t->volume;
      *price = t->price;
      if (market) return s * md_side_sign(t->side) > 0;
      return (s > 0 && limit > t->price) || (s < 0 && t->price > limit);
    }
    case DTYPE_ORDER: {
      const auto* o = reinterpret_cast<const md_order_data*>(data);
      *volume = o->volume;
      *price = o->price;
      const bool hit = market ? s != 0 && md_side_sign(o->side) == -s : s != 0 && within(s, limit, o->price);
      return hit && o->volume > 0;
    }
    case DTYPE_TICK_LITE: {
      const auto* t = reinterpret_cast<const md_tick_data_lite*>(data);
      if (s > 0) {
        *volume = t->ask_volume;
        *price = t->ask_price;
        return (market || limit >= t->ask_price) && t->ask_volume > 0;
      }
      *volume = t->bid_volume;
      *price = t->bid_price;
      return s < 0 && (market || t->bid_price >= limit) && t->bid_volume > 0;
    }
    case DTYPE_TICK: {
      const auto* t = reinterpret_cast<const md_tick_data*>(data);
      const md_order_book* book = s > 0 ? t->ask_book : t->bid_book;
      const uint64_t levels = book ? std::min(book->size, book->capacity) : 0;
      if (!market && (s == 0 || levels == 0 || !within(s, limit, book->levels[0].price))) return false;
      const double remaining = r->volume - r->filled_volume;
      double taken = 0.0, value = 0.0;
      for (uint64_t i = 0; i < levels; ++i) {
        const md_book_entry& level = book->levels[i];
        if (!market && !within(s, limit, level.price)) break;
        if (taken >= remaining) break;
        if (!(level.volume > 0)) continue;
        const double take = std::min(remaining - taken, level.volume);
        taken += take;
        value += take * level.price;
      }
      *volume = taken;
      *price = value / taken;
      return taken > 0;
    }
    case DTYPE_BAR: {
      const auto* b = reinterpret_cast<const md_bar_data*>(data);
      *volume = NAN;
      *price = NAN;
      if (market) {
        if (!(b->volume > 0 && b->notional == 0)) *price = md_bar_vwap(b->notional, b->volume);
        return s != 0;
      }
      if (s > 0 && limit > b->high_price)
        *price = b->high_price;
      else if (s > 0 && limit > b->low_price)
        *price = limit;
      else if (s < 0 && limit < b->low_price)
        *price = b->low_price;
      else if (s < 0 && limit < b->high_price)
        *price = limit;
      else
        return false;
      return true;
    }
    default:
      return false;
  }
}

void reference_feed(matching_core* c, const md_variant* data) {
  matching_detail::operation op(c);
  if (!c->allocator) matching_detail::adopt_allocator(c, data);
  c->timestamp = data->timestamp;
  c->last_price = c_md_get_price(data);
  if (data->dtype == DTYPE_TRANSACTION) ++c->last_transaction_count;
  if (data->dtype == DTYPE_ORDER && !c->incremental_order_volume) return;
  for (matching_core_order_node* n = c->working; n && !matching_detail::closing(c); n = n->next) {
    if (n->removed) continue;
    const md_trade_instruction* r = n->record;
    if (!md_order_state_is_working(r->order_state) || !(r->header.timestamp <= data->timestamp)) continue;
    double volume, price;
    if (reference_offer(data, r, &volume, &price)) c_matching_core_fill(c, n, volume, price);
  }
}

// ---- one side of the comparison: a core, its order records and its event log --------------------

constexpr int kOrders = 12;
constexpr int kIds = 10;

// Ids whose data bytes collide across kinds (5, 2**64 + 5, -1, "5", b"5", ...).
std::vector<long_md_id> id_pool() {
  std::vector<long_md_id> ids;
  auto add = [&](int32_t kind, const void* bytes, size_t len) {
    long_md_id id;
    std::memset(&id, 0, sizeof id);
    md_id_store(&id, kind, bytes, len);
    ids.push_back(id);
  };
  const uint64_t five = 5, ones = ~0ull;
  const uint8_t wide_five[16] = {5, 0, 0, 0, 0, 0, 0, 0, 1};
  add(MID_UINT64, &five, 8);
  add(MID_INT64, &five, 8);
  add(MID_UINT128, wide_five, 16);
  add(MID_INT64, &ones, 8);
  add(MID_UINT64, &ones, 8);
  add(MID_STRING, "5", 1);
  add(MID_BYTES, "5", 1);
  add(MID_STRING, "order-a", 7);
  add(MID_UUID, wide_five, 16);
  add(MID_NONE, nullptr, 0);
  return ids;
}

struct side {
  matching_core* core = nullptr;
  std::vector<block<md_trade_instruction>> orders;
  struct logged {
    int32_t type;
    int slot;
    md_trade_report report;
  };
  std::vector<logged> log;
  // What a watcher does on a fill: (this side, the filled slot, the number of events so far).
  std::function<void(side&, int, size_t)> react;

  int slot_of(const md_trade_instruction* r) const {
    for (int i = 0; i < kOrders; ++i)
      if (orders[i].get() == r) return i;
    return -1;
  }
  static void watcher(matching_core*, int32_t type, matching_core_order_node* node, const void* arg, void* user) {
    auto* s = static_cast<side*>(user);
    logged e{type, s->slot_of(node->record), {}};
    if (type == MATCHING_CORE_EVENT_FILL) e.report = *static_cast<const md_trade_report*>(arg);
    s->log.push_back(e);
    if (type == MATCHING_CORE_EVENT_FILL && s->react) s->react(*s, e.slot, s->log.size());
  }
  side(double lag_ts, uint64_t lag_n, double hit_prob, bool incremental) {
    core = c_matching_core_new(7);
    core->lag_ts = lag_ts;
    core->lag_n_transaction = lag_n;
    core->hit_prob = hit_prob;
    core->incremental_order_volume = incremental;
    core->instant_fill = 1;
    c_matching_core_add_watcher(core, watcher, this, nullptr);
    for (int i = 0; i < kOrders; ++i) orders.push_back(new_order(0, SIDE_BUY, 10.0, 1.0));
  }
  ~side() { c_matching_core_destroy(core); }
  side(const side&) = delete;
  side& operator=(const side&) = delete;
};

// ---- record changes as the Python methods make them ------------------------------------------------

// TradeInstruction.__init__ run again: the fields rewritten in place, the state cleared.
void rewrite(md_trade_instruction* r, double ts, int32_t side, double limit, double volume, const long_md_id& id) {
  r->header.timestamp = ts;
  r->side = side;
  r->limit_price = limit;
  r->volume = volume;
  r->order_id = id;
  r->multiplier = 1.0;
  md_instruction_clear_state(r);
  md_instruction_touched();
}

// TradeInstruction.fill / add_trade with a report of `volume`.
void python_fill(md_trade_instruction* r, double volume, double ts) {
  md_trade_report rep;
  std::memset(&rep, 0, sizeof rep);
  rep.volume = volume;
  rep.notional = volume * 10.0;
  md_instruction_add_fill(r, &rep);
  if (r->filled_volume == r->volume)
    md_instruction_set_state(r, STATE_FILLED, ts);
  else if (r->filled_volume > 0)
    md_instruction_set_state(r, STATE_PARTFILLED, ts);
}

// One change, drawn from `choice`, applied to a record.
void change_record(md_trade_instruction* r, uint32_t choice, const std::vector<long_md_id>& ids, double ts) {
  const int32_t sides[] = {SIDE_BUY, SIDE_SELL, SIDE_BID, SIDE_ASK, SIDE_OPEN, SIDE_CANCEL};
  switch (choice % 7) {
    case 0:
      md_instruction_set_state(r, static_cast<int32_t>(choice / 7 % 11), ts);
      break;  // set_order_state
    case 1:
      md_instruction_set_state(r, STATE_CANCELING, ts);
      break;  // cancel_order
    case 2:
      md_instruction_set_state(r, STATE_CANCELED, ts);
      break;  // canceled
    case 3:
      md_instruction_clear_state(r);
      break;  // reset
    case 4:
      python_fill(r, 1.0 + choice / 7 % 3, ts);
      break;  // fill
    case 5:
      r->order_id = ids[choice / 7 % ids.size()];
      break;    // reset_order_id
    default: {  // __init__
      const double limit = choice / 7 % 4 == 0 ? NAN : 9.0 + 0.25 * (choice / 28 % 9);
      rewrite(r, ts + (choice % 3) - 1.0, sides[choice / 7 % 6], limit, 1.0 + choice / 11 % 5,
              ids[choice / 13 % ids.size()]);
    }
  }
}

// ---- market data ---------------------------------------------------------------------------------

struct market_data {
  std::vector<void*> blocks;
  ~market_data() {
    for (void* b : blocks) c_ap_free(b);
  }
  template <class T>
  T* make(int32_t dtype, double ts) {
    T* r = new_record<T>(dtype, ts).release();
    blocks.push_back(r);
    return r;
  }
  md_order_book* book(std::mt19937_64& g, double best, double step) {
    const int levels = static_cast<int>(g() % 4);
    auto* b = static_cast<md_order_book*>(c_ap_calloc(sizeof(md_order_book) + 4 * sizeof(md_book_entry), nullptr));
    b->capacity = 4;
    b->size = levels;
    for (int i = 0; i < levels; ++i) b->levels[i] = {best + i * step, static_cast<double>(g() % 4), 1};
    blocks.push_back(b);
    return b;
  }
  const md_variant* random(std::mt19937_64& g, double ts) {
    auto price = [&] { return 9.0 + 0.25 * static_cast<double>(g() % 9); };
    auto volume = [&] { return static_cast<double>(g() % 4); };
    const int32_t sides[] = {SIDE_BUY, SIDE_SELL, SIDE_CANCEL};
    switch (g() % 6) {
      case 0: {
        auto* t = make<md_transaction_data>(DTYPE_TRANSACTION, ts);
        t->price = price();
        t->volume = volume();
        t->side = sides[g() % 3];
        return &t->header;
      }
      case 1: {
        auto* o = make<md_order_data>(DTYPE_ORDER, ts);
        o->price = price();
        o->volume = volume();
        o->side = sides[g() % 3];
        return &o->header;
      }
      case 2: {
        auto* t = make<md_tick_data_lite>(DTYPE_TICK_LITE, ts);
        t->bid_price = price();
        t->ask_price = t->bid_price + 0.25;
        t->bid_volume = volume();
        t->ask_volume = volume();
        t->last_price = t->bid_price;
        return &t->header;
      }
      case 3: {
        auto* t = make<md_tick_data>(DTYPE_TICK, ts);
        t->bid_price = price();
        t->ask_price = t->bid_price + 0.25;
        t->last_price = t->bid_price;
        if (g() % 5) t->bid_book = book(g, t->bid_price, -0.25);
        if (g() % 5) t->ask_book = book(g, t->ask_price, 0.25);
        return &t->header;
      }
      case 4: {
        auto* b = make<md_bar_data>(DTYPE_BAR, ts);
        b->low_price = price();
        b->high_price = b->low_price + 0.25 * static_cast<double>(g() % 4);
        b->close_price = b->low_price;
        b->volume = volume();
        b->notional = g() % 3 ? b->volume * b->low_price : 0.0;
        return &b->header;
      }
      default:
        return &make<md_internal_data>(DTYPE_INTERNAL, ts)->header;
    }
  }
};

// ---- the comparison --------------------------------------------------------------------------------

void expect_same(const side& a, const side& b, const std::string& where) {
  ASSERT_EQ(a.log.size(), b.log.size()) << where;
  for (size_t i = 0; i < a.log.size(); ++i) {
    ASSERT_EQ(a.log[i].type, b.log[i].type) << where << " event " << i;
    ASSERT_EQ(a.log[i].slot, b.log[i].slot) << where << " event " << i;
    ASSERT_EQ(std::memcmp(&a.log[i].report, &b.log[i].report, sizeof(md_trade_report)), 0)
        << where << " event " << i << " report";
  }
  for (int i = 0; i < kOrders; ++i)
    ASSERT_EQ(std::memcmp(a.orders[i].get(), b.orders[i].get(), sizeof(md_trade_instruction)), 0)
        << where << " order record " << i;
  ASSERT_EQ(a.core->n_working, b.core->n_working) << where;
  ASSERT_EQ(a.core->n_done, b.core->n_done) << where;
  ASSERT_EQ(a.core->rng_state, b.core->rng_state) << where;
  ASSERT_EQ(a.core->last_transaction_count, b.core->last_transaction_count) << where;
  ASSERT_EQ(std::memcmp(&a.core->last_price, &b.core->last_price, sizeof(double)), 0) << where;
  // The working lists hold the same records in the same order.
  const matching_core_order_node* m = b.core->working;
  for (const matching_core_order_node* n = a.core->working; n; n = n->next, m = m->next) {
    ASSERT_NE(m, nullptr) << where;
    ASSERT_EQ(a.slot_of(n->record), b.slot_of(m->record)) << where;
  }
  ASSERT_EQ(m, nullptr) << where;
}

// The index answers every id of the pool as the linear lookup does.
void expect_index_agrees(const side& s, const std::vector<long_md_id>& ids, const std::string& where) {
  size_t indexed = 0;
  for (const long_md_id& id : ids) {
    matching_core_order_node* expected = linear_find(s.core, &id);
    ASSERT_EQ(c_matching_core_find_order(s.core, &id), expected) << where << " id kind " << id.kind;
  }
  for (uint64_t i = 0; i < s.core->index.capacity; ++i) indexed += s.core->index.slots[i].node != nullptr;
  ASSERT_EQ(indexed, s.core->n_working) << where;
  ASSERT_EQ(s.core->index.size, s.core->n_working) << where;
}

struct config {
  const char* name;
  double lag_ts;
  uint64_t lag_n;
  double hit_prob;
  bool incremental;
};

class Sameness : public ::testing::TestWithParam<std::tuple<config, uint64_t>> {};

TEST_P(Sameness, RandomSequencesGiveTheReferenceResults) {
  const auto [cfg, seed] = GetParam();
  const std::vector<long_md_id> ids = id_pool();
  side ours(cfg.lag_ts, cfg.lag_n, cfg.hit_prob, cfg.incremental);
  side reference(cfg.lag_ts, cfg.lag_n, cfg.hit_prob, cfg.incremental);
  // Watchers that change records, cancel and launch while the walk is under way, the same on both
  // sides (each on its own records and core).
  auto react = [&ids](side& s, int slot, size_t events) {
    const int other = (slot + 1 + static_cast<int>(events % 5)) % kOrders;
    switch (events % 6) {
      case 0:
        md_instruction_set_state(s.orders[other].get(), STATE_CANCELED, 1.0);
        break;
      case 1:
        change_record(s.orders[other].get(), static_cast<uint32_t>(events * 7 + 6), ids, 1.0);
        break;
      case 2:
        c_matching_core_cancel(s.core, &s.orders[other]->order_id);
        break;
      case 3:
        c_matching_core_launch(s.core, s.orders[other].get(), nullptr);
        break;
      default:
        break;
    }
  };
  ours.react = react;
  reference.react = react;
  for (int i = 0; i < kOrders; ++i) {
    const double limit = i % 4 == 0 ? NAN : 9.0 + 0.25 * (i % 9);
    rewrite(ours.orders[i].get(), 0.0, i % 2 ? SIDE_SELL : SIDE_BUY, limit, 1.0 + i % 3, ids[i % kIds]);
    rewrite(reference.orders[i].get(), 0.0, i % 2 ? SIDE_SELL : SIDE_BUY, limit, 1.0 + i % 3, ids[i % kIds]);
  }

  std::mt19937_64 g(seed);
  market_data data;
  double ts = 1.0;
  for (int step = 0; step < 3000; ++step) {
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    const uint64_t op = g() % 100;
    const int slot = static_cast<int>(g() % kOrders);
    const uint32_t choice = static_cast<uint32_t>(g());
    if (op < 25) {  // launch
      ASSERT_EQ(c_matching_core_launch(ours.core, ours.orders[slot].get(), nullptr),
                c_matching_core_launch(reference.core, reference.orders[slot].get(), nullptr))
          << where;
    } else if (op < 35) {  // cancel by an id of the pool or by a record's current id
      const long_md_id& id = choice % 2 ? ids[choice / 2 % ids.size()] : ours.orders[slot]->order_id;
      const long_md_id copy = id;
      ASSERT_EQ(c_matching_core_cancel(ours.core, &copy), c_matching_core_cancel(reference.core, &copy)) << where;
    } else if (op < 55) {  // a record changed from Python between two records
      change_record(ours.orders[slot].get(), choice, ids, ts);
      change_record(reference.orders[slot].get(), choice, ids, ts);
    } else if (op < 98) {
      if (g() % 4) ts += 0.5;
      const md_variant* rec = data.random(g, ts);
      ASSERT_EQ(c_matching_core_on_market_data(ours.core, rec), 0);
      reference_feed(reference.core, rec);
    } else if (op < 99) {
      c_matching_core_eod(ours.core);
      c_matching_core_eod(reference.core);
    } else {
      c_matching_core_clear(ours.core);
      c_matching_core_clear(reference.core);
    }
    expect_same(ours, reference, where);
    expect_index_agrees(ours, ids, where);
    if (HasFatalFailure()) return;
  }
  size_t fills = 0;
  for (const auto& e : ours.log) fills += e.type == MATCHING_CORE_EVENT_FILL;
  EXPECT_GT(fills, 50u) << "the sequence should fill orders";
}

INSTANTIATE_TEST_SUITE_P(Configurations, Sameness,
                         ::testing::Combine(::testing::Values(config{"instant", 0.0, 0, 1.0, true},
                                                              config{"hit_gate", 0.0, 0, 0.6, true},
                                                              config{"time_lag", 1.0, 0, 1.0, false},
                                                              config{"transaction_lag", 0.0, 2, 0.8, true}),
                                            ::testing::Values(1u, 2u, 3u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_seed" +
                                  std::to_string(std::get<1>(info.param));
                         });

// ---- the index alone -------------------------------------------------------------------------------

const md_trade_instruction* found_record(matching_core* core, const long_md_id& id) {
  const matching_core_order_node* n = c_matching_core_find_order(core, &id);
  return n ? n->record : nullptr;
}

// Launch and cancel in random order, far past the tables' first sizes: every working order is found
// by its id and by its object (also after the deletions that shift probe runs back), no cancelled
// one is. Without a host the objects are opaque addresses the core never follows.
TEST(IdIndex, ChurnKeepsEveryWorkingOrderFindable) {
  matching_core* core = c_matching_core_new(1);
  std::vector<block<md_trade_instruction>> orders;
  std::vector<long_md_id> ids;
  std::vector<char> objects(2000);
  auto object = [&objects](size_t i) { return reinterpret_cast<matching_core_object*>(&objects[i]); };
  for (uint64_t i = 0; i < 2000; ++i) {
    orders.push_back(new_order(i, SIDE_BUY, 1.0, 1.0));
    // Half the ids as texts, so both short integer keys and texts are hashed.
    if (i % 2) {
      const std::string text = "id-" + std::to_string(i);
      md_id_store(&orders.back()->order_id, MID_STRING, text.data(), text.size());
    }
    ids.push_back(orders.back()->order_id);
  }
  std::mt19937_64 g(5);
  std::vector<bool> working(orders.size(), false);
  for (int round = 0; round < 20000; ++round) {
    const size_t i = g() % orders.size();
    if (working[i]) {
      ASSERT_EQ(c_matching_core_cancel(core, &ids[i]), 0);
    } else {
      // Every third order without an object.
      ASSERT_EQ(c_matching_core_launch(core, orders[i].get(), i % 3 ? object(i) : nullptr), 0);
    }
    working[i] = !working[i];
    if (round % 1000 == 999) {
      size_t with_object = 0;
      for (size_t j = 0; j < orders.size(); ++j) {
        matching_core_order_node* n = c_matching_core_find_order(core, &ids[j]);
        ASSERT_EQ(n != nullptr, static_cast<bool>(working[j])) << "order " << j;
        c_matching_core_prefetch_object(core, object(j));  // a hint only: changes nothing
        ASSERT_EQ(c_matching_core_find_object(core, object(j)), j % 3 ? n : nullptr) << "order " << j;
        if (n) {
          ASSERT_EQ(n->record, orders[j].get());
          with_object += j % 3 != 0;
        }
      }
      ASSERT_LE(core->index.size * 2, core->index.capacity);
      ASSERT_LE(core->object_index.size * 2, core->object_index.capacity);
      ASSERT_EQ(core->object_index.size, with_object);
    }
  }
  c_matching_core_destroy(core);
}

// A deletion whose probe run wraps past the table's end: an entry at the start of the table whose
// home is near the end stays where lookups reach it.
TEST(IdIndex, DeletionInARunThatWrapsAround) {
  matching_core* core = c_matching_core_new(1);
  // u64 ids by the slot they hash to in the first table (16 slots).
  auto home = [](uint64_t v) {
    const long_md_id id = u64_id(v);
    return c_bytemap_hash(reinterpret_cast<const char*>(id.data), 8, MID_UINT64) & 15;
  };
  std::vector<uint64_t> at14, at15;
  for (uint64_t v = 1; at14.size() < 1 || at15.size() < 2; ++v) {
    if (home(v) == 14 && at14.empty()) at14.push_back(v);
    if (home(v) == 15 && at15.size() < 2) at15.push_back(v);
  }
  auto a = new_order(at14[0], SIDE_BUY, 1.0, 1.0);
  auto b = new_order(at15[0], SIDE_BUY, 1.0, 1.0);
  auto c = new_order(at15[1], SIDE_BUY, 1.0, 1.0);
  for (auto* r : {a.get(), b.get(), c.get()}) ASSERT_EQ(c_matching_core_launch(core, r, nullptr), 0);
  ASSERT_EQ(core->index.capacity, 16u);
  ASSERT_EQ(core->index.slots[0].node->record, c.get()) << "the third order wrapped to slot 0";
  ASSERT_EQ(c_matching_core_cancel(core, &a->order_id), 0);
  EXPECT_EQ(found_record(core, b->order_id), b.get());
  EXPECT_EQ(found_record(core, c->order_id), c.get());
  ASSERT_EQ(c_matching_core_cancel(core, &b->order_id), 0);
  EXPECT_EQ(found_record(core, c->order_id), c.get());
  ASSERT_NE(core->index.slots[15].node, nullptr);
  EXPECT_EQ(core->index.slots[15].node->record, c.get()) << "shifted back to its home";
  c_matching_core_destroy(core);
}

using IndexReentry = core_fixture;

// A node that left the list during a walk stays allocated until the walk ends, but the index no
// longer finds it: a second cancel is refused, and the id may be launched again at once.
TEST_F(IndexReentry, NodeRemovedDuringAWalkIsNotFound) {
  auto a = new_order(1, SIDE_BUY, 10.0, 5.0);
  auto b = new_order(2, SIDE_BUY, 10.0, 5.0);
  auto again = new_order(2, SIDE_BUY, 10.0, 5.0);
  ASSERT_EQ(launch(a.get()), 0);
  ASSERT_EQ(launch(b.get()), 0);
  bool checked = false;
  react = [&](int32_t type, matching_core_order_node* node) {
    if (type != MATCHING_CORE_EVENT_FILL || node_id(node) != 2 || checked) return;
    checked = true;
    const long_md_id two = u64_id(2);
    ASSERT_EQ(c_matching_core_cancel(core, &two), 0);
    EXPECT_TRUE(node->removed);
    EXPECT_EQ(c_matching_core_find_order(core, &two), nullptr);
    EXPECT_EQ(c_matching_core_cancel(core, &two), MATCHING_CORE_ERR_NOT_FOUND);
    EXPECT_EQ(launch(again.get()), 0) << "the id is free again";
    EXPECT_EQ(found_record(core, two), again.get());
  };
  auto t = transaction(1.0, 9.0, 1.0);
  feed(t.get());
  EXPECT_TRUE(checked);
  EXPECT_EQ(core->n_working, 2u);
  EXPECT_EQ(core->index.size, 2u);
}

// Released by a watcher in the middle of its own walk: the index is emptied with the list, and
// the core answers no id afterwards.
TEST_F(IndexReentry, CoreReleasedDuringItsOwnWalk) {
  auto a = new_order(1, SIDE_BUY, 10.0, 5.0);
  auto b = new_order(2, SIDE_BUY, 10.0, 5.0);
  ASSERT_EQ(launch(a.get()), 0);
  ASSERT_EQ(launch(b.get()), 0);
  react = [&](int32_t type, matching_core_order_node*) {
    if (type == MATCHING_CORE_EVENT_FILL) c_matching_core_release(core);
  };
  auto t = transaction(1.0, 9.0, 1.0);
  feed(t.get());
  EXPECT_EQ(fills().size(), 1u) << "the walk stops at the release";
  const long_md_id one = u64_id(1);
  EXPECT_EQ(c_matching_core_find_order(core, &one), nullptr);
  EXPECT_EQ(core->index.size, 0u);
}

}  // namespace
