#pragma once

#include <optional>
#include <string_view>

namespace korvane {

// The last component of a path, as a file name: trailing "/" and "." components do not
// count, and "..", "/" and "" have none.
std::optional<std::string_view> path_file_name(std::string_view path);

// The text after the last "." of the file name; a name without a "." or whose only "." is
// its first character has none.
std::optional<std::string_view> path_extension(std::string_view path);

// A path that is relative (does not begin with "/") and has no ".." component.
bool is_plain_relative_path(std::string_view path);

// Whether UTF-8 `text` holds a control character: C0 (a byte below 0x20, NUL included), DEL,
// or C1 (U+0080 to U+009F). Names from outside that hold one are refused: the system would cut
// a name at its NUL, and the others are terminal commands rather than letters.
bool has_control_character(std::string_view text);

// A name from outside that can name a file in the current folder and nothing else: one
// component (no "/"), not "", "." or "..", and no control character.
bool is_plain_file_name(std::string_view name);

}  // namespace korvane
