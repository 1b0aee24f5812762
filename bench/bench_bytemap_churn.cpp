// Byte-keyed map under churn, as an engine's topic maps see handlers registered and unregistered
// on ever new topics: 1,000,000 distinct keys, each inserted and removed again, at most 100 live
// at a time (batches of 100 inserts, then their 100 pops). Also plain growth: 200,000 new keys
// into an empty map.
//
// Ours is c_bytemap_set, whose growth rehashes at the same capacity while the live entries fill at
// most a quarter of the table. The baseline is the same insert code with the previous rule (every
// growth doubles the table), run through c_bytemap_set_growing: the two differ only in the
// capacity a growth rehashes to. Both run on the engine's kind of allocator (a locked heap-page
// allocator with free lists), alternating, best of several runs.
//
// Targets: after the churn the table has at most 1,024 slots; inserts cost at most 1.2x the
// baseline's in both workloads (ratio baseline / ours >= 0.83; higher is better).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytemap/bytemap.h"

namespace {

constexpr size_t kChurnKeys = 1000000;
constexpr size_t kLive = 100;
constexpr size_t kGrowthKeys = 200000;
constexpr int kRepeats = 5;
constexpr uint64_t kCapacityTarget = 1024;
constexpr double kSpeedTarget = 1.0 / 1.2;

uint64_t always_double(const bytemap* map) {
  return map->capacity <= BYTEMAP_DOUBLING_LIMIT ? map->capacity * 2 : BYTEMAP_MAX_CAPACITY;
}

std::vector<std::string> make_keys(size_t n, const char* prefix) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(600000 + i) + ".SH.TickData");
  return keys;
}

using Clock = std::chrono::steady_clock;
double ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

struct Run {
  double insert_ns = 0;  // per insert
  double pop_ns = 0;     // per pop (churn only)
  uint64_t capacity = 0;
};

void fail(const char* what, int rc) {
  std::fprintf(stderr, "%s failed with %d\n", what, rc);
  std::exit(1);
}

// One pass of a workload on a fresh map, inserting through `set` (ours or the baseline's rule).
template <class Set>
Run churn(const allocator_protocol* tmpl, const std::vector<std::string>& keys, Set set) {
  bytemap* map = c_bytemap_new(tmpl, 8, 0);
  Run run;
  for (size_t start = 0; start < keys.size(); start += kLive) {
    const size_t end = std::min(start + kLive, keys.size());
    auto t0 = Clock::now();
    for (size_t i = start; i < end; ++i) {
      void* v = reinterpret_cast<void*>(i + 1);
      if (int rc = set(map, keys[i], &v)) fail("insert", rc);
    }
    auto t1 = Clock::now();
    for (size_t i = start; i < end; ++i)
      if (int rc = c_bytemap_pop(map, keys[i].data(), keys[i].size(), nullptr)) fail("pop", rc);
    auto t2 = Clock::now();
    run.insert_ns += ns(t0, t1);
    run.pop_ns += ns(t1, t2);
  }
  run.insert_ns /= double(keys.size());
  run.pop_ns /= double(keys.size());
  run.capacity = map->capacity;
  c_bytemap_destroy(map);
  return run;
}

template <class Set>
Run growth(const allocator_protocol* tmpl, const std::vector<std::string>& keys, Set set) {
  bytemap* map = c_bytemap_new(tmpl, 8, 0);
  auto t0 = Clock::now();
  for (size_t i = 0; i < keys.size(); ++i) {
    void* v = reinterpret_cast<void*>(i + 1);
    if (int rc = set(map, keys[i], &v)) fail("insert", rc);
  }
  auto t1 = Clock::now();
  Run run{ns(t0, t1) / double(keys.size()), 0, map->capacity};
  c_bytemap_destroy(map);
  return run;
}

void keep_best(Run& best, const Run& r) {
  best.insert_ns = std::min(best.insert_ns, r.insert_ns);
  best.pop_ns = std::min(best.pop_ns, r.pop_ns);
  best.capacity = r.capacity;
}

bool report(const char* what, double ours, double baseline) {
  const double ratio = baseline / ours;
  const bool met = ratio >= kSpeedTarget;
  std::printf("  %-22s ours %7.1f ns  baseline %7.1f ns  ratio %5.2f  target >= %.2f: %s\n", what, ours, baseline,
              ratio, kSpeedTarget, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main() {
  const std::vector<std::string> churn_keys = make_keys(kChurnKeys, "realtime.churn.");
  const std::vector<std::string> growth_keys = make_keys(kGrowthKeys, "realtime.grow.");
  heap_allocator* heap = c_heap_allocator_new(1 << 20, AP_PAGE_SIZE_CAP, 8);
  allocator_protocol* tmpl = c_ap_template_new(nullptr, heap, true, false, true);

  auto ours = [](bytemap* m, const std::string& k, void** v) { return c_bytemap_set(m, k.data(), k.size(), v); };
  auto baseline = [](bytemap* m, const std::string& k, void** v) {
    return c_bytemap_set_growing(m, k.data(), k.size(), v, always_double);
  };
  const Run worst{1e300, 1e300, 0};
  Run churn_ours = worst, churn_base = worst, grow_ours = worst, grow_base = worst;
  for (int rep = 0; rep < kRepeats; ++rep) {
    keep_best(churn_ours, churn(tmpl, churn_keys, ours));
    keep_best(churn_base, churn(tmpl, churn_keys, baseline));
    keep_best(grow_ours, growth(tmpl, growth_keys, ours));
    keep_best(grow_base, growth(tmpl, growth_keys, baseline));
  }

  std::printf("byte-keyed map: same-capacity rehash under churn vs always doubling (the previous rule)\n");
  std::printf("churn: %zu distinct keys inserted and removed, at most %zu live; growth: %zu new keys\n", kChurnKeys,
              kLive, kGrowthKeys);
  std::printf("ratio = baseline / ours (higher is better; above 1.00 ours is cheaper)\n\n");
  const bool capacity_met = churn_ours.capacity <= kCapacityTarget;
  std::printf("  %-22s ours %7llu slots  baseline %7llu slots  target <= %llu: %s\n", "capacity after churn",
              static_cast<unsigned long long>(churn_ours.capacity),
              static_cast<unsigned long long>(churn_base.capacity), static_cast<unsigned long long>(kCapacityTarget),
              capacity_met ? "met" : "MISSED");
  bool met = capacity_met;
  met = report("churn insert", churn_ours.insert_ns, churn_base.insert_ns) && met;
  std::printf("  %-22s ours %7.1f ns  baseline %7.1f ns  (for information)\n", "churn pop", churn_ours.pop_ns,
              churn_base.pop_ns);
  met = report("growth insert", grow_ours.insert_ns, grow_base.insert_ns) && met;
  std::printf("  %-22s ours %7llu slots  baseline %7llu slots  (the rules agree without tombstones)\n",
              "capacity after growth", static_cast<unsigned long long>(grow_ours.capacity),
              static_cast<unsigned long long>(grow_base.capacity));
  std::printf("\n%s\n", met ? "all targets met" : "MISSED targets");
  std::free(tmpl);
  c_heap_allocator_release(heap);
  return 0;
}
