#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "creatures/creature_table.h"
#include "support/error.h"

namespace korvane {

// The tuple patterns of the three tables, compiled once per scan:
//   weenie:                  \((\d+)\s*,\s*'(.*?)'\s*,\s*(\d+)\s*,\s*'.*?'\)
//   weenie_properties_float:
//   \((\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*([-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?)\s*\)
//   weenie_properties_int:   \((\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*\)
// with \d any Unicode decimal digit, \s the Unicode White_Space property, "." anything but
// a line feed, and leftmost-first (backtracking) preference. Not copyable; expensive to build.
class RowPatterns {
 public:
  enum class Table { kWeenie, kFloat, kInt };
  static constexpr int kMaxGroups = 6;

  struct Match {
    size_t end = 0;                      // where the next search resumes
    std::string_view group[kMaxGroups];  // group[0] is the whole match
  };

  ~RowPatterns();
  RowPatterns(RowPatterns&&) noexcept;
  RowPatterns(const RowPatterns&) = delete;
  RowPatterns& operator=(const RowPatterns&) = delete;

  // Finds the first match of `table`'s pattern in `line` at or after `start`. `line` must be
  // valid UTF-8. A hand-written matcher decides where the line is ASCII in the places that
  // matter and hands over to the regular-expression engine where it is not.
  bool find(Table table, std::string_view line, size_t start, Match* match) const;

  // The same search done by the regular-expression engine alone: the reference that the
  // hand-written matcher is tested against.
  bool find_with_regex(Table table, std::string_view line, size_t start, Match* match) const;

 private:
  friend Result<RowPatterns> compile_row_patterns();
  struct Impl;
  explicit RowPatterns(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compiles the three patterns; fails with the pattern engine's error.
Result<RowPatterns> compile_row_patterns();

// Reads an unsigned 32-bit decimal field. Only ASCII digits count ("invalid digit found in
// string" otherwise); a value past 4294967295 is "number too large to fit in target type".
// Digits are taken left to right, so whichever fault comes first is reported.
Result<uint32_t> read_u32_field(std::string_view digits);

// Reads a decimal float field that the float pattern admitted ("5", "-.25", "+1", "2.5E+10"),
// correctly rounded; beyond the double range it is infinity of its sign, below it zero.
double read_f64_field(std::string_view text);

// The row handlers: apply every tuple of `line` that matches the table's pattern, left to
// right. Every field of a tuple is read before it is tested, and the first field that cannot
// be read ends the handler with that error (earlier tuples stay applied).
Status apply_weenie_rows(const RowPatterns& patterns, std::string_view line, CreatureTable& table);
Status apply_float_rows(const RowPatterns& patterns, std::string_view line, CreatureTable& table);
Status apply_int_rows(const RowPatterns& patterns, std::string_view line, CreatureTable& table);

}  // namespace korvane
