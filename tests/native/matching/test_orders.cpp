// The working-order list of the matching core: lookup, launch with instant fill, cancel, end of
// day, reset, the seeding rule, the generator and trade ids.
#include "fixtures.h"

#include <unistd.h>

#include <ctime>

namespace {

using namespace mc_test;
using Orders = core_fixture;

// Two launches at core time 42: each record becomes placed and stamped with that time. The list
// head is the later launch, so the order is id 2 then id 1, and each launch adds one event.
TEST_F(Orders, LaunchPlacesRecordsNewestFirstAndRefusesEqualIds) {
  core->timestamp = 42.0;
  auto a = new_order(1, SIDE_BUY, 10.0, 5.0);
  auto b = new_order(2, SIDE_SELL, 11.0, 5.0);
  ASSERT_EQ(launch(a.get()), 0);
  ASSERT_EQ(launch(b.get()), 0);
  EXPECT_EQ(a->order_state, STATE_PLACED);
  EXPECT_EQ(a->placed_ts, 42.0);
  EXPECT_EQ(core->n_working, 2u);
  EXPECT_EQ(node_id(core->working), 2u);
  EXPECT_EQ(node_id(core->working->next), 1u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, MATCHING_CORE_EVENT_LAUNCH);

  // Same id 1 but a different side, price and volume: the id alone makes it a duplicate.
  auto dup = new_order(1, SIDE_SELL, 12.0, 1.0);
  EXPECT_EQ(launch(dup.get()), MATCHING_CORE_ERR_DUPLICATE);
  EXPECT_EQ(dup->order_state, STATE_PENDING) << "a refused launch leaves the record as it was";
  EXPECT_EQ(core->n_working, 2u);
  // Lookup by id 1 still returns the first record's node, so the refused launch replaced nothing.
  EXPECT_EQ(c_matching_core_find_order(core, &a->order_id)->record, a.get());
  EXPECT_EQ(events.size(), 2u);

  // A null core or a null record gives the argument error before anything else is checked.
  EXPECT_EQ(c_matching_core_launch(nullptr, a.get(), nullptr), MATCHING_CORE_ERR_ARGS);
  EXPECT_EQ(c_matching_core_launch(core, nullptr, nullptr), MATCHING_CORE_ERR_ARGS);
}

// Ids of different kinds are different ids, whatever their data bytes; within one kind the kind's
// own comparison decides (8 or 16 bytes for integers, texts up to their end, all bytes otherwise).
TEST_F(Orders, LookupMatchesOnlyIdsOfTheSameKind) {
  // Builds an id of one kind from raw bytes over a zeroed value, so bytes past len stay zero and
  // match unless a case sets them.
  auto make = [](int32_t kind, const void* bytes, size_t len) {
    long_md_id id;
    std::memset(&id, 0, sizeof id);
    md_id_store(&id, kind, bytes, len);
    return id;
  };
  // wide repeats v twice: 16 bytes whose first 8 equal the bytes of the u64 id.
  const uint64_t v = 0x1122334455667788ull;
  uint8_t wide[16];
  std::memcpy(wide, &v, 8);
  std::memcpy(wide + 8, &v, 8);
  // 5 and 2**64 + 5; -1 and 2**64 - 1: equal first 8 bytes, different kinds.
  const uint64_t five = 5, all_ones = ~0ull;
  // Little-endian 2**64 + 5: byte 0 is 5, byte 8 is 1, the rest zero.
  const uint8_t five_wide[16] = {5, 0, 0, 0, 0, 0, 0, 0, 1};
  // Eight 0xFF bytes then zeros: 2**64 - 1 as a 128-bit value, sharing its first 8 bytes with the
  // int64 -1.
  uint8_t ones_wide[16] = {};
  std::memcpy(ones_wide, &all_ones, 8);
  const long_md_id u64_five = make(MID_UINT64, &five, 8);
  const long_md_id u128_five = make(MID_UINT128, five_wide, 16);
  const long_md_id i64_minus_one = make(MID_INT64, &all_ones, 8);
  const long_md_id u128_ones = make(MID_UINT128, ones_wide, 16);
  const long_md_id text_abc = make(MID_STRING, "abc", 3);
  const long_md_id bytes_abc = make(MID_BYTES, "abc", 3);
  struct Case {
    const char* what;
    long_md_id working, probe;
    bool found;
  };
  long_md_id u64 = make(MID_UINT64, &v, 8);
  long_md_id tail_differs = make(MID_BYTES, wide, 16);
  // Byte 100 lies past the 16 stored bytes, so only a comparison of all bytes can see it.
  tail_differs.data[100] = 1;
  long_md_id text_junk = text_abc;
  text_junk.data[50] = 'x';  // after the terminating zero: not part of the text
  long_md_id full_text;      // a text filling all 128 bytes, compared within them
  std::memset(&full_text, 0, sizeof full_text);
  full_text.kind = MID_STRING;
  // No terminating zero is left anywhere in the data, so the text comparison has to stop at
  // LONG_ID_SIZE.
  std::memset(full_text.data, 'z', LONG_ID_SIZE);
  const Case cases[] = {
      {"u64 found by u64", u64, make(MID_UINT64, &v, 8), true},
      {"u64 not found by bytes with equal first 8 bytes", u64, make(MID_BYTES, wide, 16), false},
      {"u64 differs", u64, make(MID_UINT64, "\1\2\3\4\5\6\7\10", 8), false},
      {"5 not found by 2**64 + 5", u64_five, u128_five, false},
      {"2**64 + 5 not found by 5", u128_five, u64_five, false},
      {"-1 not found by 2**64 - 1", i64_minus_one, u128_ones, false},
      {"2**64 - 1 not found by -1", u128_ones, i64_minus_one, false},
      {"text not found by bytes", text_abc, bytes_abc, false},
      {"bytes not found by text", bytes_abc, text_abc, false},
      {"u128 needs 16 bytes", make(MID_UINT128, wide, 16), make(MID_INT64, &v, 8), false},
      {"u128 found by u128", make(MID_UINT128, wide, 16), make(MID_UINT128, wide, 16), true},
      {"u128 not found by a uuid of the same bytes", make(MID_UINT128, wide, 16), make(MID_UUID, wide, 16), false},
      {"text ignores bytes after its end", text_abc, text_junk, true},
      {"text is a prefix", make(MID_STRING, "abcd", 4), text_abc, false},
      {"text of 128 bytes", full_text, full_text, true},
      {"bytes compare all 128 bytes", make(MID_BYTES, wide, 16), tail_differs, false},
  };
  // Each case launches its working id, probes with the other id, then clears, so ids of one case
  // never clash with the next.
  for (const auto& c : cases) {
    // Id 0 is overwritten at once with the case's working id.
    auto r = new_order(0, SIDE_BUY, 10.0, 1.0);
    r->order_id = c.working;
    ASSERT_EQ(launch(r.get()), 0) << c.what;
    matching_core_order_node* found = c_matching_core_find_order(core, &c.probe);
    EXPECT_EQ(found != nullptr, c.found) << c.what;
    if (found) {
      EXPECT_EQ(found->record, r.get()) << c.what;
    }
    // What the lookup answers, launch and cancel act on: a probe of another kind is launched
    // beside the working order and cancels only itself.
    auto other = new_order(0, SIDE_BUY, 10.0, 1.0);
    other->order_id = c.probe;
    // A probe the lookup matches is refused as a duplicate; one it does not match launches as a
    // second order.
    EXPECT_EQ(launch(other.get()), c.found ? MATCHING_CORE_ERR_DUPLICATE : MATCHING_CORE_OK) << c.what;
    if (!c.found) {
      // Cancelling by the probe must hit the probe's own node, and the working order must stay
      // placed.
      ASSERT_EQ(c_matching_core_cancel(core, &c.probe), MATCHING_CORE_OK) << c.what;
      EXPECT_EQ(other->order_state, STATE_CANCELED) << c.what;
      EXPECT_EQ(r->order_state, STATE_PLACED) << c.what;
    }
    // The list is emptied before r and other are freed at the end of the iteration, so no node
    // outlives its record.
    c_matching_core_clear(core);
  }
}

// With instant_fill on and no lag, a limit order fills at its limit whatever the last price, and a
// market order needs a last price. Any time or transaction lag, including a NaN time lag, leaves
// the order working.
TEST_F(Orders, InstantFill) {
  struct Case {
    const char* what;
    double limit;
    int32_t side;
    double last_price;
    double lag_ts;
    uint64_t lag_n;
    double expected;  // NaN: stays working
  };
  const Case cases[] = {
      {"limit with no last price fills at the limit", 10.0, SIDE_BUY, NAN, 0.0, 0, 10.0},
      {"market with no last price stays working", NAN, SIDE_BUY, NAN, 0.0, 0, NAN},
      {"market fills at the last price", NAN, SIDE_SELL, 9.0, 0.0, 0, 9.0},
      {"buy limit below the last price: at the limit", 10.0, SIDE_BUY, 12.0, 0.0, 0, 10.0},
      {"buy limit above the last price: still at the limit", 10.0, SIDE_BUY, 8.0, 0.0, 0, 10.0},
      {"sell limit below the last price: at the limit", 10.0, SIDE_SELL, 12.0, 0.0, 0, 10.0},
      {"time lag disables", 10.0, SIDE_BUY, NAN, 0.5, 0, NAN},
      {"NaN time lag disables", 10.0, SIDE_BUY, NAN, NAN, 0, NAN},
      {"transaction lag disables", 10.0, SIDE_BUY, NAN, 0.0, 1, NAN},
  };
  for (const auto& c : cases) {
    events.clear();
    // Clearing resets last_price and empties the list, so only the fields set below shape the
    // case.
    c_matching_core_clear(core);
    core->instant_fill = 1;
    core->slippery_rate = 0.01;  // the cap keeps a limit order's price at its limit
    core->last_price = c.last_price;
    core->lag_ts = c.lag_ts;
    core->lag_n_transaction = c.lag_n;
    // Reusing id 7 in every case works because the clear above emptied the list.
    auto r = new_order(7, c.side, c.limit, 3.0);
    ASSERT_EQ(launch(r.get()), 0) << c.what;
    auto f = fills();
    // A NaN expectation means no fill event, a placed record and one working order.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(f.empty()) << c.what;
      EXPECT_EQ(r->order_state, STATE_PLACED) << c.what;
      EXPECT_EQ(core->n_working, 1u) << c.what;
      continue;
    }
    ASSERT_EQ(f.size(), 1u) << c.what;
    // Only market orders slip. The one market case is a sell at 9.0, so with rate 0.01 it fills at
    // 9.0 * 0.99 = 8.91, while limit fills stay at their limit.
    const double slipped = std::isnan(c.limit) ? c.expected * (1 - 0.01) : c.expected;
    EXPECT_DOUBLE_EQ(f[0].price, slipped) << c.what;
    EXPECT_EQ(f[0].volume, 3.0) << c.what;
    EXPECT_EQ(r->order_state, STATE_FILLED) << c.what;
    EXPECT_EQ(core->n_working, 0u) << c.what;
    EXPECT_EQ(events.front().type, MATCHING_CORE_EVENT_LAUNCH) << "launch is told before the fill";
  }
}

