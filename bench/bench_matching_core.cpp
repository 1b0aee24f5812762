// Records per second through the matching core by record type (transaction, light tick, tick with
// 10 levels a side, bar) with 1, 10, 100 and 1,000 working orders that never fill, beside the
// floor: a plain loop over the same records that only reads each record's price.
//
// Prints, per record type and order count, records/s of both, the ratio "floor time / core time"
// (closer to 1 is better; the core also tests every working order) and the cost each working order
// adds to a record, then the verdict on the target of 20 M transactions/s with one working order
// and on linear growth in the order count.
//
// Beside the core at 100 working orders runs a scalar loop doing the same checks on the same
// records: the clock and last price kept per record as the core keeps them, and the orders' fields
// the walk reads (state, timestamp, side, limit, volume, filled volume) copied from the launched
// order records into one contiguous array, each order tested in turn with the core's rules for the
// record type, a hit calling out to a fill routine as the core does (which also keeps the loop
// scalar). Target: the core's walk within 2 times that loop's time per record, for every record
// type.
//
// --quick: one short repetition of each, as a smoke test (rough figures).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "backtest/matching_core/matching_core.h"

namespace {

constexpr size_t kRecords = 4096;
constexpr int kLevels = 10;
constexpr double kTargetTransactions = 20e6;
constexpr int kRepetitions = 5;
constexpr double kLinearSpread = 2.0;
const int kOrderCounts[] = {1, 10, 100, 1000};
constexpr int kScalarOrders = 100;
constexpr double kScalarTarget = 0.5;  // least ratio scalar time / core time
const char* const kTicker = "BENCH";

struct record_set {
  std::vector<md_variant*> records;
  std::vector<void*> blocks;  // records and books, freed at exit
  ~record_set() {
    for (void* b : blocks) c_ap_free(b);
  }
  template <class T>
  T* add(int32_t dtype, double ts) {
    auto* r = static_cast<T*>(c_ap_calloc(sizeof(T), nullptr));
    r->header.dtype = static_cast<md_data_type>(dtype);
    r->header.ticker = kTicker;
    r->header.timestamp = ts;
    blocks.push_back(r);
    records.push_back(&r->header);
    return r;
  }
  md_order_book* book(double best, double step) {
    auto* b =
        static_cast<md_order_book*>(c_ap_calloc(sizeof(md_order_book) + kLevels * sizeof(md_book_entry), nullptr));
    b->capacity = b->size = kLevels;
    for (int i = 0; i < kLevels; ++i) b->levels[i] = {best + i * step, 10.0 + i, 1};
    blocks.push_back(b);
    return b;
  }
};

enum kind { TRANSACTION, LIGHT_TICK, TICK, BAR };
const char* const kKindNames[] = {"transaction", "light tick", "tick (10 levels)", "bar"};

// Record times of a trading day (2024-02-19 from 09:30 in Shanghai), one second apart: a bar stamped
// below 10^8 would read as a daily bar's date. Prices wander around 10: far from the working
// orders' limits, so nothing ever fills.
constexpr double kFirstSecond = 1708306200.0;

record_set make_records(kind k) {
  record_set s;
  for (size_t i = 0; i < kRecords; ++i) {
    const double ts = kFirstSecond + static_cast<double>(i);
    const double p = 10.0 + 0.01 * static_cast<double>(i % 37);
    switch (k) {
      case TRANSACTION: {
        auto* t = s.add<md_transaction_data>(DTYPE_TRANSACTION, ts);
        t->price = p;
        t->volume = 1.0 + static_cast<double>(i % 5);
        t->side = (i & 1) ? SIDE_BUY : SIDE_SELL;
        break;
      }
      case LIGHT_TICK: {
        auto* t = s.add<md_tick_data_lite>(DTYPE_TICK_LITE, ts);
        t->bid_price = p - 0.01;
        t->ask_price = p + 0.01;
        t->bid_volume = t->ask_volume = 5.0;
        t->last_price = p;
        break;
      }
      case TICK: {
        auto* t = s.add<md_tick_data>(DTYPE_TICK, ts);
        t->bid_price = p - 0.01;
        t->ask_price = p + 0.01;
        t->bid_volume = t->ask_volume = 10.0;
        t->last_price = p;
        t->bid_book = s.book(p - 0.01, -0.01);
        t->ask_book = s.book(p + 0.01, 0.01);
        break;
      }
      case BAR: {
        auto* b = s.add<md_bar_data>(DTYPE_BAR, ts);
        b->high_price = p + 0.2;
        b->low_price = p - 0.2;
        b->open_price = b->close_price = p;
        b->volume = 100.0;
        b->notional = 100.0 * p;
        break;
      }
    }
  }
  return s;
}

void floor_loop(benchmark::State& state, kind k) {
  record_set s = make_records(k);
  for (auto _ : state) {
    double sum = 0.0;
    for (md_variant* r : s.records) sum += c_md_get_price(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRecords));
}

// A core with n working orders that never fill: half buy far below the market, half sell far
// above it. The order records are freed with the core.
struct working_orders {
  matching_core* core = c_matching_core_new(1);
  std::vector<md_trade_instruction*> records;
  bool launched = true;
  explicit working_orders(int n) {
    for (int i = 0; i < n; ++i) {
      auto* o = static_cast<md_trade_instruction*>(c_ap_calloc(sizeof(md_trade_instruction), nullptr));
      o->header.dtype = DTYPE_INSTRUCTION;
      o->header.ticker = kTicker;
      md_id_store_u64(&o->order_id, static_cast<uint64_t>(i) + 1);
      o->side = (i & 1) ? SIDE_SELL : SIDE_BUY;
      o->limit_price = (i & 1) ? 1000.0 : 1.0;
      o->volume = 10.0;
      o->multiplier = 1.0;
      launched = launched && c_matching_core_launch(core, o, nullptr) == 0;
      records.push_back(o);
    }
  }
  ~working_orders() {
    c_matching_core_destroy(core);
    for (void* o : records) c_ap_free(o);
  }
  working_orders(const working_orders&) = delete;
  working_orders& operator=(const working_orders&) = delete;
};

void core_loop(benchmark::State& state, kind k, int n_orders) {
  record_set s = make_records(k);
  working_orders w(n_orders);
  if (!w.launched) state.SkipWithError("launch failed");
  for (auto _ : state) {
    for (md_variant* r : s.records) c_matching_core_on_market_data(w.core, r);
    benchmark::ClobberMemory();
  }
  if (w.core->n_done != 0) state.SkipWithError("an order filled: the workload is wrong");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRecords));
}

