// Watchers and host hooks that call back into the core while it walks its lists, publishing
// through the host, and teardown from inside the core's own operations. Meant to run under the
// address and undefined-behaviour sanitizers as well.
#include "fixtures.h"

#include <string>
#include <utility>

namespace {

using namespace mc_test;

// An order object of the test host: counts its references; dropping the last one may run code,
// as a Python finalizer would.
struct object {
  int refs = 1;
  std::function<void()> on_last;
};
object* obj(matching_core_object* o) { return reinterpret_cast<object*>(o); }
matching_core_object* ref(object& o) { return reinterpret_cast<matching_core_object*>(&o); }

struct published {
  std::string what;
  uint64_t order;
  long_md_id trade_id;
};
std::vector<published>* g_published = nullptr;
int g_unregistered = 0;
// The host's answer before an instant fill; unset: kept.
std::function<int(matching_core*, matching_core_order_node*)> g_kept;

const matching_core_host kHost = {
    [](matching_core_object* o) { ++obj(o)->refs; },
    [](matching_core_object* o) {
      if (--obj(o)->refs == 0 && obj(o)->on_last) obj(o)->on_last();
    },
    [](matching_core*, matching_core_object*) {
      g_published->push_back({"order", 0, {}});
      return 0;
    },
    [](matching_core*, const md_trade_report* r) {
      g_published->push_back({"report", md_id_load_u64(&r->order_id), r->trade_id});
      return 0;
    },
    [](matching_core* c) {
      ++g_unregistered;
      c->binding = nullptr;
      return 0;
    },
    [](matching_core* c, matching_core_order_node* n) { return g_kept ? g_kept(c, n) : 1; },
};

struct Reentry : core_fixture {
  std::vector<published> publications;
  // Orders 1..n, oldest first in `records`, each with its counted object.
  std::vector<block<md_trade_instruction>> records;
  std::vector<std::unique_ptr<object>> objects;

  void SetUp() override {
    g_published = &publications;
    g_unregistered = 0;
    c_matching_core_set_host(&kHost);
    core_fixture::SetUp();
  }
  void TearDown() override {
    if (core) core_fixture::TearDown();
    c_matching_core_set_host(nullptr);
    g_kept = nullptr;
    for (auto& o : objects) EXPECT_EQ(o->refs, 1) << "every reference the core took was dropped";
    g_published = nullptr;
  }

