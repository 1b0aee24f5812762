// Allocation + free throughput of the block allocator's back ends against malloc/free, for a mix of
// market-data record sizes (80..392 bytes; the 96-byte block header comes on top, and the malloc
// baseline is given the same total). Prints nanoseconds per allocate+free pair and the ratio
// "baseline time / back-end time" (above 1: faster than malloc/free).
//
// Two patterns: "batch" keeps 4,096 records live and frees them in shuffled order (records pile up
// and are dropped out of order); "pair" frees each record right after allocating it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "allocator_protocol/allocator_protocol.h"
#include "allocator_protocol/shm_allocator.h"

namespace {

// kBatch is both the number of sizes in the workload and the live count in the batch pattern; each
// repeat times kRounds * kBatch pairs, i.e. 200 * 4096 = 819,200 allocate+free pairs.
constexpr size_t kBatch = 4096;
constexpr int kRounds = 200;
constexpr int kRepeats = 5;

struct Workload {
  std::vector<uint64_t> sizes;  // data bytes per record
  std::vector<size_t> free_order;
};

Workload make_workload() {
  std::mt19937_64 rng(20240611);
  // (392 - 80) / 8 = 39, so steps run 0..39 and sizes are multiples of 8 from 80 (step 0) to 392
  // (step 39).
  std::uniform_int_distribution<int> step(0, (392 - 80) / 8);
  Workload w;
  // For example, step 5 gives 80 + 8 * 5 = 120 data bytes.
  for (size_t i = 0; i < kBatch; ++i) w.sizes.push_back(80 + 8 * static_cast<uint64_t>(step(rng)));
  w.free_order.resize(kBatch);
  for (size_t i = 0; i < kBatch; ++i) w.free_order[i] = i;
  // The shuffle continues the same seeded engine after the sizes, so every back end and every run
  // sees the same sizes and the same free order.
  std::shuffle(w.free_order.begin(), w.free_order.end(), rng);
  return w;
}

// alloc receives ctx, but release gets only the pointer, so a back end's free works from the block
// alone.
struct Backend {
  const char* name;
  void* (*alloc)(uint64_t n, void* ctx);
  void (*release)(void* p);
  void* ctx;
};

void* malloc_alloc(uint64_t n, void*) {
  // Adding AP_HEADER_SIZE gives malloc the same total as a block allocator header plus data.
  void* p = std::malloc(n + AP_HEADER_SIZE);
  static_cast<char*>(p)[0] = 1;  // touch it like a record write
  return p;
}
// calloc zeroes the block, as c_ap_calloc is asked to do in the allocator back ends.
void* calloc_alloc(uint64_t n, void*) { return std::calloc(1, n + AP_HEADER_SIZE); }
void plain_free(void* p) { std::free(p); }
// ctx is one of the templates made in main, selecting which allocator serves the block.
void* ap_alloc(uint64_t n, void* tmpl) { return c_ap_calloc(n, static_cast<allocator_protocol*>(tmpl)); }
void ap_release(void* p) { c_ap_free(p); }

// Stores to this volatile sink keep the compiler from dropping allocations whose results are
// otherwise unused.
volatile uintptr_t g_sink;

double ns_per_pair_batch(const Backend& b, const Workload& w) {
  std::vector<void*> live(kBatch);
  double best = 1e300;
  for (int rep = 0; rep < kRepeats; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
      for (size_t i = 0; i < kBatch; ++i) live[i] = b.alloc(w.sizes[i], b.ctx);
      // Publishing one pointer per round is enough to make the allocation loop observable.
      g_sink = reinterpret_cast<uintptr_t>(live[kBatch / 2]);
      // Frees follow the shuffled order, so blocks come back in a different order than they were
      // handed out.
      for (size_t i : w.free_order) b.release(live[i]);
    }
    auto t1 = std::chrono::steady_clock::now();
    // Keeps the fastest of the kRepeats repeats, which leaves out most slowdowns from other load
    // on the machine.
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / (double(kRounds) * kBatch));
  }
  return best;
}

double ns_per_pair_immediate(const Backend& b, const Workload& w) {
  double best = 1e300;
  for (int rep = 0; rep < kRepeats; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r)
      for (size_t i = 0; i < kBatch; ++i) {
        void* p = b.alloc(w.sizes[i], b.ctx);
        // Storing p before its release keeps the allocate+free pair from being folded away.
        g_sink = reinterpret_cast<uintptr_t>(p);
        b.release(p);
      }
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / (double(kRounds) * kBatch));
  }
  return best;
}

}  // namespace

int main() {
  Workload w = make_workload();
  heap_allocator* heap = c_heap_allocator_new(65536, 16777216, 4096);
  shm_allocator_ctx* shm = c_nt_shm_allocator_new("varnel_bench_shm");
  // Either creation failing ends the run before any timing starts.
  if (!heap || !shm) {
    std::fprintf(stderr, "cannot create the allocators: %s\n", std::strerror(errno));
    return 1;
  }
  // The back-end names below label a template whose third argument is true as locked; the last
  // template is given neither allocator and is listed as the C runtime path.
  allocator_protocol* t_heap = c_ap_template_new(nullptr, heap, false, false, true);
  allocator_protocol* t_heap_locked = c_ap_template_new(nullptr, heap, true, false, true);
  allocator_protocol* t_shm = c_ap_template_new(shm, nullptr, false, true, false);
  allocator_protocol* t_shm_locked = c_ap_template_new(shm, nullptr, true, true, false);
  allocator_protocol* t_plain = c_ap_template_new(nullptr, nullptr, false, false, false);

  const Backend baseline{"malloc/free", malloc_alloc, plain_free, nullptr};
  const Backend others[] = {
      {"calloc/free", calloc_alloc, plain_free, nullptr},
      {"heap free-list", ap_alloc, ap_release, t_heap},
      {"heap free-list, locked", ap_alloc, ap_release, t_heap_locked},
      {"shared memory", ap_alloc, ap_release, t_shm},
      {"shared memory, locked", ap_alloc, ap_release, t_shm_locked},
      {"C runtime via header", ap_alloc, ap_release, t_plain},
  };
  std::printf("record sizes 80..392 bytes + 96-byte header, %zu records per batch, best of %d\n\n", kBatch, kRepeats);
  struct Pattern {
    const char* name;
    double (*run)(const Backend&, const Workload&);
  };
  for (Pattern pat : {Pattern{"batch (4096 live, shuffled free)", ns_per_pair_batch},
                      Pattern{"pair (free right away)", ns_per_pair_immediate}}) {
    // The baseline is timed first in each pattern, and each back end's ratio is base / ns: for
    // example, a 40 ns baseline and a 20 ns back end print 2.00.
    double base = pat.run(baseline, w);
    std::printf("%s\n  %-26s %8.1f ns/pair   ratio 1.00\n", pat.name, baseline.name, base);
    for (const Backend& b : others) {
      double ns = pat.run(b, w);
      std::printf("  %-26s %8.1f ns/pair   ratio %.2f\n", b.name, ns, base / ns);
    }
    std::printf("\n");
  }
  std::printf(
      "ratio = baseline (malloc/free) time / ours (higher is better; above 1.00 ours is cheaper);\n"
      "no target is set for these: reported only\n");
  for (allocator_protocol* t : {t_heap, t_heap_locked, t_shm, t_shm_locked, t_plain}) std::free(t);
  c_heap_allocator_release(heap);
  return 0;  // the shared-memory names go at exit
}