// ---- the scalar baseline -------------------------------------------------------------------------

// What the walk reads of one order, held contiguously.
struct flat_order {
  int32_t state;
  int32_t side;
  double timestamp;
  double limit;
  double volume;
  double filled;
};

inline int sign_of(int32_t side) {
  static constexpr int kSign[4] = {-1, 0, 1, 0};
  return kSign[static_cast<uint32_t>(side) & 3u];
}
// Placed, partly filled, sent and cancelling orders are matchable.
inline bool matchable(int32_t state) {
  return state == STATE_SENT || state == STATE_PLACED || state == STATE_PARTFILLED || state == STATE_CANCELING;
}
inline bool within(int s, double limit, double price) { return s > 0 ? limit >= price : price >= limit; }

// The rules of each record type: whether the record offers the order a fill.
bool hits(const md_transaction_data* t, const flat_order&, int s, double limit) {
  if (std::isnan(limit)) return s * sign_of(t->side) > 0;
  return (s > 0 && limit > t->price) || (s < 0 && t->price > limit);
}
bool hits(const md_tick_data_lite* t, const flat_order&, int s, double limit) {
  const bool market = std::isnan(limit);
  if (s > 0) return (market || limit >= t->ask_price) && t->ask_volume > 0;
  if (s < 0) return (market || t->bid_price >= limit) && t->bid_volume > 0;
  return false;
}
bool hits(const md_tick_data* t, const flat_order& o, int s, double limit) {
  const md_order_book* book = s > 0 ? t->ask_book : t->bid_book;
  const uint64_t levels = book ? std::min(book->size, book->capacity) : 0;
  const bool market = std::isnan(limit);
  if (!market && (s == 0 || levels == 0 || !within(s, limit, book->levels[0].price))) return false;
  const double remaining = o.volume - o.filled;
  double taken = 0.0;
  for (uint64_t i = 0; i < levels && taken < remaining; ++i) {
    const md_book_entry& level = book->levels[i];
    if (!market && !within(s, limit, level.price)) break;
    if (level.volume > 0) taken += std::min(remaining - taken, level.volume);
  }
  return taken > 0;
}
bool hits(const md_bar_data* b, const flat_order&, int s, double limit) {
  if (std::isnan(limit)) return s != 0;
  if (s > 0) return limit > b->high_price || limit > b->low_price;
  if (s < 0) return limit < b->low_price || limit < b->high_price;
  return false;
}

