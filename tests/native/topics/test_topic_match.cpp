// Topic matching over parsed topic records: the position table, the identical-topic short cut,
// the kinds, and the null fields that count as no match.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "topic_records.h"

namespace {

// The fields of one match-list node copied out, so they can be checked after the list is freed:
// text is empty when the node has no text, and has_a and has_b tell whether each side had a part
// at that position.
struct Entry {
  int matched;
  std::string text;  // "" for none
  bool has_a, has_b;
};

class TopicMatchTest : public TopicRecords {
 protected:
  // A record that carries only a text and a length: the zeroed allocation leaves it with no parts.
  // The text pointer is stored as given. Listing it in topics_ lets TearDown free it.
  evt_topic* bare(const char* text, uint64_t length) {
    auto* t = static_cast<evt_topic*>(c_ap_calloc(sizeof(evt_topic), tmpl_));
    t->text = text;
    t->length = length;
    topics_.push_back(t);
    return t;
  }
  // Follows next from the head and copies each node, then frees the whole list, so callers never
  // hold list memory. A null list gives an empty vector.
  static std::vector<Entry> entries(evt_topic_match* list) {
    std::vector<Entry> out;
    for (evt_topic_match* m = list; m; m = m->next)
      out.push_back({m->matched, m->text ? std::string(m->text, m->length) : std::string(), m->part_a != nullptr,
                     m->part_b != nullptr});
    c_topic_match_free(list);
    return out;
  }
  // Both sides are parsed through the fixture, so TearDown frees them along with the rest.
  std::vector<Entry> match(const std::string& a, const std::string& b) {
    return entries(c_topic_match(topic(a), topic(b)));
  }
};

// Across these cases, every list ends at its first unmatched entry. Two {name} parts do not match
// each other. A pattern part that matches still yields no text.
TEST_F(TopicMatchTest, PositionTable) {
  struct Case {
    const char* a;
    const char* b;
    std::vector<int> matched;  // per entry
    std::vector<std::string> texts;
  } cases[] = {
      {"realtime.{ticker}.{dtype}", "realtime.AAA.BarData", {1, 1, 1}, {"realtime", "AAA", "BarData"}},
      {"realtime.{ticker}.{dtype}", "realtime.AAA", {1, 1, 0}, {"realtime", "AAA", ""}},
      {"realtime.AAA", "realtime.{ticker}.{dtype}", {1, 1, 0}, {"realtime", "AAA", ""}},
      {"launch_order.{ticker}", "cancel_order.AAA", {0}, {""}},
      {"{a}.x", "{b}.x", {0}, {""}},
      {"realtime.AAA.BarData", "realtime.{ticker}.{dtype}", {1, 1, 1}, {"realtime", "AAA", "BarData"}},
      {"x.(AAA|BBB)", "x.BBB", {1, 1}, {"x", "BBB"}},
      {"x.(AAA|BBB)", "x.CCC", {1, 0}, {"x", ""}},
      {"x.()", "x.AAA", {1, 0}, {"x", ""}},
      {"x./^A+$/", "x.AAA", {1, 1}, {"x", ""}},
      {"x./^A+$/", "x.AB", {1, 0}, {"x", ""}},
      {"x./A.A/", "x.ABA", {1, 1}, {"x", ""}},
      {"x./(/", "x.a(", {1, 0}, {"x", ""}},
      {"a.b", "a.c", {1, 0}, {"a", ""}},
      {"a.bc", "a.b", {1, 0}, {"a", ""}},
  };
  // The size is asserted first so that the per-entry loop cannot index past c.matched or c.texts.
  for (const Case& c : cases) {
    std::vector<Entry> got = match(c.a, c.b);
    ASSERT_EQ(got.size(), c.matched.size()) << c.a << " ~ " << c.b;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].matched, c.matched[i]) << c.a << " ~ " << c.b << " at " << i;
      EXPECT_EQ(got[i].text, c.texts[i]) << c.a << " ~ " << c.b << " at " << i;
    }
  }
}

