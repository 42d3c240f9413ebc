#pragma once

#include <string>
#include <string_view>

namespace korvane {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF). Runs over mostly-ASCII text at close to memory speed.
bool is_valid_utf8(std::string_view text);

// `bytes` with each maximal ill-formed subsequence replaced by one U+FFFD, the form in
// which paths are shown on the console.
std::string display_form(std::string_view bytes);

}  // namespace korvane
