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

// `bytes` with each maximal ill-formed subsequence replaced by one U+FFFD, the form in
// which paths are shown on the console.
std::string display_form(std::string_view bytes);

}  // namespace korvane
