// The pattern step of topic matching through the interpreter's `re` module.
#pragma once

#include <cstdint>

extern "C" {
// Compiles `pattern` with re.compile and searches it in the text, taking the interpreter lock
// itself (correct whether or not the caller holds it). A pattern or text that is not valid UTF-8,
// a failed import, compile or search all count as not found; any error raised on the way is
// cleared and an error the caller had pending is kept. 1 found, 0 not; -1 when an interrupt (an
// error that is not an Exception) was met: it is held for this thread (pyrt/interrupts.h), in the
// held slot of the module that links this routine, and the caller raises it with raise_held().
int c_topic_pattern_search_re(const char* pattern, const char* text, uint64_t text_len);
}
