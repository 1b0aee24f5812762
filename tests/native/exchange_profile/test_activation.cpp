// The switch of the active profile and its listeners, including listeners that re-enter the
// switch or change the list while it is being walked.
#include <array>
#include <deque>
#include <functional>

#include "fixtures.h"

namespace {

// Shared log that probe_cb and the logging hooks append to. Tests clear it right before the step
// they check, so it holds only the lines of that switch.
std::vector<std::string> g_log;

// A null profile logs as "none", which is how a first switch from no profile shows up as
// "none->A".
std::string id_of(const exchange_profile_t* p) { return p ? p->profile_id : "none"; }

// A listener whose behaviour a test sets; user_data points to it.
struct probe {
  probe(const char* n) : name(n) {}
  std::string name;
  // Optional. It runs after the log line, so a listener can request another switch or change the
  // listener list from inside a walk.
  std::function<void(exchange_profile_t*, exchange_profile_t*)> action;
  // Holds the node returned by c_ex_profile_listener_add, or null while the probe is not
  // registered. TearDown and the walk cases use it to decide which probes still need removing.
  profile_listener_t* node = nullptr;
  // Both of these fields are overwritten on every call, so after a switch they hold what the last
  // call saw.
  bool cache_seen = false;
  exchange_profile_t* active_seen = nullptr;
};

// The log line starts with the fixed text "listener ", which is 9 characters long. Its 10th
// character (index 9) is therefore the first character of the probe's name, and the walk test
// reads it with substr(9, 1).
void probe_cb(exchange_profile_t* old_profile, exchange_profile_t* new_profile, void* user_data) {
  auto* p = static_cast<probe*>(user_data);
  p->cache_seen = EX_TRADE_CALENDAR_CACHE != nullptr;
  p->active_seen = EX_PROFILE;
  g_log.push_back("listener " + p->name + ": " + id_of(old_profile) + "->" + id_of(new_profile));
  if (p->action) p->action(old_profile, new_profile);
}

// The " (cache set)" suffix records whether the cache pointer was still non-null when the old
// profile's deactivate hook ran.
void log_deactivate(exchange_profile_t* p) {
  g_log.push_back("deactivate " + id_of(p) + (EX_TRADE_CALENDAR_CACHE ? " (cache set)" : ""));
}
// No expected log contains " (already active)". The tests therefore require that on_activate runs
// while EX_PROFILE still points to the previous profile.
void log_activate(exchange_profile_t* p) {
  g_log.push_back("activate " + id_of(p) + (EX_PROFILE == p ? " (already active)" : ""));
}

// Four fixture-owned probes, copied by value into the listeners' actions.
struct probe_set {
  // Copying this struct copies only the four pointers, so every captured copy reaches the same
  // fixture-owned probes. operator[] is const but returns a mutable reference, so an action
  // captured by value can still set action and node.
  probe* q[4];
  probe& operator[](int i) const { return *q[i]; }
};

class Activation : public ep_test::ProfileTest {
 public:
  // Checking for an empty list up front makes a listener leaked by an earlier test fail here.
  void SetUp() override {
    ProfileTest::SetUp();
    g_log.clear();
    ASSERT_EQ(EX_PROFILE_ACTIVATION_LISTENERS, nullptr);
  }
  // Only probes whose node is set get removed. A node added directly with
  // c_ex_profile_listener_add, such as the silent one, must be removed by its own test, or the
  // final expectation fails.
  void TearDown() override {
    for (probe& p : probes_) {
      if (p.node) unlisten(p);
    }
    probes_.clear();
    EXPECT_EQ(EX_PROFILE_ACTIVATION_LISTENERS, nullptr);
    ProfileTest::TearDown();
  }
  // A probe owned by the fixture, so it outlives every walk of the test.
  probe& named(const char* name) { return probes_.emplace_back(name); }
  // The node id is expected to equal the node's address. That is why an unrelated address such as
  // &p1 works as an unknown id in the removal test.
  void listen(probe& p) {
    p.node = c_ex_profile_listener_add(&probe_cb, &p);
    ASSERT_NE(p.node, nullptr);
    EXPECT_EQ(p.node->id, reinterpret_cast<uintptr_t>(p.node));
  }
  // Removes a probe's listener and forgets its node (a removed node may be freed at once).
  int unlisten(probe& p) {
    // This dereferences p.node, so the probe must still be registered. Callers check node first.
    const int rc = c_ex_profile_listener_remove(p.node->id);
    // Clearing the node stops TearDown from removing the same listener a second time.
    p.node = nullptr;
    return rc;
  }
  // A profile that logs its activation hooks: a copy of a run-time record with its own hooks.
  exchange_profile_t* logging_profile(const char* id) {
    ep_test::profile_options o;
    o.id = id;
    exchange_profile_t* base = make(o);
    // The hooks are set only on this copy, which lives in records_. The record that make returns
    // keeps its own hooks.
    records_.push_back(*base);
    exchange_profile_t* p = &records_.back();
    p->on_activate = &log_activate;
    p->on_deactivate = &log_deactivate;
    return p;
  }

