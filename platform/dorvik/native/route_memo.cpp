/*
 * Remembers the route found for each topic, keyed by the topic pointer, in an open-addressed table
 * probed linearly. Slots hold offsets into shared arrays of topic texts and candidates, and each
 * Route returned points into the candidate array. add drops every kept route when the given
 * generation differs from the stored one, when kMaxRoutes are kept, or when candidate offsets
 * would pass 32 bits.
 */
#include "dorvik_route_memo.h"

#include <exception>

namespace dorvik {

void RouteMemo::clear() noexcept {
  slots_.clear();
  slot_bits_ = 0;
  candidates_.clear();
  texts_.clear();
  kept_ = 0;
}

// Doubles the table (16 slots at first) and places the kept routes again.
void RouteMemo::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  const int bits = old.empty() ? 4 : slot_bits_ + 1;
  slots_.assign(size_t{1} << bits, Slot{});  // may throw: the memo is then cleared
  slot_bits_ = bits;
  for (const Slot& s : old) {
    if (!s.topic) continue;
    size_t i = slot_of(s.topic);
    while (slots_[i].topic) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }
}

bool RouteMemo::add(const evt_topic* topic, uint64_t generation, void* exact, const Candidate* candidates, size_t count,
                    Route* out) noexcept {
  if (generation != generation_) {
    clear();
    generation_ = generation;
  }
  if (kept_ >= kMaxRoutes || candidates_.size() + count > UINT32_MAX) clear();
  if (count > UINT32_MAX) return false;
  try {
    // Keeps the table at most half full, so the probe below always reaches a free slot.
    if (2 * (kept_ + 1) > slots_.size()) grow();
    size_t i = slot_of(topic);
    while (slots_[i].topic && slots_[i].topic != topic) i = (i + 1) & (slots_.size() - 1);
    Slot s{topic,
           texts_.size(),
           topic->length,
           exact,
           static_cast<uint32_t>(candidates_.size()),
           static_cast<uint32_t>(count)};
    texts_.append(topic->text, topic->length);
    candidates_.insert(candidates_.end(), candidates, candidates + count);
    slots_[i] = s;
    ++kept_;
    *out = Route{exact, candidates_.data() + s.first, s.count};
    return true;
  } catch (const std::exception&) {  // no memory
    clear();
    return false;
  }
}

}  // namespace dorvik