TEST_F(TopicMatchTest, ShorterTopicLeavesTheOtherSidesPartAndNull) {
  evt_topic* a = topic("realtime.{ticker}.{dtype}");
  evt_topic_match* list = c_topic_match(a, topic("realtime.AAA"));
  ASSERT_NE(list, nullptr);
  // The longer side, a, has three parts and b has two, so the third entry exists only because of
  // a's extra part.
  evt_topic_match* third = list->next->next;
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->matched, 0);
  EXPECT_EQ(third->part_a, a->parts->next->next);
  EXPECT_EQ(third->part_b, nullptr);
  EXPECT_EQ(third->next, nullptr);
  EXPECT_EQ(c_topic_match_all(list), 0);
  c_topic_match_free(list);
}

TEST_F(TopicMatchTest, IdenticalTopicsGiveOneEntryWithTheWholeText) {
  evt_topic* a = topic("realtime.{ticker}.{dtype}");
  // Passing both a itself and a separate parse of the same text shows that the short cut depends
  // on equal text, not on the same record.
  for (evt_topic* b : {a, topic("realtime.{ticker}.{dtype}")}) {
    evt_topic_match* list = c_topic_match(a, b);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(list->matched, 1);
    EXPECT_EQ(std::string(list->text, list->length), "realtime.{ticker}.{dtype}");
    EXPECT_EQ(list->part_a, a->parts);
    EXPECT_EQ(list->part_b, b->parts);
    EXPECT_EQ(c_topic_match_all(list), 1);
    c_topic_match_free(list);
  }
}

// Only the first 2 bytes of each buffer are compared, so "XX" and "YY" must not affect the result.
TEST_F(TopicMatchTest, ShortCutComparesLengthAndBytesNotNulTerminators) {
  // Texts without a terminating NUL right after their length: equal lengths and bytes are identical.
  static const char buf_a[] = "abXX";
  static const char buf_b[] = "abYY";
  std::vector<Entry> got = entries(c_topic_match(bare(buf_a, 2), bare(buf_b, 2)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].matched, 1);
  EXPECT_EQ(got[0].text, "ab");
  // A prefix is not identical: without parts there is nothing to match.
  EXPECT_EQ(c_topic_match(bare("ab", 2), bare("abc", 3)), nullptr);
  // A null text, or texts of length 0, take no short cut. Since bare records have no parts, the
  // result is a null list.
  EXPECT_EQ(c_topic_match(bare(nullptr, 0), bare(nullptr, 0)), nullptr);
  EXPECT_EQ(c_topic_match(bare("", 0), bare("", 0)), nullptr);  // empty texts are not a short cut
  EXPECT_EQ(c_topic_match(nullptr, bare("a", 1)), nullptr);
  EXPECT_EQ(c_topic_match(bare("a", 1), nullptr), nullptr);
  c_topic_match_free(nullptr);
}

// Each part below is set as the only part of a one-part topic and matched against "AAA", so every
// case yields exactly one entry.
TEST_F(TopicMatchTest, NullTextsAndOptionTablesNeverMatch) {
  evt_topic* b = topic("AAA");
  evt_topic_part parts[3]{};
  parts[0].kind = TOPIC_PART_EXACT;  // null text
  parts[1].kind = TOPIC_PART_RANGE;  // null option tables
  parts[1].count = 2;
  // options[0] is null and is skipped, even though its length claims 3. The match comes from "AAA"
  // at index 1.
  static const char* const options[] = {nullptr, "AAA"};
  static const uint64_t lengths[] = {3, 3};
  parts[2].kind = TOPIC_PART_RANGE;  // a null option is skipped, the next one matches
  parts[2].options = options;
  parts[2].option_lengths = lengths;
  parts[2].count = 2;
  std::vector<int> expected = {0, 0, 1};
  for (int i = 0; i < 3; ++i) {
    evt_topic* a = bare("p", 1);
    a->parts = &parts[i];
    std::vector<Entry> got = entries(c_topic_match(a, b));
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].matched, expected[i]) << i;
  }
  evt_topic* pattern = topic("/A/");
  c_topic_match_set_pattern_search(nullptr);  // no search routine: patterns match nothing
  EXPECT_EQ(entries(c_topic_match(pattern, b))[0].matched, 0);
}

