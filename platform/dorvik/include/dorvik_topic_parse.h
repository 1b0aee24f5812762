// Topic texts to topic records. Plain native code.
//
// Syntax: parts separated by '.'; a part is
//   name        literal text (no '{', '}', and not starting with '(' or '/')
//   {name}      any one part; the part's text is `name`
//   (a|b|c)     one of the listed literal options; "()" lists none and matches nothing
//   /expr/      a regular expression searched in the literal part; it ends at the first '/' that is
//               followed by '.' or the end of the text, so the expression may contain '.'
#pragma once

#include <cstdint>

#include "allocator_protocol/allocator_protocol.h"
#include "dorvik_api.h"

extern "C" {
// Parses text[0, length) into one block of the template's allocator holding the record, its parts
// and their texts (free it with c_ap_free). Null on failure: *error (when given) is a static
// description of a syntax error, or null when the allocation failed.
evt_topic* c_evt_topic_parse(const char* text, uint64_t length, const allocator_protocol* tmpl, const char** error);
}
