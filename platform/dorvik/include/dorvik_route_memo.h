// The engine's memo of where events go: for an event's topic record, the hook found under its text
// in the exact-topic map and the generic-topic candidates the index gave for it, so that an event on
// a topic seen before is routed by one look-up of the record's address instead of a hash of its
// text and a walk of its parts. Plain native code (hooks are opaque pointers).
//
// A route holds only while nothing it was made from has changed. The engine moves a generation
// number on at every change of either topic map, and a memo asked about another generation than
// its own forgets every route first. A route is also tied to the topic text it was made for: a
// topic record may be freed and its address reused by a record of another text, which must not
// inherit the route (the routes depend only on the text, so a record of the same text may).
//
// The memo keeps at most kMaxRoutes routes between two clears; one more makes it forget them all
// and start again, so that a stream of topics never seen twice costs bounded memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dorvik_api.h"

namespace dorvik {

class RouteMemo {
 public:
  // A generic-topic candidate: `matched` when the index matched it as a whole already.
  struct Candidate {
    void* hook;
    bool matched;
    bool operator==(const Candidate&) const = default;
  };
  // Where an event on a topic goes: the exact hook (null when none) and the generic candidates, in
  // registration order. Valid until the memo is next changed (add, clear, or a find of another
  // generation).
  struct Route {
    void* exact;
    const Candidate* candidates;
    uint32_t count;
  };
  static constexpr uint32_t kMaxRoutes = 4096;

  // The route made for `topic` (whose text must be set) in `generation`; false when there is none.
  bool find(const evt_topic* topic, uint64_t generation, Route* out) noexcept {
    if (generation != generation_) {
      clear();
      generation_ = generation;
      return false;
    }
    if (slots_.empty()) return false;
    for (size_t i = slot_of(topic);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (!s.topic) return false;
      if (s.topic == topic) {
        if (s.text_length != topic->length || std::memcmp(texts_.data() + s.text_at, topic->text, topic->length) != 0)
          return false;
        *out = Route{s.exact, candidates_.data() + s.first, s.count};
        return true;
      }
    }
  }

  // Keeps the route of `topic` (text set) for `generation`, replacing one kept for the same address,
  // and gives it back as find would. False when memory ran out (the memo is then empty, and usable).
  bool add(const evt_topic* topic, uint64_t generation, void* exact, const Candidate* candidates, size_t count,
           Route* out) noexcept;

  // Forgets every route.
  void clear() noexcept;

  // Routes kept since the last clear (a replaced one counts again).
  size_t size() const noexcept { return kept_; }

 private:
  struct Slot {
    const evt_topic* topic;  // null: free
    uint64_t text_at;        // the text the route was made for, in texts_
    uint64_t text_length;
    void* exact;
    uint32_t first;  // the candidates, in candidates_
    uint32_t count;
  };

  // Fibonacci hashing of the record's address: the top bits of the product, where every address
  // bit has mixed in (records made one after another sit at a regular stride).
  size_t slot_of(const evt_topic* topic) const noexcept {
    const uint64_t product = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(topic)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(product >> (64 - slot_bits_));
  }
  void grow();

  std::vector<Slot> slots_;  // open addressing, 2**slot_bits_ long (or empty), at most half full
  int slot_bits_ = 0;
  std::vector<Candidate> candidates_;
  std::string texts_;
  size_t kept_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace dorvik