TEST_F(Orders, CancelMarksCanceledUnlessFilledAndRemoves) {
  core->timestamp = 5.0;
  auto a = new_order(1, SIDE_BUY, 10.0, 5.0);
  auto b = new_order(2, SIDE_BUY, 10.0, 5.0);
  ASSERT_EQ(launch(a.get()), 0);
  ASSERT_EQ(launch(b.get()), 0);
  // Id 99 was never launched.
  long_md_id missing = u64_id(99);
  EXPECT_EQ(c_matching_core_cancel(core, &missing), MATCHING_CORE_ERR_NOT_FOUND);
  EXPECT_EQ(c_matching_core_cancel(core, nullptr), MATCHING_CORE_ERR_ARGS);

  // canceled_ts takes the core time at the cancel, 6.0, not the launch time of 5.0.
  core->timestamp = 6.0;
  ASSERT_EQ(c_matching_core_cancel(core, &a->order_id), 0);
  EXPECT_EQ(a->order_state, STATE_CANCELED);
  EXPECT_EQ(a->canceled_ts, 6.0);

  b->order_state = STATE_FILLED;  // changed from outside while still in the list
  // The cancel still removes b's node but leaves its filled state and canceled_ts untouched.
  ASSERT_EQ(c_matching_core_cancel(core, &b->order_id), 0);
  EXPECT_EQ(b->order_state, STATE_FILLED);
  EXPECT_EQ(b->canceled_ts, 0.0);
  EXPECT_EQ(core->n_working, 0u);
  EXPECT_EQ(core->n_done, 2u);
  EXPECT_EQ(core->working, nullptr);
  // Once removed, an order cannot be cancelled a second time.
  EXPECT_EQ(c_matching_core_cancel(core, &a->order_id), MATCHING_CORE_ERR_NOT_FOUND);
  // Two launches plus two successful cancels; the failed cancels added no events, so the third
  // event is a's cancel.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].type, MATCHING_CORE_EVENT_CANCEL);
  EXPECT_EQ(events[2].order, 1u);
}

