// Part-by-part matching of two event topics. Plain native code: the regular-expression step of
// pattern parts goes through a search routine installed by the module that links this library
// (see c_topic_pattern_search_re in topic_pattern_re.h); with none installed a pattern part
// matches nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dorvik_api.h"

// One position of a match: an allocator block from topic a's allocator.
struct evt_topic_match {
  int32_t matched;         // 1 when this position matched
  evt_topic_part* part_a;  // part of topic a here, or null
  evt_topic_part* part_b;  // part of topic b here, or null
  const char* text;        // literal text that filled the position (borrowed), or null
  uint64_t length;         // bytes of text, or 0
  evt_topic_match* next;
};
static_assert(sizeof(evt_topic_match) == 48);
static_assert(offsetof(evt_topic_match, matched) == 0);
static_assert(offsetof(evt_topic_match, part_a) == 8);
static_assert(offsetof(evt_topic_match, part_b) == 16);
static_assert(offsetof(evt_topic_match, text) == 24);
static_assert(offsetof(evt_topic_match, length) == 32);
static_assert(offsetof(evt_topic_match, next) == 40);

// Searches `pattern` (NUL-terminated) anywhere in text[0, text_len): 1 found, 0 otherwise (every
// failure counts as not found and leaves nothing behind), except -1 when the search was
// interrupted (a Ctrl-C or exit request met on the way): matching stops there, and the routine
// keeps the interrupt for the caller, who raises it (see c_topic_pattern_search_re).
typedef int (*evt_topic_pattern_search_fn)(const char* pattern, const char* text, uint64_t text_len);

extern "C" {

// Installs the search routine used for pattern parts (null: pattern parts never match).
void c_topic_match_set_pattern_search(evt_topic_pattern_search_fn search);

// Matches topic a (a live allocator block; its allocator makes the entries) against topic b.
// Returns the list of positions, or null when a or b is null, an entry could not be allocated, or
// neither topic has parts (and they are not identical). An entry with matched 0 is always the
// last; a list of matched entries only covers every position of both topics (a single entry
// holding the whole text stands for two identical topics). An interrupted pattern search ends the
// list at its position, unmatched; the search routine tells the caller the rest.
evt_topic_match* c_topic_match(evt_topic* a, evt_topic* b);

// Frees every entry of a list; null does nothing.
void c_topic_match_free(evt_topic_match* list);

// 1 when topic a matches topic b as a whole, the verdict c_topic_match_all(c_topic_match(a, b))
// gives, found without allocating anything (pattern parts go through the same search routine);
// -1 when a pattern search was interrupted. Either topic may come from anywhere; null gives 0.
int c_topic_matches(const evt_topic* a, const evt_topic* b);

// 1 when the list is non-null and every entry matched: the two topics match as a whole.
int c_topic_match_all(const evt_topic_match* list);

}  // extern "C"
