// Topic matching: walks the part lists of two topics in step and tests the literal side of each
// position against the placeholder (or literal) on the other side.
#include "topic_match.h"

#include <atomic>
#include <cstring>

#include "allocator_protocol/allocator_protocol.h"

namespace {

std::atomic<evt_topic_pattern_search_fn> g_pattern_search{nullptr};

bool same_bytes(const char* x, uint64_t nx, const char* y, uint64_t ny) {
  if (!x || !y || nx != ny) return false;
  return std::memcmp(x, y, nx) == 0;
}

bool identical(const evt_topic* a, const evt_topic* b) {
  if (a == b) return true;
  return a->text && b->text && a->length != 0 && same_bytes(a->text, a->length, b->text, b->length);
}

// Does `literal` (an exact part) satisfy `tested`? 1 yes, 0 no, -1 an interrupted search.
int part_accepts(const evt_topic_part* tested, const evt_topic_part* literal) {
  switch (tested->kind) {
    case TOPIC_PART_EXACT:
      return same_bytes(tested->text, tested->length, literal->text, literal->length);
    case TOPIC_PART_ANY:
      return 1;
    case TOPIC_PART_RANGE:
      if (!tested->options || !tested->option_lengths) return 0;
      for (uint64_t i = 0; i < tested->count; ++i)
        if (same_bytes(tested->options[i], tested->option_lengths[i], literal->text, literal->length)) return 1;
      return 0;
    case TOPIC_PART_PATTERN: {
      evt_topic_pattern_search_fn search = g_pattern_search.load(std::memory_order_acquire);
      if (!search || !tested->text || !literal->text) return 0;
      const int found = search(tested->text, literal->text, literal->length);
      return found < 0 ? -1 : found == 1;
    }
    default:
      return 0;
  }
}

// The part of a position that is tested and the literal it is tested against: the literal is the
// first side whose part is exact. Null when neither is (two placeholders never match each other).
const evt_topic_part* choose_literal(const evt_topic_part* pa, const evt_topic_part* pb,
                                     const evt_topic_part** tested) {
  if (pa->kind == TOPIC_PART_EXACT) {
    *tested = pb;
    return pa;
  }
  if (pb->kind == TOPIC_PART_EXACT) {
    *tested = pa;
    return pb;
  }
  return nullptr;
}

}  // namespace

extern "C" {

void c_topic_match_set_pattern_search(evt_topic_pattern_search_fn search) {
  g_pattern_search.store(search, std::memory_order_release);
}

evt_topic_match* c_topic_match(evt_topic* a, evt_topic* b) {
  if (!a || !b) return nullptr;
  const allocator_protocol* tmpl = c_ap_protocol_from_ptr(a);

  if (identical(a, b)) {
    auto* m = static_cast<evt_topic_match*>(c_ap_calloc(sizeof(evt_topic_match), tmpl));
    if (!m) return nullptr;
    m->matched = 1;
    m->part_a = a->parts;
    m->part_b = b->parts;
    m->text = a->text;
    m->length = a->length;
    return m;
  }

  evt_topic_match* head = nullptr;
  evt_topic_match** tail = &head;
  evt_topic_part* pa = a->parts;
  evt_topic_part* pb = b->parts;
  while (pa || pb) {
    auto* m = static_cast<evt_topic_match*>(c_ap_calloc(sizeof(evt_topic_match), tmpl));
    if (!m) {
      c_topic_match_free(head);
      return nullptr;
    }
    *tail = m;
    tail = &m->next;
    m->part_a = pa;
    m->part_b = pb;
    if (!pa || !pb) return head;  // one topic has more parts: this position stays unmatched

    const evt_topic_part* tested = nullptr;
    const evt_topic_part* literal = choose_literal(pa, pb, &tested);
    if (!literal || part_accepts(tested, literal) != 1) return head;
    m->matched = 1;
    if (tested->kind != TOPIC_PART_PATTERN) {
      m->text = literal->text;
      m->length = literal->length;
    }
    pa = pa->next;
    pb = pb->next;
  }
  return head;
}

void c_topic_match_free(evt_topic_match* list) {
  while (list) {
    evt_topic_match* next = list->next;
    c_ap_free(list);
    list = next;
  }
}

int c_topic_matches(const evt_topic* a, const evt_topic* b) {
  if (!a || !b) return 0;
  if (identical(a, b)) return 1;
  const evt_topic_part* pa = a->parts;
  const evt_topic_part* pb = b->parts;
  if (!pa && !pb) return 0;
  for (; pa && pb; pa = pa->next, pb = pb->next) {
    const evt_topic_part* tested = nullptr;
    const evt_topic_part* literal = choose_literal(pa, pb, &tested);
    if (!literal) return 0;
    const int accepted = part_accepts(tested, literal);
    if (accepted != 1) return accepted;
  }
  return !pa && !pb;
}

int c_topic_match_all(const evt_topic_match* list) {
  if (!list) return 0;
  for (; list; list = list->next)
    if (!list->matched) return 0;
  return 1;
}

}  // extern "C"
