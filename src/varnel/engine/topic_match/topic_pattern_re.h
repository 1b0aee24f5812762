// The pattern step of topic matching through the interpreter's `re` module.
#pragma once

#include <cstdint>

extern "C" {
// Compiles `pattern` with re.compile and searches it in the text, taking the interpreter lock
// itself (correct whether or not the caller holds it). A pattern or text that is not valid UTF-8,
// a failed import, compile or search all count as not found; any error raised on the way is
// cleared and an error the caller had pending is kept. 1 found, 0 not.
int c_topic_pattern_search_re(const char* pattern, const char* text, uint64_t text_len);
}
