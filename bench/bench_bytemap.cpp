// Byte-keyed map against std::unordered_map<std::string, void*>, on the same keys (topic texts of
// 20-40 bytes), measured in one run. Prints nanoseconds per operation for insert (set of a new
// key), lookup (get of a present key) and pop (removal of a present key), and the ratio
// "unordered_map time / map time" (higher is better; the target is >= 1.0: the map no slower).
//
// The map runs as the engine uses it: a locked heap-page allocator with free lists behind it (the
// topic allocator), so each key copy is an allocator block.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytemap/bytemap.h"

namespace {

constexpr size_t kKeys = 4096;
constexpr int kRounds = 20;
constexpr int kRepeats = 25;

std::vector<std::string> make_keys() {
  std::mt19937_64 rng(20261217);
  const char* kinds[] = {"BarData", "TickData", "TransactionData", "OrderData"};
  std::vector<std::string> keys;
  for (size_t i = 0; i < kKeys; ++i)
    keys.push_back("realtime." + std::to_string(600000 + rng() % 400000) + ".SH." + kinds[i % 4] + "." +
                   std::to_string(i));
  return keys;
}

volatile uintptr_t g_sink;

struct Times {
  double set = 0, get = 0, pop = 0;
};

// One round: insert every key, look every key up (shuffled), pop every key (shuffled); the
// nanoseconds per operation of each phase.
template <class Set, class Get, class Pop>
Times round_of(const std::vector<std::string>& keys, const std::vector<size_t>& order, Set set, Get get, Pop pop) {
  double ts = 0, tg = 0, tp = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < keys.size(); ++i) set(keys[i], reinterpret_cast<void*>(i + 1));
    auto t1 = std::chrono::steady_clock::now();
    uintptr_t acc = 0;
    for (size_t i : order) acc += reinterpret_cast<uintptr_t>(get(keys[i]));
    auto t2 = std::chrono::steady_clock::now();
    for (size_t i : order) pop(keys[i]);
    auto t3 = std::chrono::steady_clock::now();
    g_sink = acc;
    ts += std::chrono::duration<double, std::nano>(t1 - t0).count();
    tg += std::chrono::duration<double, std::nano>(t2 - t1).count();
    tp += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  const double n = double(kRounds) * keys.size();
  return {ts / n, tg / n, tp / n};
}

void keep_best(Times& best, const Times& t) {
  best.set = std::min(best.set, t.set);
  best.get = std::min(best.get, t.get);
  best.pop = std::min(best.pop, t.pop);
}

}  // namespace

int main() {
  const std::vector<std::string> keys = make_keys();

  heap_allocator* heap = c_heap_allocator_new(1 << 20, 1 << 26, 8);
  allocator_protocol* tmpl = c_ap_template_new(nullptr, heap, true, false, true);
  bytemap* map = c_bytemap_new(tmpl, 8, 0);
  std::unordered_map<std::string, void*> base;
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));

  // The two sides alternate, so a change in the machine's load hits both alike.
  Times ours{1e300, 1e300, 1e300}, theirs{1e300, 1e300, 1e300};
  for (int rep = 0; rep < kRepeats; ++rep) {
    keep_best(ours, round_of(
                        keys, order, [&](const std::string& k, void* v) { c_bytemap_set(map, k.data(), k.size(), &v); },
                        [&](const std::string& k) {
                          void* slot = c_bytemap_get(map, k.data(), k.size());
                          return slot ? *static_cast<void**>(slot) : nullptr;
                        },
                        [&](const std::string& k) { c_bytemap_pop(map, k.data(), k.size(), nullptr); }));
    keep_best(theirs, round_of(
                          keys, order, [&](const std::string& k, void* v) { base.emplace(k, v); },
                          [&](const std::string& k) {
                            auto it = base.find(k);
                            return it == base.end() ? nullptr : it->second;
                          },
                          [&](const std::string& k) { base.erase(k); }));
  }
  c_bytemap_destroy(map);

  std::printf("byte-keyed map vs std::unordered_map<std::string, void*>, %zu keys of %zu-%zu bytes\n", keys.size(),
              std::min_element(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.size() < b.size(); })->size(),
              std::max_element(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.size() < b.size(); })->size());
  bool met = true;
  const struct {
    const char* op;
    double ours, theirs;
  } rows[] = {
      {"set (insert)", ours.set, theirs.set}, {"get (hit)", ours.get, theirs.get}, {"pop", ours.pop, theirs.pop}};
  std::printf("ratio = baseline / ours (higher is better; above 1.00 ours is cheaper)\n\n");
  for (const auto& r : rows) {
    double ratio = r.theirs / r.ours;
    met = met && ratio >= 1.0;
    std::printf("  %-13s ours %7.1f ns  baseline %7.1f ns  ratio %5.2f  target >= 1.00: %s\n", r.op, r.ours, r.theirs,
                ratio, ratio >= 1.0 ? "met" : "MISSED");
  }
  std::printf("\n%s\n", met ? "all targets met" : "MISSED targets: an operation is slower than the baseline");
  std::free(tmpl);
  c_heap_allocator_release(heap);
  return 0;
}