// Launch pushes each order at the head, so the list is 3, 2, 1 and end of day cancels in that
// order. Event i therefore carries id 3 - i, while orders[i] holds id i + 1.
TEST_F(Orders, EndOfDayCancelsNewestFirst) {
  std::vector<block<md_trade_instruction>> orders;
  for (uint64_t id = 1; id <= 3; ++id) {
    orders.push_back(new_order(id, SIDE_BUY, 10.0, 1.0));
    ASSERT_EQ(launch(orders.back().get()), 0);
  }
  // The launch events are dropped so only the sweep's cancels are counted.
  events.clear();
  c_matching_core_eod(core);
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].type, MATCHING_CORE_EVENT_CANCEL);
    EXPECT_EQ(events[i].order, 3 - i);
    EXPECT_EQ(orders[i]->order_state, STATE_CANCELED);
  }
  EXPECT_EQ(core->working, nullptr);
  EXPECT_EQ(core->n_working, 0u);
  EXPECT_EQ(core->n_done, 3u);
}

TEST_F(Orders, ResetKeepsConfigurationSeedAndWatchersAndReplaysTheGenerator) {
  core->hit_prob = 0.5;
  core->fee_rate = 0.001;
  // Each of 20 buys at 10 meets a trade at 9. With hit_prob 0.5 the generator decides which ones
  // fill, so the vector records the generator's draws.
  auto run = [&] {
    std::vector<double> hits;
    for (int i = 0; i < 20; ++i) {
      auto r = new_order(100 + i, SIDE_BUY, 10.0, 1.0);
      EXPECT_EQ(launch(r.get()), 0);
      auto t = transaction(1.0 + i, 9.0, 1.0);
      feed(t.get());
      hits.push_back(r->order_state == STATE_FILLED ? r->filled_volume : 0.0);
      c_matching_core_cancel(core, &r->order_id);  // leaves no node behind a freed record
    }
    return hits;
  };
  auto first = run();
  auto first_ids = fills();
  // An order left placed across the clear shows that reset drops nodes without touching records.
  auto kept = new_order(999, SIDE_BUY, 1.0, 1.0);
  ASSERT_EQ(launch(kept.get()), 0);
  c_matching_core_clear(core);
  EXPECT_EQ(kept->order_state, STATE_PLACED) << "reset changes no record";
  EXPECT_EQ(core->working, nullptr);
  EXPECT_EQ(core->n_working, 0u);
  EXPECT_EQ(core->n_done, 0u);
  EXPECT_EQ(core->timestamp, 0.0);
  EXPECT_EQ(core->last_transaction_count, 0u);
  EXPECT_TRUE(std::isnan(core->last_price));
  EXPECT_EQ(core->hit_prob, 0.5);
  EXPECT_EQ(core->fee_rate, 0.001);
  // The seed stays 1 and rng_state goes back to it, so the second run must replay the same draws
  // and trade ids.
  EXPECT_EQ(core->seed, 1u);
  EXPECT_EQ(core->rng_state, 1u);

  // Events are cleared so fills() after run two holds only that run's reports.
  events.clear();
  auto second = run();
  EXPECT_EQ(first, second);
  auto second_ids = fills();
  ASSERT_EQ(first_ids.size(), second_ids.size());
  // Some but not all 20 orders filled, so hit_prob 0.5 really varied the outcome being compared.
  ASSERT_GT(first_ids.size(), 0u);
  ASSERT_LT(first_ids.size(), 20u);
  for (size_t i = 0; i < first_ids.size(); ++i)
    EXPECT_EQ(std::memcmp(&first_ids[i].trade_id, &second_ids[i].trade_id, sizeof(long_md_id)), 0);
}

