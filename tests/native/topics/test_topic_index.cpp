// The engine's index of topics with placeholders against the plain walk: for random registered
// topics and random events, the index's candidates that match as a whole are exactly the topics
// that c_topic_match matches, in registration order; and the non-allocating verdict agrees with
// c_topic_match's list on every pair.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dorvik_topic_index.h"
#include "topic_records.h"

namespace {

class TopicIndexTest : public TopicRecords {
 protected:
  // The registered topics (by their index) that `event` reaches through the index.
  static std::vector<size_t> through_index(const dorvik::TopicIndex& index, const std::vector<evt_topic*>& hooks,
                                           const evt_topic* event, size_t* candidates = nullptr) {
    std::vector<size_t> out;
    size_t seen = 0;
    index.candidates(event, [&](void* value, bool matched) {
      ++seen;
      size_t i = reinterpret_cast<size_t>(value);
      const bool matches = c_topic_matches(hooks[i], event) == 1;
      EXPECT_TRUE(matches || !matched) << hooks[i]->text << " vs " << event->text;  // the index's own verdict
      if (matches) out.push_back(i);
    });
    if (candidates) *candidates = seen;
    return out;
  }
  static std::vector<size_t> by_walk(const std::vector<evt_topic*>& hooks, evt_topic* event) {
    std::vector<size_t> out;
    for (size_t i = 0; i < hooks.size(); ++i) {
      evt_topic_match* m = c_topic_match(hooks[i], event);
      if (c_topic_match_all(m)) out.push_back(i);
      c_topic_match_free(m);
    }
    return out;
  }
  void build(dorvik::TopicIndex& index, const std::vector<evt_topic*>& hooks) {
    index.clear();
    for (size_t i = 0; i < hooks.size(); ++i) ASSERT_TRUE(index.add(hooks[i], reinterpret_cast<void*>(i)));
    ASSERT_TRUE(index.seal());
  }
};

std::string random_topic(std::mt19937& rng, bool literal_only) {
  static const char* const literals[] = {"a", "b", "A", "AA", "AAA", "ab"};
  static const char* const placeholders[] = {"{x}", "{y}", "(a|b)", "(AA|b|ab)", "()", "/^A+$/", "/b/", "/[/"};
  std::uniform_int_distribution<int> parts(1, 4), literal(0, 5), placeholder(0, 7), coin(0, 2);
  std::string text;
  for (int i = 0, n = parts(rng); i < n; ++i) {
    if (i) text += '.';
    text += literal_only || coin(rng) ? literals[literal(rng)] : placeholders[placeholder(rng)];
  }
  return text;
}

TEST_F(TopicIndexTest, CandidatesThatMatchAreWhatTheWalkMatchesInOrder) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    std::vector<evt_topic*> hooks;
    for (int i = 0; i < 40; ++i) hooks.push_back(topic(random_topic(rng, false)));
    dorvik::TopicIndex index;
    build(index, hooks);
    std::uniform_int_distribution<int> kind(0, 5);
    for (int e = 0; e < 400; ++e) {
      // Mostly literal events, as pushed; some with placeholders, and some equal to a hook's text.
      const int k = kind(rng);
      evt_topic* event = k == 0   ? topic(random_topic(rng, false))
                         : k == 1 ? topic(std::string(hooks[e % hooks.size()]->text))
                                  : topic(random_topic(rng, true));
      for (evt_topic* hook : hooks) {
        evt_topic_match* m = c_topic_match(hook, event);
        ASSERT_EQ(c_topic_matches(hook, event), c_topic_match_all(m)) << hook->text << " vs " << event->text;
        c_topic_match_free(m);
      }
      ASSERT_EQ(through_index(index, hooks, event), by_walk(hooks, event)) << "seed " << seed << ": " << event->text;
    }
  }
}

TEST_F(TopicIndexTest, TopicsThatCannotMatchAreNotCandidates) {
  // One exchange's market-data topic per ticker, a catch-all and a one-of: an event reaches only
  // its own ticker's topic and the two that can match anything of its shape.
  std::vector<evt_topic*> hooks;
  for (int i = 0; i < 100; ++i) hooks.push_back(topic("realtime." + std::to_string(600000 + i) + ".SH.{dtype}"));
  hooks.push_back(topic("realtime.{ticker}.{market}.{dtype}"));
  hooks.push_back(topic("(realtime|history).600007.SH.{dtype}"));
  hooks.push_back(topic("realtime.{ticker}"));
  dorvik::TopicIndex index;
  build(index, hooks);
  size_t candidates = 0;
  EXPECT_EQ(through_index(index, hooks, topic("realtime.600007.SH.TransactionData"), &candidates),
            (std::vector<size_t>{7, 100, 101}));
  EXPECT_EQ(candidates, 3u);
  // Its ticker's topic is filed under the same part but, made of literal and {name} parts only, it
  // is matched by the index itself and left out.
  EXPECT_EQ(through_index(index, hooks, topic("history.600008.SH.BarData"), &candidates), (std::vector<size_t>{}));
  EXPECT_EQ(candidates, 0u);
  // An event with a placeholder may match a topic under any of its parts: every topic of its shape.
  EXPECT_EQ(through_index(index, hooks, topic("realtime.600003.SH.{x}"), &candidates), (std::vector<size_t>{}));
  EXPECT_EQ(candidates, 102u);
  EXPECT_EQ(through_index(index, hooks, topic("realtime.{ticker}"), &candidates), (std::vector<size_t>{102}));
  // Emptied, it has nothing to offer.
  index.clear();
  EXPECT_EQ(through_index(index, hooks, topic("realtime.600007.SH.TransactionData"), &candidates),
            (std::vector<size_t>{}));
  EXPECT_EQ(candidates, 0u);
}

}  // namespace