  void launch_orders(int n, double volume = 1.0) {
    for (int i = 0; i < n; ++i) {
      records.push_back(new_order(records.size() + 1, SIDE_BUY, 10.0, volume));
      objects.push_back(std::make_unique<object>());
      ASSERT_EQ(c_matching_core_launch(core, records.back().get(), ref(*objects.back())), 0);
    }
    events.clear();
  }
  md_trade_instruction* rec(uint64_t id) { return records[id - 1].get(); }
  void feed_tx(double volume = 1.0) {
    auto t = transaction(1.0, 9.0, volume);
    feed(t.get());
  }
  std::vector<uint64_t> filled() const {
    std::vector<uint64_t> out;
    for (const auto& f : fills()) out.push_back(md_id_load_u64(&f.order_id));
    return out;
  }
};

TEST_F(Reentry, FillWatcherCancelsTheNodeBeingNotified) {
  launch_orders(3, 5.0);
  react = [&](int32_t type, matching_core_order_node* node) {
    if (type != MATCHING_CORE_EVENT_FILL) return;
    long_md_id id = node->order_id;
    ASSERT_EQ(c_matching_core_cancel(core, &id), 0);
    EXPECT_TRUE(node->removed);
    EXPECT_EQ(obj(node->order)->refs, 2) << "the node keeps its reference until the walk is over";
  };
  feed_tx();
  EXPECT_EQ(filled(), (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(core->n_working, 0u);
  EXPECT_EQ(core->n_done, 3u);
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(rec(id)->order_state, STATE_CANCELED);
}

TEST_F(Reentry, FillWatcherCancelsTheNextOrder) {
  launch_orders(3);
  react = [&](int32_t type, matching_core_order_node* node) {
    if (type != MATCHING_CORE_EVENT_FILL || node_id(node) != 3) return;
    ASSERT_EQ(c_matching_core_cancel(core, &rec(2)->order_id), 0);
  };
  feed_tx();
  EXPECT_EQ(filled(), (std::vector<uint64_t>{3, 1})) << "the cancelled order is skipped";
  EXPECT_EQ(rec(2)->order_state, STATE_CANCELED);
  EXPECT_EQ(core->n_done, 3u);
}

TEST_F(Reentry, FillWatcherLaunchesAndTheNewOrderWaitsForTheNextRecord) {
  launch_orders(2);
  auto extra = new_order(50, SIDE_BUY, 10.0, 1.0);
  object extra_object;
  react = [&](int32_t type, matching_core_order_node*) {
    if (type == MATCHING_CORE_EVENT_FILL && extra->order_state == STATE_PENDING) {
      ASSERT_EQ(c_matching_core_launch(core, extra.get(), ref(extra_object)), 0);
    }
  };
  feed_tx();
  EXPECT_EQ(filled(), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(extra->order_state, STATE_PLACED);
  feed_tx();
  EXPECT_EQ(extra->order_state, STATE_FILLED);
  EXPECT_EQ(extra_object.refs, 1);
}

TEST_F(Reentry, FillWatcherRunsEndOfDayOrReset) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "end of day");
    c_matching_core_clear(core);
    launch_orders(3, 5.0);
    react = [&](int32_t type, matching_core_order_node*) {
      if (type != MATCHING_CORE_EVENT_FILL) return;
      if (reset)
        c_matching_core_clear(core);
      else
        c_matching_core_eod(core);
    };
    feed_tx();
    react = nullptr;
    EXPECT_EQ(fills().size(), 1u) << "nothing left to fill after the sweep";
    EXPECT_EQ(core->working, nullptr);
    EXPECT_EQ(core->n_working, 0u);
    const size_t n = records.size();
    EXPECT_EQ(records[n - 1]->order_state, reset ? STATE_PARTFILLED : STATE_CANCELED);
    EXPECT_EQ(records[n - 2]->order_state, reset ? STATE_PLACED : STATE_CANCELED);
    EXPECT_EQ(records[n - 3]->filled_volume, 0.0);
  }
}

TEST_F(Reentry, CancelInsideItsOwnNotificationRemovesOnce) {
  launch_orders(2);
  int nested = 0;
  react = [&](int32_t type, matching_core_order_node* node) {
    if (type != MATCHING_CORE_EVENT_CANCEL || nested++) return;
    EXPECT_TRUE(node->removed);
    long_md_id id = node->order_id;
    EXPECT_EQ(c_matching_core_cancel(core, &id), MATCHING_CORE_ERR_NOT_FOUND) << "out of the list when notified";
  };
  ASSERT_EQ(c_matching_core_cancel(core, &rec(1)->order_id), 0);
  EXPECT_EQ(core->n_working, 1u);
  EXPECT_EQ(core->n_done, 1u);
  EXPECT_EQ(c_matching_core_cancel(core, &rec(1)->order_id), MATCHING_CORE_ERR_NOT_FOUND);
}

TEST_F(Reentry, EndOfDayWatcherLaunchesAndCancels) {
  launch_orders(3);
  auto late = new_order(60, SIDE_BUY, 10.0, 1.0);
  react = [&](int32_t type, matching_core_order_node* node) {
    if (type != MATCHING_CORE_EVENT_CANCEL || node_id(node) != 3) return;
    ASSERT_EQ(c_matching_core_launch(core, late.get(), nullptr), 0);
    ASSERT_EQ(c_matching_core_cancel(core, &rec(1)->order_id), 0);
  };
  c_matching_core_eod(core);
  std::vector<uint64_t> cancelled;
  for (const auto& e : events)
    if (e.type == MATCHING_CORE_EVENT_CANCEL) cancelled.push_back(e.order);
  EXPECT_EQ(cancelled, (std::vector<uint64_t>{3, 1, 2}));
  EXPECT_EQ(late->order_state, STATE_PLACED) << "launched during the sweep: not reached";
  EXPECT_EQ(core->n_working, 1u);
  react = nullptr;
  c_matching_core_clear(core);
}

TEST_F(Reentry, CoreDestroyedInsideItsOwnWalk) {
  launch_orders(3, 5.0);
  int seen = 0;
  matching_core* c = core;
  core = nullptr;  // freed when the walk returns
  react = [&](int32_t type, matching_core_order_node*) {
    if (type == MATCHING_CORE_EVENT_FILL && ++seen == 1) c_matching_core_destroy(c);
  };
  c->binding = reinterpret_cast<matching_core_binding*>(&seen);
  auto t = transaction(1.0, 9.0, 1.0);
  EXPECT_EQ(c_matching_core_on_market_data(c, reinterpret_cast<md_variant*>(t.get())), 0);
  EXPECT_EQ(seen, 1) << "the walk stops once the core is being torn down";
  EXPECT_EQ(g_unregistered, 1);
  EXPECT_TRUE(publications.empty()) << "a core being torn down publishes nothing more";
}

TEST_F(Reentry, WatchersRemovedOrAddedDuringANotification) {
  int second_calls = 0, added_calls = 0;
  struct ctx {
    int* calls;
  } second{&second_calls}, added{&added_calls};
  auto count = [](matching_core*, int32_t, matching_core_order_node*, const void*, void* u) {
    ++*static_cast<ctx*>(u)->calls;
  };
  matching_core_watcher* w2 = c_matching_core_add_watcher(core, count, &second, nullptr);
  ASSERT_NE(w2, nullptr);
  react = [&](int32_t, matching_core_order_node*) {
    if (c_matching_core_remove_watcher(core, w2) == 0) c_matching_core_add_watcher(core, count, &added, nullptr);
  };
  launch_orders(1);
  EXPECT_EQ(second_calls, 0) << "removed before its turn";
  EXPECT_EQ(added_calls, 0) << "added during the notification: hears the next event";
  react = nullptr;
  c_matching_core_eod(core);
  EXPECT_EQ(added_calls, 1);
  EXPECT_EQ(c_matching_core_remove_watcher(core, w2), MATCHING_CORE_ERR_NOT_FOUND);
}

TEST_F(Reentry, NestedFillDoesNotOverwriteTheOuterFillsReport) {
  launch_orders(2, 5.0);
  int bound = 0;
  core->binding = reinterpret_cast<matching_core_binding*>(&bound);
  matching_core_order_node* older = core->working->next;
  react = [&, once = false](int32_t type, matching_core_order_node* node) mutable {
    if (type == MATCHING_CORE_EVENT_FILL && node_id(node) == 2 && !once) {
      once = true;
      c_matching_core_fill(core, older, 1.0, 9.5);
    }
  };
  // A watcher after the one that starts the nested fill still sees the outer fill's report.
  std::vector<uint64_t> later_watcher;
  auto look = [](matching_core*, int32_t, matching_core_order_node*, const void* arg, void* u) {
    static_cast<std::vector<uint64_t>*>(u)->push_back(
        md_id_load_u64(&static_cast<const md_trade_report*>(arg)->order_id));
  };
  ASSERT_NE(c_matching_core_add_watcher(core, look, &later_watcher, nullptr), nullptr);
  c_matching_core_fill(core, core->working, 1.0, 9.0);
  EXPECT_EQ(later_watcher, (std::vector<uint64_t>{1, 2}));
  // The nested fill of order 1 completes inside order 2's notification.
  std::vector<std::string> order;
  for (const auto& p : publications) order.push_back(p.what + std::to_string(p.order));
  EXPECT_EQ(order, (std::vector<std::string>{"report1", "order0", "report2", "order0"}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].order, 2u);
  EXPECT_EQ(md_id_load_u64(&events[0].report.order_id), 2u);
  EXPECT_EQ(events[0].report.price, 9.0);
  EXPECT_TRUE(md_id_equal(&publications[2].trade_id, &events[0].report.trade_id))
      << "order 2's report is published as it was at its fill";
  core->binding = nullptr;
}

// A watcher that gives a fill's report the generator's next trade id (after a nested fill, when
// `nested` is set): the later watchers and the publishing see the new id, and so does the core's
// `report` unless a nested fill has rewritten it since.
struct redraw_watcher {
  matching_core_order_node* nested = nullptr;
  std::vector<long_md_id> later;  // the ids the watcher after it saw

