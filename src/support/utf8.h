#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF). Runs over mostly-ASCII text at close to memory speed.
bool is_valid_utf8(std::string_view text);

// Length of the well-formed sequence at `p` (1 to 4 bytes, ending at or before `end`), or 0
// when the bytes at `p` do not begin one. `p < end`.
size_t utf8_sequence_length(const char* p, const char* end);

// `bytes` as names and paths are shown on the console: each maximal ill-formed subsequence
// replaced by one U+FFFD, and each control character (C0, DEL and C1, U+0080 to U+009F)
// written as "\x" and the two lower-case hex digits of its code point, so that a name from
// outside cannot move the cursor, clear the screen or retitle the window. Printable ASCII and
// every other well-formed character stay as they are.
std::string display_form(std::string_view bytes);

}  // namespace korvane
