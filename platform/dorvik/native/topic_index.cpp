/*
 * Indexes generic topics so that an event finds few candidates. add records each topic with its
 * value, its part count and whether it is plain, grouped by part count into shapes. seal then
 * files each topic under one literal part, keyed by part count, position and text, or lists it as
 * unfiled when it has none. A shape's sorted filed_at holds the positions used for filing, so an
 * event of that part count need look up only its own literal parts at those positions, plus the
 * unfiled topics.
 */
#include "dorvik_topic_index.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <new>

namespace dorvik {

namespace {

bool is_literal(const evt_topic_part* p) { return p->kind == TOPIC_PART_EXACT && p->text; }

uint64_t part_count(const evt_topic* topic) {
  uint64_t n = 0;
  for (const evt_topic_part* p = topic->parts; p; p = p->next) ++n;
  return n;
}

}  // namespace

size_t TopicIndex::KeyHash::operator()(const Key& k) const noexcept {
  size_t h = std::hash<std::string_view>{}(k.text);
  return h ^ (k.parts * 0x9E3779B97F4A7C15ull + k.position * 0xC2B2AE3D27D4EB4Full);
}

void TopicIndex::clear() noexcept {
  entries_.clear();
  shapes_.clear();
  filed_.clear();
}

bool TopicIndex::add(const evt_topic* topic, void* value) noexcept {
  if (!topic || entries_.size() >= UINT32_MAX) return false;
  try {
    const uint64_t n = part_count(topic);
    bool plain = true;
    for (const evt_topic_part* p = topic->parts; p; p = p->next)
      plain = plain && (is_literal(p) || p->kind == TOPIC_PART_ANY);
    shapes_[n].all.push_back(static_cast<uint32_t>(entries_.size()));
    entries_.push_back(Entry{topic, value, n, plain});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool TopicIndex::seal() noexcept {
  try {
    // How many topics share each literal part: a topic is filed under its rarest one, so that an
    // event finds as few candidates as can be under any of its parts.
    std::unordered_map<Key, uint32_t, KeyHash> sharing;
    for (const Entry& e : entries_) {
      uint64_t position = 0;
      for (const evt_topic_part* p = e.topic->parts; p; p = p->next, ++position)
        if (is_literal(p)) ++sharing[Key{e.parts, position, std::string_view(p->text, p->length)}];
    }
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      bool filed = false;
      Key chosen{};
      uint32_t fewest = 0;
      uint64_t position = 0;
      for (const evt_topic_part* p = e.topic->parts; p; p = p->next, ++position) {
        if (!is_literal(p)) continue;
        const Key key{e.parts, position, std::string_view(p->text, p->length)};
        const uint32_t count = sharing.at(key);
        // Strict less keeps the leftmost part on a tie. For a.b.{x} and a.c.{x}, (3,0,a) counts 2
        // while (3,1,b) and (3,1,c) count 1 each, so the two topics are filed under b and c.
        if (!filed || count < fewest) {
          chosen = key;
          fewest = count;
          filed = true;
        }
      }
      Shape& shape = shapes_[e.parts];
      if (!filed) {
        shape.unfiled.push_back(i);
        continue;
      }
      filed_[chosen].push_back(i);
      auto at = std::lower_bound(shape.filed_at.begin(), shape.filed_at.end(), chosen.position);
      if (at == shape.filed_at.end() || *at != chosen.position) shape.filed_at.insert(at, chosen.position);
    }
  } catch (const std::exception&) {  // no memory (at() cannot miss: every literal part was counted)
    return false;
  }
  return true;
}

bool TopicIndex::literal_parts(const evt_topic* event, const evt_topic_part** parts, uint64_t* count) {
  bool literal = true;
  uint64_t n = 0;
  for (const evt_topic_part* p = event->parts; p; p = p->next, ++n) {
    // Counting goes on past a non-literal part, so count is always the full part count; parts
    // needs room for kMaxLiteralParts entries.
    if (n >= kMaxLiteralParts || !is_literal(p))
      literal = false;
    else
      parts[n] = p;
  }
  *count = n;
  return literal;
}

bool TopicIndex::plain_matches(const Entry& e, const evt_topic_part* const* parts) {
  uint64_t i = 0;
  for (const evt_topic_part* p = e.topic->parts; p; p = p->next, ++i) {
    if (p->kind == TOPIC_PART_ANY) continue;
    // Needs parts to hold literal parts for at least as many positions as the entry has, as
    // literal_parts gives for an event of the same part count.
    const evt_topic_part* literal = parts[i];
    if (p->length != literal->length || std::memcmp(p->text, literal->text, p->length) != 0) return false;
  }
  return true;
}

const TopicIndex::Shape* TopicIndex::shape_of(uint64_t parts) const {
  auto found = shapes_.find(parts);
  return found == shapes_.end() ? nullptr : &found->second;
}

}  // namespace dorvik
