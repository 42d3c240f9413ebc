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

}  // namespace korvane
