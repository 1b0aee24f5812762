// Shared helpers of the matching-core tests: records from the allocator, a core with an event log,
// and a host whose order objects count their references.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "backtest/matching_core/matching_core.h"

namespace mc_test {

inline const char* const kTicker = "TEST";

struct block_deleter {
  void operator()(void* p) const { c_ap_free(p); }
};
template <class T>
using block = std::unique_ptr<T, block_deleter>;

template <class T>
block<T> new_record(int32_t dtype, double timestamp) {
  auto* r = static_cast<T*>(c_ap_calloc(sizeof(T), nullptr));
  r->header.dtype = static_cast<md_data_type>(dtype);
  r->header.ticker = kTicker;
  r->header.timestamp = timestamp;
  return block<T>(r);
}

inline block<md_trade_instruction> new_order(uint64_t id, int32_t side, double limit, double volume,
                                             double timestamp = 0.0) {
  auto r = new_record<md_trade_instruction>(DTYPE_INSTRUCTION, timestamp);
  md_instruction_clear_state(r.get());
  md_id_store_u64(&r->order_id, id);
  r->side = side;
  r->limit_price = limit;
  r->volume = volume;
  r->multiplier = 1.0;
  r->order_type = std::isnan(limit) ? ORDER_MARKET : ORDER_LIMIT;
  return r;
}

inline long_md_id u64_id(uint64_t v) {
  long_md_id id;
  std::memset(&id, 0, sizeof id);
  md_id_store_u64(&id, v);
  return id;
}

inline uint64_t node_id(const matching_core_order_node* n) { return md_id_load_u64(&n->order_id); }

inline block<md_transaction_data> transaction(double ts, double price, double volume, int32_t side = SIDE_BUY) {
  auto t = new_record<md_transaction_data>(DTYPE_TRANSACTION, ts);
  t->price = price;
  t->volume = volume;
  t->side = side;
  return t;
}

// One watcher event as the log keeps it.
struct event {
  int32_t type;
  uint64_t order;
  md_trade_report report;  // valid for fills
};

// A core (seed 1, no slippage unless a test sets it) whose watcher logs every event; `react` runs
// inside the watcher after logging, for the re-entrancy tests.
struct core_fixture : ::testing::Test {
  matching_core* core = nullptr;
  std::vector<event> events;
  std::function<void(int32_t, matching_core_order_node*)> react;

  static void watcher(matching_core*, int32_t type, matching_core_order_node* node, const void* arg, void* user) {
    auto* self = static_cast<core_fixture*>(user);
    event e{type, node_id(node), {}};
    if (type == MATCHING_CORE_EVENT_FILL) e.report = *static_cast<const md_trade_report*>(arg);
    self->events.push_back(e);
    if (self->react) self->react(type, node);
  }

  void SetUp() override {
    core = c_matching_core_new(1);
    ASSERT_NE(core, nullptr);
    core->slippery_rate = 0.0;
    ASSERT_NE(c_matching_core_add_watcher(core, watcher, this, nullptr), nullptr);
  }
  void TearDown() override { c_matching_core_destroy(core); }

  int launch(md_trade_instruction* r) { return c_matching_core_launch(core, r, nullptr); }
  void feed(const void* rec) {
    ASSERT_EQ(c_matching_core_on_market_data(core, static_cast<const md_variant*>(rec)), 0);
  }

  std::vector<md_trade_report> fills() const {
    std::vector<md_trade_report> out;
    for (const auto& e : events)
      if (e.type == MATCHING_CORE_EVENT_FILL) out.push_back(e.report);
    return out;
  }
};

}  // namespace mc_test