TEST_F(TopicMatchTest, AnInterruptedSearchStopsTheMatchAtItsPosition) {
  // A search that meets an interrupt answers -1: nothing after it is searched, the list ends there
  // unmatched, and the whole-topic verdict passes the -1 on.
  static int searches = 0;
  searches = 0;
  // A lambda with no capture converts to a function pointer, which is why the counter is static.
  // The first call returns -1 and every later call returns 1.
  c_topic_match_set_pattern_search([](const char*, const char*, uint64_t) { return ++searches == 1 ? -1 : 1; });
  evt_topic* a = topic("x./a/./b/");
  evt_topic* b = topic("x.a.b");
  // "x" matches as an exact part. The search for /a/ gets -1, so that entry is unmatched and the
  // list ends, and /b/ is never searched.
  std::vector<Entry> got = entries(c_topic_match(a, b));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].matched, 1);
  EXPECT_EQ(got[1].matched, 0);
  EXPECT_EQ(searches, 1);
  searches = 0;
  EXPECT_EQ(c_topic_matches(a, b), -1);
  EXPECT_EQ(searches, 1);
  // Searches 2 and 3 both return 1, so both pattern parts match.
  EXPECT_EQ(c_topic_matches(a, b), 1);  // the next searches find
}

TEST(TopicParse, SyntaxOfTheFourKinds) {
  const char* error = nullptr;
  // The length is 18: a, ".", "{x}", ".", "(p|q)", "." and "//d+./". A null template is passed
  // here, and the record is freed directly.
  evt_topic* t = c_evt_topic_parse("a.{x}.(p|q).//d+./", 18, nullptr, &error);
  ASSERT_NE(t, nullptr) << error;
  EXPECT_EQ(t->part_count, 4u);
  EXPECT_EQ(t->is_exact, 0);
  evt_topic_part* p = t->parts;
  EXPECT_EQ(p->kind, TOPIC_PART_EXACT);
  EXPECT_EQ(std::string(p->text, p->length), "a");
  p = p->next;
  EXPECT_EQ(p->kind, TOPIC_PART_ANY);
  EXPECT_STREQ(p->text, "x");
  p = p->next;
  ASSERT_EQ(p->kind, TOPIC_PART_RANGE);
  ASSERT_EQ(p->count, 2u);
  EXPECT_STREQ(p->options[1], "q");
  EXPECT_EQ(p->option_lengths[0], 1u);
  p = p->next;
  EXPECT_EQ(p->kind, TOPIC_PART_PATTERN);
  EXPECT_STREQ(p->text, "/d+.");  // runs to the '/' that ends the text
  EXPECT_EQ(p->next, nullptr);
  EXPECT_EQ(std::string(t->text, t->length), "a.{x}.(p|q).//d+./");
  c_ap_free(t);

  // As a C string, "a.b\0c" ends after "a.b". Giving it length 5 puts the NUL and the 'c' inside
  // the text, and such a text must be rejected.
  for (const char* bad : {"", "a..b", ".a", "a.", "{}", "{a", "a{b}", "(a", "(a||b)", "/a", "//", "a.b\0c"}) {
    size_t len = std::strcmp(bad, "a.b") == 0 ? 5 : std::strlen(bad);
    EXPECT_EQ(c_evt_topic_parse(bad, len, nullptr, &error), nullptr) << bad;
    EXPECT_NE(error, nullptr) << bad;
  }
}

}  // namespace