// Where a hit goes: out of line, as the core calls its fill.
__attribute__((noinline)) void take(uint64_t* hits_seen) { ++*hits_seen; }

template <class Rec>
uint64_t scalar_walk(const std::vector<flat_order>& orders, const md_variant* header) {
  const Rec* rec = reinterpret_cast<const Rec*>(header);
  const double ts = header->timestamp;
  uint64_t seen = 0;
  for (const flat_order& o : orders) {
    if (!matchable(o.state) || !(o.timestamp <= ts)) continue;
    if (hits(rec, o, sign_of(o.side), o.limit)) take(&seen);
  }
  return seen;
}

// The clock the core keeps per record, kept the same way.
struct scalar_clock {
  double timestamp = 0.0;
  double last_price = NAN;
  uint64_t transactions = 0;
};

uint64_t scalar_record(scalar_clock* clock, const std::vector<flat_order>& orders, const md_variant* r) {
  clock->timestamp = r->timestamp;
  clock->last_price = c_md_get_price(r);
  switch (r->dtype) {
    case DTYPE_TRANSACTION:
      ++clock->transactions;
      return scalar_walk<md_transaction_data>(orders, r);
    case DTYPE_TICK_LITE:
      return scalar_walk<md_tick_data_lite>(orders, r);
    case DTYPE_TICK:
      return scalar_walk<md_tick_data>(orders, r);
    case DTYPE_BAR:
      return scalar_walk<md_bar_data>(orders, r);
    default:
      return 0;
  }
}

void scalar_loop(benchmark::State& state, kind k) {
  record_set s = make_records(k);
  working_orders w(kScalarOrders);  // launched, so the fields are the ones the core walks over
  std::vector<flat_order> orders;
  for (const md_trade_instruction* r : w.records)
    orders.push_back({r->order_state, r->side, r->header.timestamp, r->limit_price, r->volume, r->filled_volume});
  uint64_t seen = 0;
  scalar_clock clock;
  for (auto _ : state) {
    for (md_variant* r : s.records) seen += scalar_record(&clock, orders, r);
    benchmark::DoNotOptimize(clock);
    benchmark::ClobberMemory();
  }
  if (!w.launched || seen != 0) state.SkipWithError("an order would fill: the workload is wrong");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRecords));
}

// Keeps the default console output and remembers the best records/s of the repetitions per
// registered name, from CPU time: the machine may be shared, and CPU time and the best of several
// repetitions keep most of other processes' load out of the figures.
class recording_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0 || r.cpu_accumulated_time <= 0) continue;
      if (r.run_type != Run::RT_Iteration) continue;
      const double v = static_cast<double>(r.iterations) * kRecords / r.cpu_accumulated_time;
      double& best = rate[r.run_name.function_name];
      if (v > best) best = v;
    }
  }
};

std::string core_name(int k, int n) { return std::string("core/") + std::to_string(k) + "/" + std::to_string(n); }
std::string floor_name(int k) { return std::string("floor/") + std::to_string(k); }
std::string scalar_name(int k) { return std::string("scalar/") + std::to_string(k); }