TEST(Seeding, NonZeroSeedIsTheStateZeroSeedComesFromTimeAndProcess) {
  matching_core* c = c_matching_core_new(77);
  ASSERT_NE(c, nullptr);
  // A non-zero seed becomes the state as given. The defaults checked here are hit_prob 1,
  // slippery_rate 0.0001 and a NaN last price.
  EXPECT_EQ(c->rng_state, 77u);
  EXPECT_EQ(c->hit_prob, 1.0);
  EXPECT_EQ(c->slippery_rate, 0.0001);
  EXPECT_TRUE(std::isnan(c->last_price));

  // Time is read before and after the reseed because the second may tick during the call.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  c_matching_core_reseed(c, 0);
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t p = static_cast<uint64_t>(static_cast<int64_t>(getpid()));
  // Expected state: seconds XOR ((pid << 16) ^ pid) << 16. For example, pid 1 gives (0x10000 ^ 1)
  // << 16 = 0x100010000.
  const uint64_t mix = ((p << 16) ^ p) << 16;
  EXPECT_EQ(c->seed, 0u);
  EXPECT_TRUE(c->rng_state == (before ^ mix) || c->rng_state == (after ^ mix)) << c->rng_state;
  c_matching_core_destroy(c);
}

// Pins the first uniform draw from state 1, so any change to the generator's steps fails here.
TEST(Generator, FirstOutputFromStateOne) {
  matching_core* c = c_matching_core_new(1);
  EXPECT_EQ(c_matching_core_uniform(c), 0.7303895583163529);
  c_matching_core_destroy(c);
  // A null core draws 0.
  EXPECT_EQ(c_matching_core_next_random(nullptr), 0u);
}