  // Deques keep references to existing elements valid when new ones are added at the end. Probes
  // are passed as user_data by address and records are handed out as pointers, so both containers
  // need this.
  std::deque<probe> probes_;
  std::deque<exchange_profile_t> records_;
};

// Expected order of a real switch: the old profile's deactivate hook runs while the cache is still
// set, then each listener runs in registration order, then the new profile's activate hook runs.
TEST_F(Activation, RealSwitchRunsEveryStepInOrder) {
  exchange_profile_t* a = logging_profile("A");
  exchange_profile_t* b = logging_profile("B");
  probe& first = named("1");
  probe& second = named("2");
  listen(first);
  listen(second);
  c_ex_profile_activate(a);
  EXPECT_EQ(EX_PROFILE, a);
  // A freshly allocated cache is put in place by hand so that the next switch has one to free.
  EX_TRADE_CALENDAR_CACHE = c_ex_profile_calendar_alloc(1);
  g_log.clear();

  c_ex_profile_activate(b);
  EXPECT_EQ(EX_PROFILE, b);
  EXPECT_EQ(EX_TRADE_CALENDAR_CACHE, nullptr) << "the switch frees the cache";
  const std::vector<std::string> want = {"deactivate A (cache set)", "listener 1: A->B", "listener 2: A->B",
                                         "activate B"};
  EXPECT_EQ(g_log, want);
  // The cache is gone when the first listener runs. Together with "(cache set)" in the deactivate
  // line, this places the free between the deactivate hook and the listeners.
  EXPECT_FALSE(first.cache_seen);
  EXPECT_EQ(first.active_seen, a) << "the old profile stays active during the walk";
  EXPECT_EQ(second.active_seen, a);
}

// Activating the active profile runs no hook and no listener and keeps the cache. A null request
// is ignored the same way.
TEST_F(Activation, ActivatingTheActiveProfileDoesNothing) {
  exchange_profile_t* a = logging_profile("A");
  probe& first = named("1");
  listen(first);
  c_ex_profile_activate(a);
  session_date_range_t* cache = c_ex_profile_calendar_alloc(2);
  EX_TRADE_CALENDAR_CACHE = cache;
  g_log.clear();
  c_ex_profile_activate(a);
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(EX_TRADE_CALENDAR_CACHE, cache) << "the cache is kept";
  c_ex_profile_activate(nullptr);
  EXPECT_EQ(EX_PROFILE, a);
  EXPECT_TRUE(g_log.empty());
}

// With no old profile there is no deactivate line, and the listener sees a null old profile,
// logged as "none".
TEST_F(Activation, FirstActivationFromNoProfile) {
  exchange_profile_t* a = logging_profile("A");
  probe& first = named("1");
  listen(first);
  {
    ep_test::NoActiveProfile none;
    c_ex_profile_activate(a);
    EXPECT_EQ(EX_PROFILE, a);
    EX_PROFILE = nullptr;  // the guard restores the default profile
  }
  const std::vector<std::string> want = {"listener 1: none->A", "activate A"};
  EXPECT_EQ(g_log, want);
}

// Profiles from make() log as "TEST" and the default profile as "DEFAULT". Each switch calls
// listeners 1, 2, 3 in the order they were added.
TEST_F(Activation, ListenersInRegistrationOrderAndRemoval) {
  exchange_profile_t* a = make();
  probe& p1 = named("1");
  probe& p2 = named("2");
  probe& p3 = named("3");
  listen(p1);
  listen(p2);
  listen(p3);
  c_ex_profile_activate(a);
  c_ex_profile_activate(&EX_PROFILE_DEFAULT);
  std::vector<std::string> want = {"listener 1: DEFAULT->TEST", "listener 2: DEFAULT->TEST",
                                   "listener 3: DEFAULT->TEST", "listener 1: TEST->DEFAULT",
                                   "listener 2: TEST->DEFAULT", "listener 3: TEST->DEFAULT"};
  EXPECT_EQ(g_log, want);

  EXPECT_EQ(unlisten(p1), 0);
  // Removing the head node makes the next node the head of EX_PROFILE_ACTIVATION_LISTENERS.
  EXPECT_EQ(EX_PROFILE_ACTIVATION_LISTENERS, p2.node);
  // &p1 is the address of a probe, not of a node, so no listener has that id and removal returns
  // -1.
  EXPECT_EQ(c_ex_profile_listener_remove(reinterpret_cast<uintptr_t>(&p1)), -1) << "unknown id";
  EXPECT_EQ(c_ex_profile_listener_remove(UINTPTR_MAX), -1);
  g_log.clear();
  c_ex_profile_activate(a);
  want = {"listener 2: DEFAULT->TEST", "listener 3: DEFAULT->TEST"};
  EXPECT_EQ(g_log, want);
  EXPECT_EQ(unlisten(p3), 0);
  // Once p3 is removed, p2 is the only node left, so its next pointer must be null.
  EXPECT_EQ(p2.node->next, nullptr) << "the tail was unlinked";
}

// A node with a null callback stays in the list but is skipped during the walk. TearDown does not
// know about it, so the test removes it itself.
TEST_F(Activation, NodeWithoutCallbackIsSkipped) {
  probe& p1 = named("1");
  profile_listener_t* silent = c_ex_profile_listener_add(nullptr, nullptr);
  ASSERT_NE(silent, nullptr);
  listen(p1);
  c_ex_profile_activate(make());
  const std::vector<std::string> want = {"listener 1: DEFAULT->TEST"};
  EXPECT_EQ(g_log, want);
  EXPECT_EQ(c_ex_profile_listener_remove(silent->id), 0);
}

// Changes of the list made by a listener while the list is walked. Each case names what the
// listeners do and which of them must run.
TEST_F(Activation, ListenersChangingTheListDuringAWalk) {
  struct walk_case {
    const char* name;
    // arrange gets a copy of the probe set and the fixture, and installs actions that run during
    // the switch.
    std::function<void(probe_set, Activation&)> arrange;
    std::vector<std::string> called;
    std::vector<std::string> left;  // listeners still registered afterwards, in order
  };
  // Each case's expected results follow from the walk rules. A listener that removes itself does
  // not stop the walk. A removed node that has not been reached yet is never called. A node added
  // during the walk, even after the tail was removed, is still called in that same walk.
  const walk_case cases[] = {
      {"removes itself",
       [](probe_set p, Activation& t) { p[0].action = [p, &t](auto, auto) { t.unlisten(p[0]); }; },
       {"0", "1", "2"},
       {"1", "2"}},
      {"removes the next one",
       [](probe_set p, Activation& t) { p[0].action = [p, &t](auto, auto) { t.unlisten(p[1]); }; },
       {"0", "2"},
       {"0", "2"}},
      {"removes itself and the next one",
       [](probe_set p, Activation& t) {
         p[0].action = [p, &t](auto, auto) {
           t.unlisten(p[0]);
           t.unlisten(p[1]);
         };
       },
       {"0", "2"},
       {"2"}},
      {"removes everyone",
       [](probe_set p, Activation& t) {
         // Probe 1 removes all three probes, including probe 0, which has already run, and probe
         // 2, which is next. So probe 2 never runs and the list ends empty.
         p[1].action = [p, &t](auto, auto) {
           for (int i = 0; i < 3; ++i) t.unlisten(p[i]);
         };
       },
       {"0", "1"},
       {}},
      {"the tail removes itself and adds a listener",
       [](probe_set p, Activation& t) {
         p[2].action = [p, &t](auto, auto) {
           t.unlisten(p[2]);
           t.listen(p[3]);
         };
       },
       {"0", "1", "2", "3"},
       {"0", "1", "3"}},
      {"removes itself, then the new tail goes and another comes",
       [](probe_set p, Activation& t) {
         p[1].action = [p, &t](auto, auto) {
           t.unlisten(p[1]);
           t.unlisten(p[2]);
           t.listen(p[3]);
         };
       },
       {"0", "1", "3"},
       {"0", "3"}},
      {"adds a listener",
       [](probe_set p, Activation& t) { p[0].action = [p, &t](auto, auto) { t.listen(p[3]); }; },
       {"0", "1", "2", "3"},
       {"0", "1", "2", "3"}},
  };
  for (const auto& c : cases) {
    // Every round starts from a fresh profile state and an empty log, with four new probes. Probe
    // 3 is registered only if an action does it.
    reset();
    g_log.clear();
    const probe_set p{{&named("0"), &named("1"), &named("2"), &named("3")}};
    for (int i = 0; i < 3; ++i) listen(p[i]);
    c.arrange(p, *this);
    c_ex_profile_activate(make());
    std::vector<std::string> called;
    // Reads the name character at index 9 of each log line. This matches the expected lists only
    // because every logged line in these rounds is a listener line.
    for (const auto& line : g_log) called.push_back(line.substr(9, 1));
    EXPECT_EQ(called, c.called) << c.name;
    std::vector<std::string> left;
    // Walks the list after the switch. Each node's user_data is a probe here, because every node
    // in this test came from listen.
    for (profile_listener_t* n = EX_PROFILE_ACTIVATION_LISTENERS; n; n = n->next)
      left.push_back(static_cast<probe*>(n->user_data)->name);
    EXPECT_EQ(left, c.left) << c.name;
    // Removes the probes that are still registered and empties probes_, so the next round starts
    // with an empty list.
    for (probe& q : probes_) {
      if (q.node) unlisten(q);
    }
    probes_.clear();
  }
}

// Requests made inside a listener are deferred. A finishes switching first, then only the last
// request (C) is carried out, and B is never activated. DEFAULT was not built by logging_profile,
// so no deactivate line appears for it.
TEST_F(Activation, ReenteredActivationIsPerformedAfterTheRunningSwitch) {
  exchange_profile_t* a = logging_profile("A");
  exchange_profile_t* b = logging_profile("B");
  exchange_profile_t* c = logging_profile("C");
  probe& p1 = named("1");
  probe& p2 = named("2");
  int nested = 0;
  p1.action = [&](exchange_profile_t*, exchange_profile_t* next) {
    // The counter makes sure the requests are issued only on the first listener call. The calls
    // made while switching to C have next equal to c.
    if (next == a && nested++ == 0) {
      c_ex_profile_activate(b);
      c_ex_profile_activate(c);  // the latest request wins
      EXPECT_EQ(EX_PROFILE, &EX_PROFILE_DEFAULT) << "nothing switches inside the running switch";
    }
  };
  listen(p1);
  listen(p2);
  c_ex_profile_activate(a);
  EXPECT_EQ(EX_PROFILE, c);
  const std::vector<std::string> want = {
      "listener 1: DEFAULT->A", "listener 2: DEFAULT->A", "activate A", "deactivate A",
      "listener 1: A->C",       "listener 2: A->C",       "activate C",
  };
  EXPECT_EQ(g_log, want);
}

// If a listener requests the profile that is already the target of the running switch, no second
// switch follows and no extra line is logged.
TEST_F(Activation, ReenteredRequestForTheTargetChangesNothingMore) {
  exchange_profile_t* a = logging_profile("A");
  probe& p1 = named("1");
  p1.action = [&](exchange_profile_t*, exchange_profile_t* next) { c_ex_profile_activate(next); };
  listen(p1);
  c_ex_profile_activate(a);
  EXPECT_EQ(EX_PROFILE, a);
  const std::vector<std::string> want = {"listener 1: DEFAULT->A", "activate A"};
  EXPECT_EQ(g_log, want);
}

// A request made from inside on_activate is carried out after A's switch finishes: deactivate A,
// then listeners A->B, then activate B.
TEST_F(Activation, HooksMayRequestASwitchToo) {
  exchange_profile_t* a = logging_profile("A");
  exchange_profile_t* b = logging_profile("B");
  static exchange_profile_t* s_then = nullptr;
  s_then = b;
  // A lambda with no captures converts to a plain function pointer, so the target profile is
  // passed through the static s_then instead of a capture.
  a->on_activate = [](exchange_profile_t* p) {
    log_activate(p);
    c_ex_profile_activate(s_then);
  };
  probe& p1 = named("1");
  listen(p1);
  c_ex_profile_activate(a);
  EXPECT_EQ(EX_PROFILE, b);
  const std::vector<std::string> want = {"listener 1: DEFAULT->A", "activate A", "deactivate A", "listener 1: A->B",
                                         "activate B"};
  EXPECT_EQ(g_log, want);
}

TEST_F(Activation, ListenerAddedAndRemovedOutsideAWalkIsFreedAtOnce) {
  // Under the sanitizer build a leak or a double free here fails the run.
  for (int i = 0; i < 100; ++i) {
    // Adding and removing a node while no walk is running must free it at once. Run 100 times, any
    // leak or double free is caught by the sanitizer.
    profile_listener_t* n = c_ex_profile_listener_add(nullptr, nullptr);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(c_ex_profile_listener_remove(n->id), 0);
  }
  EXPECT_EQ(EX_PROFILE_ACTIVATION_LISTENERS, nullptr);
}

}  // namespace