  static void redraw(matching_core* c, int32_t type, matching_core_order_node* node, const void* arg, void* u) {
    auto* self = static_cast<redraw_watcher*>(u);
    if (type != MATCHING_CORE_EVENT_FILL || node_id(node) != 2) return;
    if (matching_core_order_node* n = std::exchange(self->nested, nullptr)) c_matching_core_fill(c, n, 1.0, 9.5);
    c_matching_core_redraw_trade_id(c, static_cast<md_trade_report*>(const_cast<void*>(arg)));
  }
  static void look(matching_core*, int32_t type, matching_core_order_node*, const void* arg, void* u) {
    if (type == MATCHING_CORE_EVENT_FILL)
      static_cast<redraw_watcher*>(u)->later.push_back(static_cast<const md_trade_report*>(arg)->trade_id);
  }
};

class RedrawnTradeId : public Reentry, public ::testing::WithParamInterface<bool> {};

TEST_P(RedrawnTradeId, ReachesLaterWatchersAndPublishingAndTheCoresReportWhileItHoldsTheFill) {
  const bool nested = GetParam();
  launch_orders(2, 5.0);
  int bound = 0;
  core->binding = reinterpret_cast<matching_core_binding*>(&bound);
  redraw_watcher w;
  if (nested) w.nested = core->working->next;  // order 1
  ASSERT_NE(c_matching_core_add_watcher(core, redraw_watcher::redraw, &w, nullptr), nullptr);
  ASSERT_NE(c_matching_core_add_watcher(core, redraw_watcher::look, &w, nullptr), nullptr);
  c_matching_core_fill(core, core->working, 1.0, 9.0);  // order 2

  // The same generator, drawn as the core drew: order 2's id, order 1's (nested), the redrawn one.
  matching_core* twin = c_matching_core_new(1);
  ASSERT_NE(twin, nullptr);
  long_md_id drawn[3];
  for (auto& id : drawn) c_matching_core_trade_id(twin, &id);
  c_matching_core_destroy(twin);
  const long_md_id& redrawn = drawn[nested ? 2 : 1];

  std::vector<const published*> reports;
  for (const auto& p : publications)
    if (p.what == "report") reports.push_back(&p);
  ASSERT_EQ(reports.size(), nested ? 2u : 1u);
  ASSERT_EQ(w.later.size(), reports.size());
  const published& outer = *reports.back();
  EXPECT_EQ(outer.order, 2u);
  EXPECT_TRUE(md_id_equal(&outer.trade_id, &redrawn)) << "published under the redrawn id";
  EXPECT_TRUE(md_id_equal(&w.later.back(), &redrawn)) << "the later watcher saw it";
  EXPECT_TRUE(md_id_equal(&events[0].report.trade_id, &drawn[0])) << "the earlier watcher saw the first id";
  if (nested) {
    EXPECT_TRUE(md_id_equal(&reports[0]->trade_id, &drawn[1]));
    EXPECT_EQ(md_id_load_u64(&core->report.order_id), 1u) << "the nested fill's report stays";
    EXPECT_TRUE(md_id_equal(&core->report.trade_id, &drawn[1]));
  } else {
    EXPECT_EQ(md_id_load_u64(&core->report.order_id), 2u);
    EXPECT_TRUE(md_id_equal(&core->report.trade_id, &redrawn));
  }
  core->binding = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Reentry, RedrawnTradeId, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterANestedFill" : "Alone"; });

TEST_F(Reentry, BoundCorePublishesLaunchCancelAndFills) {
  int bound = 0;
  core->binding = reinterpret_cast<matching_core_binding*>(&bound);
  launch_orders(2);
  ASSERT_EQ(publications.size(), 2u);
  ASSERT_EQ(c_matching_core_cancel(core, &rec(1)->order_id), 0);
  feed_tx();
  std::vector<std::string> seq;
  for (const auto& p : publications) seq.push_back(p.what);
  EXPECT_EQ(seq, (std::vector<std::string>{"order", "order", "order", "report", "order"}));
  EXPECT_TRUE(md_id_equal(&publications[3].trade_id, &core->report.trade_id));
  // Teardown unbinds a bound core.
  c_matching_core_destroy(core);
  core = nullptr;
  EXPECT_EQ(g_unregistered, 1);
}

TEST_F(Reentry, LastReferenceDroppedAfterTheWalkMayReenter) {
  launch_orders(2);
  auto late = new_order(70, SIDE_BUY, 10.0, 1.0);
  object late_object;
  // The owner let go of order 2: the node's reference is the last one, and its release launches.
  objects[1]->refs = 1;
  objects[1]->on_last = [&] {
    EXPECT_EQ(core->n_working, 0u) << "released only after the walk";
    ASSERT_EQ(c_matching_core_launch(core, late.get(), ref(late_object)), 0);
  };
  feed_tx();
  EXPECT_EQ(late->order_state, STATE_PLACED);
  EXPECT_EQ(core->n_working, 1u);
  c_matching_core_clear(core);
  EXPECT_EQ(late_object.refs, 1);
  objects[1]->refs = 1;  // the released object: reset for the teardown check
}

// The instant fill of a launch is for the order as launched: what the launch's watchers, its
// publishing or the host's own question did to it first decides whether it happens.
TEST_F(Reentry, InstantFillOnlyForAnOrderTheLaunchLeftWorking) {
  struct Case {
    const char* what;
    std::function<void(matching_core*, md_trade_instruction*)> in_watcher;
    std::function<int(matching_core*, matching_core_order_node*)> kept;
    int32_t state;  // the record's state afterwards
    uint64_t working;
  };
  auto cancel = [](matching_core* c, md_trade_instruction* r) {
    long_md_id id = r->order_id;
    c_matching_core_cancel(c, &id);
  };
  const Case cases[] = {
      {"nothing done: fills", nullptr, nullptr, STATE_FILLED, 0},
      {"state set to canceled", [](matching_core*, md_trade_instruction* r) { r->order_state = STATE_CANCELED; },
       nullptr, STATE_CANCELED, 1},
      {"state set to pending", [](matching_core*, md_trade_instruction* r) { r->order_state = STATE_PENDING; }, nullptr,
       STATE_PENDING, 1},
      {"cancelled through the core", cancel, nullptr, STATE_CANCELED, 0},
      {"no longer kept by the owner", nullptr, [](matching_core*, matching_core_order_node*) { return 0; },
       STATE_PLACED, 1},
      {"the owner's question cancels it", nullptr,
       [&](matching_core* c, matching_core_order_node* n) {
         cancel(c, n->record);
         return 1;
       },
       STATE_CANCELED, 0},
  };
  core->instant_fill = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c_matching_core_clear(core);
    events.clear();
    records.push_back(new_order(records.size() + 1, SIDE_BUY, 10.0, 2.0));
    objects.push_back(std::make_unique<object>());
    md_trade_instruction* r = records.back().get();
    react = [&](int32_t type, matching_core_order_node*) {
      if (type == MATCHING_CORE_EVENT_LAUNCH && c.in_watcher) c.in_watcher(core, r);
    };
    g_kept = c.kept;
    ASSERT_EQ(c_matching_core_launch(core, r, ref(*objects.back())), 0);
    EXPECT_EQ(r->order_state, c.state);
    EXPECT_EQ(fills().size(), c.state == STATE_FILLED ? 1u : 0u);
    EXPECT_EQ(core->n_working, c.working);
    react = nullptr;
  }
  c_matching_core_clear(core);
}

// A fill decides from the state it wrote whether the order leaves the list, before any watcher
// runs: what a watcher then writes into the record does not move the order in or out.
TEST_F(Reentry, FillDecidesOnceWhetherTheOrderLeaves) {
  struct Case {
    const char* what;
    double fill_volume;  // of an order for 2
    int32_t written;     // state the watcher writes into the record, 0: none
    bool in_list;        // the node when the watcher runs, and afterwards
    uint64_t done;
  };
  const Case cases[] = {
      {"partial fill", 1.0, 0, true, 0},
      {"partial fill marked filled by the watcher", 1.0, STATE_FILLED, true, 0},
      {"completing fill", 2.0, 0, false, 1},
      {"completing fill set back to pending by the watcher", 2.0, STATE_PENDING, false, 1},
      {"completing fill set back to placed by the watcher", 2.0, STATE_PLACED, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c_matching_core_clear(core);
    launch_orders(1, 2.0);
    md_trade_instruction* r = records.back().get();
    std::vector<bool> seen_in_list;
    react = [&](int32_t type, matching_core_order_node* node) {
      if (type != MATCHING_CORE_EVENT_FILL) return;
      seen_in_list.push_back(c_matching_core_find_order(core, &node->order_id) == node);
      if (c.written) r->order_state = c.written;
    };
    c_matching_core_fill(core, core->working, c.fill_volume, 9.0);
    react = nullptr;
    EXPECT_EQ(seen_in_list, std::vector<bool>{c.in_list});
    EXPECT_EQ(c_matching_core_find_order(core, &r->order_id) != nullptr, c.in_list);
    EXPECT_EQ(core->n_working, c.in_list ? 1u : 0u);
    EXPECT_EQ(core->n_done, c.done);
  }
  c_matching_core_clear(core);
}

// An order is found by its object whatever its record's id says now: the core keeps the id it was
// launched with.
TEST_F(Reentry, FindObjectWhateverTheRecordsIdSays) {
  launch_orders(3);
  object stranger;
  EXPECT_EQ(node_id(c_matching_core_find_object(core, ref(*objects[1]))), 2u);
  md_id_store_u64(&rec(2)->order_id, 9);
  EXPECT_EQ(node_id(c_matching_core_find_object(core, ref(*objects[1]))), 2u) << "renamed to a free id";
  md_id_store_u64(&rec(1)->order_id, 3);
  EXPECT_EQ(node_id(c_matching_core_find_object(core, ref(*objects[0]))), 1u) << "renamed to a taken id";
  EXPECT_EQ(c_matching_core_find_object(core, ref(stranger)), nullptr);
  EXPECT_EQ(c_matching_core_find_object(core, nullptr), nullptr);
  EXPECT_EQ(c_matching_core_find_object(nullptr, ref(*objects[1])), nullptr);
  const long_md_id two = u64_id(2);
  ASSERT_EQ(c_matching_core_cancel(core, &two), 0);
  EXPECT_EQ(c_matching_core_find_object(core, ref(*objects[1])), nullptr) << "cancelled: no longer working";
}

// One node per order object, whoever launches: the object a node holds is refused under any other
// id or with any other record (-2, nothing changed), until its node has left the list. Launches
// without an object are not indexed by object.
TEST_F(Reentry, LaunchRefusesAnObjectItHoldsUnderAnyId) {
  launch_orders(2, 10.0);
  md_trade_instruction* renamed = rec(2);
  md_id_store_u64(&renamed->order_id, 9);
  auto other_record = new_order(7, SIDE_BUY, 10.0, 10.0);
  renamed->order_state = STATE_PARTFILLED;
  EXPECT_EQ(c_matching_core_launch(core, renamed, ref(*objects[1])), MATCHING_CORE_ERR_DUPLICATE);
  EXPECT_EQ(c_matching_core_launch(core, other_record.get(), ref(*objects[1])), MATCHING_CORE_ERR_DUPLICATE);
  EXPECT_EQ(renamed->order_state, STATE_PARTFILLED) << "a refused launch leaves the record as it was";
  EXPECT_EQ(other_record->order_state, STATE_PENDING);
  EXPECT_EQ(core->n_working, 2u);
  EXPECT_EQ(objects[1]->refs, 2) << "no second reference taken";
  EXPECT_TRUE(events.empty());
  feed_tx(4.0);  // one trade, taken once by each order
  EXPECT_EQ(filled(), (std::vector<uint64_t>{9, 1})) << "reports carry the record's id as it is now";
  EXPECT_EQ(renamed->filled_volume, 4.0);

  // Without an object: any number of nodes may hold no object.
  auto bare1 = new_order(20, SIDE_BUY, 10.0, 1.0), bare2 = new_order(21, SIDE_BUY, 10.0, 1.0);
  EXPECT_EQ(c_matching_core_launch(core, bare1.get(), nullptr), 0);
  EXPECT_EQ(c_matching_core_launch(core, bare2.get(), nullptr), 0);
  EXPECT_EQ(core->object_index.size, 2u);

  const long_md_id two = u64_id(2);  // the id it was launched with
  ASSERT_EQ(c_matching_core_cancel(core, &two), 0);
  EXPECT_EQ(c_matching_core_launch(core, renamed, ref(*objects[1])), 0) << "left the list: launched again";
  EXPECT_EQ(node_id(c_matching_core_find_object(core, ref(*objects[1]))), 9u);
  c_matching_core_eod(core);
  EXPECT_EQ(core->object_index.size, 0u);
}

}  // namespace