TEST_F(Orders, FirstTradeIdOfSeedOneAndEveryTradeIdIsVersion4) {
  auto r = new_order(1, SIDE_BUY, 10.0, 1.0);
  ASSERT_EQ(launch(r.get()), 0);
  auto t = transaction(1.0, 9.0, 1.0);
  feed(t.get());
  auto f = fills();
  ASSERT_EQ(f.size(), 1u);
  // The first trade id drawn by a core seeded with 1, pinned byte for byte.
  const uint8_t expected[16] = {0x5D, 0xC4, 0x01, 0x4F, 0x62, 0xCF, 0xFA, 0x4A,
                                0x9D, 0x68, 0x07, 0xE5, 0x91, 0x68, 0xDA, 0x02};
  EXPECT_EQ(f[0].trade_id.kind, MID_UUID);
  EXPECT_EQ(std::memcmp(f[0].trade_id.data, expected, 16), 0);
  EXPECT_EQ(md_id_bytes_len(&f[0].trade_id), 16u) << "the other data bytes are zero";

  // Each of 200 fresh ids keeps 4 in the high nibble of byte 7 and the bits 10 at the top of byte
  // 8.
  for (int i = 0; i < 200; ++i) {
    long_md_id id;
    c_matching_core_trade_id(core, &id);
    EXPECT_EQ(id.data[7] >> 4, 4) << "version nibble (little-endian field form)";
    EXPECT_EQ(id.data[8] & 0xC0, 0x80) << "RFC 4122 variant";
  }
}

