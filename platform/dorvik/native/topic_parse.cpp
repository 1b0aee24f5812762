/*
 * Parses a dotted topic text into one allocated block that holds an evt_topic, its parts and their
 * texts. scan splits the text into spans and tells the part kinds apart: '/expr/' pattern parts,
 * '{name}' placeholders, '(a|b|...)' one-of parts and exact parts. On malformed text it returns a
 * static message. c_evt_topic_parse then sizes the block from the spans, copies the text twice and
 * cuts the second copy with NUL bytes into part and option texts. A null result with no error text
 * means memory ran out.
 */
#include "dorvik_topic_parse.h"

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace {

struct PartSpan {
  int32_t kind;
  uint64_t begin;  // inner text (without brackets) in the source
  uint64_t end;
  // Only one-of parts count options here; the sum over a text sizes the shared option tables.
  uint64_t n_options;
};

bool has_any(std::string_view s, const char* chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Splits the text into part spans; a static error text on failure.
const char* scan(std::string_view text, std::vector<PartSpan>& spans) {
  if (text.empty()) return "a topic needs at least one part";
  uint64_t i = 0;
  const uint64_t n = text.size();
  for (;;) {
    PartSpan span{TOPIC_PART_EXACT, i, i, 0};
    uint64_t next;  // index after the part
    if (text[i] == '/') {
      uint64_t j = i + 1;
      while (j < n && !(text[j] == '/' && (j + 1 == n || text[j + 1] == '.'))) ++j;
      if (j >= n) return "a pattern part needs a closing '/'";
      if (j == i + 1) return "a pattern part needs an expression";
      span = {TOPIC_PART_PATTERN, i + 1, j, 0};
      next = j + 1;
    } else {
      uint64_t j = text.find('.', i);
      if (j == std::string_view::npos) j = n;
      std::string_view s = text.substr(i, j - i);
      if (s.empty()) return "empty part";
      if (s.front() == '{') {
        // At least one character must sit between the braces and none of them may be a brace, so
        // {} and {a{b} are refused.
        if (s.size() < 3 || s.back() != '}' || has_any(s.substr(1, s.size() - 2), "{}"))
          return "a placeholder part is '{name}'";
        span = {TOPIC_PART_ANY, i + 1, j - 1, 0};
      } else if (s.front() == '(') {
        std::string_view inner = s.substr(1, s.size() - 1);
        if (s.size() < 2 || s.back() != ')' || has_any(inner.substr(0, inner.size() - 1), "(){}"))
          return "a one-of part is '(a|b|...)'";
        inner.remove_suffix(1);
        uint64_t count = 0;
        // () has no options; otherwise there is one more option than there are bars, so (x|y)
        // gives 2.
        if (!inner.empty()) {
          count = 1;
          for (char c : inner) count += c == '|';
          if (inner.front() == '|' || inner.back() == '|' || inner.find("||") != std::string_view::npos)
            return "empty option in a one-of part";
        }
        span = {TOPIC_PART_RANGE, i + 1, j - 1, count};
      } else {
        if (has_any(s, "{}")) return "braces only form a whole '{name}' part";
        span.end = j;
      }
      next = j;
    }
    spans.push_back(span);
    if (next == n) return nullptr;
    if (text[next] != '.') return "parts are separated by '.'";
    i = next + 1;
    if (i == n) return "empty part";
  }
}

}  // namespace

extern "C" evt_topic* c_evt_topic_parse(const char* text, uint64_t length, const allocator_protocol* tmpl,
                                        const char** error) {
  if (error) *error = nullptr;
  if (!text) {
    if (error) *error = "no topic text";
    return nullptr;
  }
  std::string_view source(text, length);
  // A NUL inside the text would cut a part text short, since parts are split out with NUL bytes.
  if (source.find('\0') != std::string_view::npos) {
    if (error) *error = "a topic text cannot hold a NUL character";
    return nullptr;
  }
  std::vector<PartSpan> spans;
  try {
    if (const char* why = scan(source, spans)) {
      if (error) *error = why;
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  uint64_t n_options = 0;
  for (const PartSpan& s : spans) n_options += s.n_options;

  // One block: record, parts, option tables, the whole text, then a copy cut into part texts.
  const uint64_t parts_at = sizeof(evt_topic);
  const uint64_t options_at = parts_at + spans.size() * sizeof(evt_topic_part);
  const uint64_t lengths_at = options_at + n_options * sizeof(const char*);
  const uint64_t text_at = lengths_at + n_options * sizeof(uint64_t);
  const uint64_t pieces_at = text_at + length + 1;
  const uint64_t total = pieces_at + length + 1;
  // Zeroed memory makes the byte after each text copy its terminator and leaves every field not
  // set below at zero.
  auto* block = static_cast<unsigned char*>(c_ap_calloc(total, tmpl));
  if (!block) return nullptr;

  auto* topic = reinterpret_cast<evt_topic*>(block);
  auto* parts = reinterpret_cast<evt_topic_part*>(block + parts_at);
  auto* options = reinterpret_cast<const char**>(block + options_at);
  auto* option_lengths = reinterpret_cast<uint64_t*>(block + lengths_at);
  auto* whole = reinterpret_cast<char*>(block + text_at);
  auto* pieces = reinterpret_cast<char*>(block + pieces_at);
  std::memcpy(whole, text, length);
  std::memcpy(pieces, text, length);

  topic->parts = parts;
  topic->part_count = spans.size();
  topic->text = whole;
  topic->length = length;
  topic->is_exact = 1;
  for (size_t k = 0; k < spans.size(); ++k) {
    const PartSpan& s = spans[k];
    evt_topic_part* p = &parts[k];
    p->kind = s.kind;
    p->next = k + 1 < spans.size() ? &parts[k + 1] : nullptr;
    pieces[s.end] = '\0';  // the byte after each part is a separator, bracket or the end
    if (s.kind != TOPIC_PART_EXACT) topic->is_exact = 0;
    if (s.kind == TOPIC_PART_RANGE) {
      p->options = options;
      p->option_lengths = option_lengths;
      p->count = s.n_options;
      uint64_t start = s.begin;
      for (uint64_t o = 0; o < s.n_options; ++o) {
        uint64_t stop = start;
        while (stop < s.end && pieces[stop] != '|') ++stop;
        pieces[stop] = '\0';
        options[o] = pieces + start;
        option_lengths[o] = stop - start;
        start = stop + 1;
      }
      // Each one-of part takes the next slice of the shared option tables.
      options += s.n_options;
      option_lengths += s.n_options;
    } else {
      // A pattern's text is its expression without the slashes, and a placeholder's is its name
      // without the braces.
      p->text = pieces + s.begin;
      p->length = s.end - s.begin;
    }
  }
  return topic;
}
