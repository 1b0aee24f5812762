// The engine's memo of routes: a route is found again only for the record, the text and the
// generation it was made for; it keeps its own copy of the candidates; and a stream of records
// never seen twice costs bounded memory while the latest routes stay found.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dorvik_route_memo.h"

namespace {

using dorvik::RouteMemo;

// Records with only the fields the memo reads (its text), each at an address of its own.
class RouteMemoTest : public ::testing::Test {
 protected:
  evt_topic* record(const std::string& text) {
    texts_.push_back(std::make_unique<std::string>(text));
    auto t = std::make_unique<evt_topic>();
    t->text = texts_.back()->c_str();
    t->length = texts_.back()->size();
    records_.push_back(std::move(t));
    return records_.back().get();
  }
  static void* hook(uintptr_t n) { return reinterpret_cast<void*>(n); }
  static std::vector<RouteMemo::Candidate> candidates(const RouteMemo::Route& r) {
    return {r.candidates, r.candidates + r.count};
  }

  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<evt_topic>> records_;
};

TEST_F(RouteMemoTest, ARouteIsFoundForItsRecordTextAndGenerationOnly) {
  RouteMemo memo;
  RouteMemo::Route route{};
  evt_topic* a = record("realtime.600000.SH.TransactionData");
  evt_topic* twin = record("realtime.600000.SH.TransactionData");  // same text, another record
  EXPECT_FALSE(memo.find(a, 1, &route));
  std::vector<RouteMemo::Candidate> given{{hook(7), true}, {hook(8), false}};
  ASSERT_TRUE(memo.add(a, 1, hook(3), given.data(), given.size(), &route));
  given[0].hook = hook(99);  // the memo has its own copy
  route = {};
  ASSERT_TRUE(memo.find(a, 1, &route));
  EXPECT_EQ(route.exact, hook(3));
  EXPECT_EQ(candidates(route), (std::vector<RouteMemo::Candidate>{{hook(7), true}, {hook(8), false}}));
  EXPECT_FALSE(memo.find(twin, 1, &route));  // a record is known by its address

  // The record's address now holds another text (freed and made again): the route is not its.
  texts_.push_back(std::make_unique<std::string>("realtime.600036.SH.TransactionData"));
  a->text = texts_.back()->c_str();
  a->length = texts_.back()->size();
  EXPECT_FALSE(memo.find(a, 1, &route));
  ASSERT_TRUE(memo.add(a, 1, nullptr, nullptr, 0, &route));  // and its own replaces the old one
  ASSERT_TRUE(memo.find(a, 1, &route));
  EXPECT_EQ(route.exact, nullptr);
  EXPECT_EQ(route.count, 0u);
  // A text of the same length that differs in its bytes.
  texts_.push_back(std::make_unique<std::string>("realtime.600037.SH.TransactionData"));
  a->text = texts_.back()->c_str();
  EXPECT_FALSE(memo.find(a, 1, &route));

  // Anything registered changed: every route of the old generation is gone.
  ASSERT_TRUE(memo.add(twin, 1, hook(4), nullptr, 0, &route));
  EXPECT_FALSE(memo.find(twin, 2, &route));
  EXPECT_EQ(memo.size(), 0u);
  EXPECT_FALSE(memo.find(twin, 1, &route));
}

TEST_F(RouteMemoTest, ManyRecordsKeepTheirRoutesUntilTheMemoIsFullThenItStartsAgain) {
  RouteMemo memo;
  RouteMemo::Route route{};
  std::vector<evt_topic*> seen;
  for (uintptr_t i = 0; i < RouteMemo::kMaxRoutes; ++i) {
    seen.push_back(record("t." + std::to_string(i)));
    const RouteMemo::Candidate c{hook(i + 1), i % 2 == 0};
    ASSERT_TRUE(memo.add(seen.back(), 5, hook(i), &c, 1, &route));
  }
  for (uintptr_t i = 0; i < seen.size(); ++i) {
    ASSERT_TRUE(memo.find(seen[i], 5, &route)) << i;
    EXPECT_EQ(route.exact, hook(i));
    EXPECT_EQ(candidates(route), (std::vector<RouteMemo::Candidate>{{hook(i + 1), i % 2 == 0}}));
  }
  // One more: the memo forgets the others and keeps the new one.
  evt_topic* last = record("t.last");
  ASSERT_TRUE(memo.add(last, 5, hook(1), nullptr, 0, &route));
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_TRUE(memo.find(last, 5, &route));
  EXPECT_FALSE(memo.find(seen.front(), 5, &route));
  EXPECT_FALSE(memo.find(seen.back(), 5, &route));
}

}  // namespace