// The payload template is the core's own copy: it outlives the record it was taken from, has
// locking on and carries no watchers.
TEST_F(Orders, AllocatorTemplateIsCopiedFromTheFirstRecord) {
  heap_allocator* heap = c_heap_allocator_new(1 << 16, 1 << 20, 64);
  ASSERT_NE(heap, nullptr);
  allocator_protocol* tmpl = c_ap_template_new(nullptr, heap, false, false, true);
  ASSERT_NE(tmpl, nullptr);
  auto* rec = static_cast<md_transaction_data*>(c_ap_calloc(sizeof(md_transaction_data), tmpl));
  ASSERT_NE(rec, nullptr);
  // A watcher on the record's block, released with the block.
  c_ap_protocol_from_ptr(rec)->watchers = static_cast<ap_watcher*>(std::calloc(1, sizeof(ap_watcher)));
  rec->header.dtype = DTYPE_TRANSACTION;
  rec->price = 10.0;
  // The first record that comes from an allocator block makes the core copy that block's protocol
  // into allocator_template.
  feed(rec);
  c_ap_free(rec);  // the core keeps no pointer into it

  // A later record from the default allocator does not replace the template taken from the first.
  auto later = transaction(2.0, 9.0, 1.0);
  feed(later.get());
  ASSERT_NE(core->allocator, nullptr);
  EXPECT_EQ(core->allocator, &core->allocator_template);
  EXPECT_EQ(core->allocator->heap, heap);
  // The copy has the freelist and the lock on and no watchers, whatever the source block carried.
  EXPECT_EQ(core->allocator->with_freelist, 1);
  EXPECT_EQ(core->allocator->with_lock, 1);
  EXPECT_EQ(core->allocator->watchers, nullptr);
  // Payload blocks drawn through the template come from the same heap as the source record.
  void* payload = c_ap_calloc(64, core->allocator);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(c_ap_protocol_from_ptr(payload)->heap, heap);
  c_ap_free(payload);
  // The core goes first, before the template and heap it may draw from are released. It is set to
  // null so that TearDown's destroy does nothing.
  c_matching_core_destroy(core);
  core = nullptr;
  std::free(tmpl);
  c_heap_allocator_release(heap);
}

// Each routine called here with a null core returns null or the argument error, or does nothing,
// even when its other arguments are also null.
TEST(NullCore, EveryRoutineAnswersOrDoesNothing) {
  long_md_id id = u64_id(1);
  EXPECT_EQ(c_matching_core_find_order(nullptr, &id), nullptr);
  EXPECT_EQ(c_matching_core_find_object(nullptr, nullptr), nullptr);
  c_matching_core_prefetch_object(nullptr, nullptr);
  EXPECT_EQ(c_matching_core_cancel(nullptr, &id), MATCHING_CORE_ERR_ARGS);
  EXPECT_EQ(c_matching_core_on_market_data(nullptr, nullptr), MATCHING_CORE_ERR_ARGS);
  EXPECT_EQ(c_matching_core_remove_watcher(nullptr, nullptr), MATCHING_CORE_ERR_ARGS);
  EXPECT_EQ(c_matching_core_add_watcher(nullptr, nullptr, nullptr, nullptr), nullptr);
  c_matching_core_notify(nullptr, 0, nullptr, nullptr);
  c_matching_core_eod(nullptr);
  c_matching_core_clear(nullptr);
  c_matching_core_reseed(nullptr, 1);
  c_matching_core_release(nullptr);
  c_matching_core_destroy(nullptr);
  c_matching_core_match_book(nullptr, nullptr);
  c_matching_core_trade_id(nullptr, nullptr);
}

}  // namespace
