// The hand-written row matcher against the regular-expression engine: on any line the
// scanner would hand to a row handler (valid UTF-8, no line feed), RowPatterns::find and
// RowPatterns::find_with_regex must find the same matches, with the same groups and the same
// resume point, walking the whole line from left to right, for each of the three tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "creatures/row_patterns.h"
#include "fuzz/fuzz_support.h"
#include "support/utf8.h"

namespace {

using korvane::RowPatterns;
using korvane::fuzz::fail;

const char* table_name(RowPatterns::Table table) {
  switch (table) {
    case RowPatterns::Table::kWeenie:
      return "weenie";
    case RowPatterns::Table::kFloat:
      return "float";
    case RowPatterns::Table::kInt:
      return "int";
  }
  return "?";
}

// A group as "unset" or "[begin,end)", offsets into `line`.
std::string describe(std::string_view line, std::string_view group) {
  if (group.data() == nullptr) return "unset";
  const auto begin = static_cast<size_t>(group.data() - line.data());
  return "[" + std::to_string(begin) + "," + std::to_string(begin + group.size()) + ")";
}

void compare(RowPatterns::Table table, std::string_view line, size_t start,
             const RowPatterns::Match& fast, const RowPatterns::Match& regex) {
  const std::string where =
      std::string(table_name(table)) + " search from " + std::to_string(start) + ": ";
  if (fast.end != regex.end) {
    fail(where + "end " + std::to_string(fast.end) + " (find) vs " + std::to_string(regex.end) +
         " (regex)");
  }
  for (int g = 0; g < RowPatterns::kMaxGroups; ++g) {
    const std::string a = describe(line, fast.group[g]);
    const std::string b = describe(line, regex.group[g]);
    if (a != b) {
      fail(where + "group " + std::to_string(g) + " " + a + " (find) vs " + b + " (regex)");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RowPatterns patterns = [] {
    auto compiled = korvane::compile_row_patterns();
    if (!compiled) fail("the row patterns do not compile: " + compiled.error().message());
    return std::move(*compiled);
  }();

  // An owned copy, so that every group is a view into one buffer the search cannot see past.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string_view line(text);
  if (line.find('\n') != std::string_view::npos || !korvane::is_valid_utf8(line)) return -1;

  for (const auto table :
       {RowPatterns::Table::kWeenie, RowPatterns::Table::kFloat, RowPatterns::Table::kInt}) {
    size_t start = 0;
    while (start <= line.size()) {
      RowPatterns::Match fast;
      RowPatterns::Match regex;
      const bool found = patterns.find(table, line, start, &fast);
      const bool found_by_regex = patterns.find_with_regex(table, line, start, &regex);
      if (found != found_by_regex) {
        fail(std::string(table_name(table)) + " search from " + std::to_string(start) + ": " +
             (found ? "find matches, the regex does not" : "the regex matches, find does not"));
      }
      if (!found) break;
      compare(table, line, start, fast, regex);
      if (fast.end <= start) fail("the search does not move on");
      start = fast.end;
    }
  }
  return 0;
}