// Takes --quick out of the arguments; true when it was there.
bool take_quick(int* argc, char** argv) {
  bool quick = false;
  int kept = 0;
  for (int i = 0; i < *argc; ++i) {
    if (i > 0 && std::string(argv[i]) == "--quick")
      quick = true;
    else
      argv[kept++] = argv[i];
  }
  *argc = kept;
  return quick;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = take_quick(&argc, argv);
  const double min_time = quick ? 0.005 : 0.05;
  const int repetitions = quick ? 1 : kRepetitions;
  for (int k = TRANSACTION; k <= BAR; ++k) {
    benchmark::RegisterBenchmark(floor_name(k).c_str(), floor_loop, static_cast<kind>(k))
        ->MinTime(min_time)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(false);
    for (int n : kOrderCounts)
      benchmark::RegisterBenchmark(core_name(k, n).c_str(), core_loop, static_cast<kind>(k), n)
          ->MinTime(min_time)
          ->Repetitions(repetitions);
    benchmark::RegisterBenchmark(scalar_name(k).c_str(), scalar_loop, static_cast<kind>(k))
        ->MinTime(min_time)
        ->Repetitions(repetitions);
  }
  benchmark::Initialize(&argc, argv);
  recording_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf(
      "\nrecords/s (CPU time) through c_matching_core_on_market_data (orders that never fill) beside the floor\n");
  std::printf(
      "(floor: a loop that only reads each record's price; ratio = floor time / core time, closer to 1 is better)\n\n");
  std::printf("%-18s %7s %14s %14s %8s %14s\n", "record type", "orders", "core rec/s", "floor rec/s", "ratio",
              "ns per order");
  // Linear growth: the cost each working order adds to a record, (t(n) - t(1)) / (n - 1), stays
  // within a factor kLinearSpread across 10 to 1,000 orders. A walk costing n log n would spread
  // it by 3 over that range and a quadratic one by 100; a bounded spread leaves room for the
  // order records moving from L1 to L2 cache and for the noise of a shared machine.
  bool all_linear = true;
  bool complete = true;
  for (int k = TRANSACTION; k <= BAR; ++k) {
    const auto f = reporter.rate.find(floor_name(k));
    const auto one = reporter.rate.find(core_name(k, 1));
    double lo = INFINITY, hi = 0.0;
    int hi_at = 0;  // the order count where the per-order cost is highest
    for (int n : kOrderCounts) {
      const auto c = reporter.rate.find(core_name(k, n));
      if (c == reporter.rate.end() || f == reporter.rate.end() || one == reporter.rate.end()) {
        complete = false;
        continue;
      }
      std::printf("%-18s %7d %14.3e %14.3e %8.3f", kKindNames[k], n, c->second, f->second, c->second / f->second);
      if (n > 1) {
        const double per_order = (1e9 / c->second - 1e9 / one->second) / (n - 1);
        std::printf(" %14.2f", per_order);
        lo = std::min(lo, per_order);
        if (per_order > hi) {
          hi = per_order;
          hi_at = n;
        }
      }
      std::printf("\n");
    }
    if (hi > 0) {
      const bool linear = lo > 0 && hi / lo <= kLinearSpread;
      // Where the spread comes from tells its cause: highest at the largest count means each order
      // costs more as the list grows (the nodes leaving a cache level, or worse than linear), highest
      // at a small count that a fixed cost per record is spread over few orders.
      std::printf("%-18s spread of the per-order cost over 10..1000 orders: %.2f (%s, highest at %d orders)\n",
                  kKindNames[k], hi / lo, linear ? "linear" : "beyond the allowed spread", hi_at);
      all_linear = all_linear && linear;
    }
  }
  // The walk at 100 orders against the scalar loop: ratio = scalar time / core time.
  std::printf(
      "\nthe walk at %d working orders against a scalar loop with the same checks (ns per record;\n"
      "ratio = scalar time / core time, higher is better)\n",
      kScalarOrders);
  for (int k = TRANSACTION; k <= BAR; ++k) {
    const auto c = reporter.rate.find(core_name(k, kScalarOrders));
    const auto b = reporter.rate.find(scalar_name(k));
    if (c == reporter.rate.end() || b == reporter.rate.end()) {
      std::printf("%-18s not measured (filtered out)\n", kKindNames[k]);
      continue;
    }
    const double ratio = c->second / b->second;
    std::printf("%-18s core %8.1f ns  scalar %8.1f ns  ratio %5.2f  target >= %.2f (core at most %.1fx): %s\n",
                kKindNames[k], 1e9 / c->second, 1e9 / b->second, ratio, kScalarTarget, 1 / kScalarTarget,
                ratio >= kScalarTarget ? "met" : "MISSED");
  }
  const auto tx1 = reporter.rate.find(core_name(TRANSACTION, 1));
  std::printf("\n");
  if (tx1 != reporter.rate.end()) {
    const bool met = tx1->second >= kTargetTransactions;
    std::printf("target >= 20 M transactions/s with 1 working order: %.1f M/s, %s\n", tx1->second / 1e6,
                met ? "met" : "MISSED");
  } else {
    std::printf("target >= 20 M transactions/s with 1 working order: not measured (filtered out)\n");
  }
  if (complete)
    std::printf(
        "cost per record growing no faster than linearly in the working orders (per-order cost spread <= %.1f): %s\n",
        kLinearSpread, all_linear ? "met" : "MISSED");
  else
    std::printf("linear growth: not judged (some runs were filtered out)\n");
  benchmark::Shutdown();
  return 0;
}
