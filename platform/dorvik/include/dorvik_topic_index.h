// The engine's look-up of topics with placeholders: given an event's topic, the registered topics
// that can match it, in registration order, without looking at the ones that cannot. Plain native
// code (values are opaque pointers).
//
// Each registered topic is filed under one of its literal parts (the position and text that the
// fewest registered topics of the same part count share), or as unfiled when it has none. An event
// whose parts are all literal can only match topics of its own part count whose filed part equals
// its part at that position, or unfiled ones: those are the candidates. Any other event gets every
// topic of its part count. A candidate still has to be matched as a whole (c_topic_matches): the
// index only rules topics out.
//
// The index borrows the topic records: it must be rebuilt (clear, add..., seal) before it is used
// again once any of them may have gone.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dorvik_api.h"

namespace dorvik {

class TopicIndex {
 public:
  // Forgets every topic.
  void clear() noexcept;
  // Files a topic and its value after the ones added since clear(); false when memory ran out
  // (the index is then unusable until cleared and rebuilt).
  bool add(const evt_topic* topic, void* value) noexcept;
  // Chooses each topic's filed part once all are added; false when memory ran out.
  bool seal() noexcept;

  // Calls visit(value, matched) for every candidate of `event`, in registration order. `matched`
  // is true when the index has already matched the topic as a whole (a topic of literal and
  // {name} parts only against an event of literal parts, which is plain byte comparison); a
  // candidate it leaves unmatched may still not match. Runs no code but visit's; visit must not
  // change the index.
  template <class Visit>
  void candidates(const evt_topic* event, Visit&& visit) const;

  uint64_t size() const noexcept { return entries_.size(); }

 private:
  struct Key {
    uint64_t parts;     // part count of the topic
    uint64_t position;  // of the filed part
    std::string_view text;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    const evt_topic* topic;
    void* value;
    uint64_t parts;
    bool plain;  // every part literal or {name}: matched against a literal event here
  };
  // The topics of one part count.
  struct Shape {
    std::vector<uint32_t> all;       // every one, in order
    std::vector<uint32_t> unfiled;   // those without a literal part, in order
    std::vector<uint64_t> filed_at;  // positions some topic is filed under, ascending
  };
  static constexpr uint64_t kMaxLiteralParts = 16;  // longer events get every topic of their length

  // The literal parts of an event, or false when one is not literal (or there are too many).
  static bool literal_parts(const evt_topic* event, const evt_topic_part** parts, uint64_t* count);
  // A plain entry against a literal event of its part count: 1 matched, 0 not.
  static bool plain_matches(const Entry& e, const evt_topic_part* const* parts);
  // Visits a candidate of a literal event: a plain one only when it matches.
  template <class Visit>
  void visit_literal(uint32_t i, const evt_topic_part* const* parts, Visit& visit) const {
    const Entry& e = entries_[i];
    if (!e.plain)
      visit(e.value, false);
    else if (plain_matches(e, parts))
      visit(e.value, true);
  }
  const Shape* shape_of(uint64_t parts) const;

  std::vector<Entry> entries_;
  std::unordered_map<uint64_t, Shape> shapes_;
  std::unordered_map<Key, std::vector<uint32_t>, KeyHash> filed_;
};

template <class Visit>
void TopicIndex::candidates(const evt_topic* event, Visit&& visit) const {
  if (!event || entries_.empty()) return;
  const evt_topic_part* parts[kMaxLiteralParts];  // left unset past n: this runs for every event
  uint64_t n = 0;
  const bool literal = literal_parts(event, parts, &n);
  const Shape* shape = shape_of(n);
  if (!shape) return;
  if (!literal) {
    for (uint32_t i : shape->all) visit(entries_[i].value, false);
    return;
  }
  // The lists to merge: the unfiled topics and one per filed position; each is in order.
  const std::vector<uint32_t>* lists[kMaxLiteralParts + 1];
  size_t at[kMaxLiteralParts + 1];
  size_t n_lists = 0;
  if (!shape->unfiled.empty()) lists[n_lists++] = &shape->unfiled;
  for (uint64_t position : shape->filed_at) {
    auto found = filed_.find(Key{n, position, std::string_view(parts[position]->text, parts[position]->length)});
    if (found != filed_.end()) lists[n_lists++] = &found->second;
  }
  for (size_t l = 0; l < n_lists; ++l) at[l] = 0;
  if (n_lists == 1) {  // the usual case: no merge
    for (uint32_t i : *lists[0]) visit_literal(i, parts, visit);
    return;
  }
  for (;;) {
    size_t best = n_lists;
    for (size_t l = 0; l < n_lists; ++l)
      if (at[l] < lists[l]->size() && (best == n_lists || (*lists[l])[at[l]] < (*lists[best])[at[best]])) best = l;
    if (best == n_lists) return;
    visit_literal((*lists[best])[at[best]++], parts, visit);
  }
}

}  // namespace dorvik
