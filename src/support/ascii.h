#pragma once

#include <string_view>

namespace korvane {

// Whether `text` begins with `lower_prefix` (lower-case ASCII), ignoring the case of ASCII
// letters in `text`. Other bytes must match exactly.
inline bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace korvane
