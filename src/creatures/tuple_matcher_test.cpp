#include "creatures/tuple_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvane {
namespace {

using Table = RowPatterns::Table;

struct Found {
  size_t start, end;
  std::vector<std::pair<bool, std::pair<size_t, size_t>>> groups;  // set?, offset, length
  bool operator==(const Found&) const = default;
};

std::vector<Found> all_matches(const RowPatterns& patterns, Table table, std::string_view line,
                               bool regex_only) {
  std::vector<Found> out;
  RowPatterns::Match m;
  size_t start = 0;
  while (start <= line.size() && (regex_only ? patterns.find_with_regex(table, line, start, &m)
                                             : patterns.find(table, line, start, &m))) {
    Found f{static_cast<size_t>(m.group[0].data() - line.data()), m.end, {}};
    for (int g = 1; g < RowPatterns::kMaxGroups; ++g) {
      const bool set = m.group[g].data() != nullptr;
      f.groups.push_back(
          {set,
           {set ? static_cast<size_t>(m.group[g].data() - line.data()) : 0, m.group[g].size()}});
    }
    out.push_back(f);
    start = m.end;
  }
  return out;
}

// Lines built from the characters that decide tuple matches: ASCII and other scripts'
// digits, ASCII and Unicode white space (and U+180E, which is not), quotes, escapes,
// parentheses, commas, signs, points and exponents, whole and truncated tuples.
std::string random_line(std::mt19937& rng) {
  static const std::vector<std::string> kTokens = {"(",
                                                   "(",
                                                   "(",
                                                   ")",
                                                   ")",
                                                   ",",
                                                   ",",
                                                   ",",
                                                   "'",
                                                   "'",
                                                   "\\'",
                                                   "\\",
                                                   "0",
                                                   "1",
                                                   "7",
                                                   "42",
                                                   "10",
                                                   "4294967296",
                                                   "\xD9\xA3",
                                                   "\xEF\xBC\x95",
                                                   " ",
                                                   " ",
                                                   "\t",
                                                   "\r",
                                                   "\xC2\xA0",
                                                   "\xE3\x80\x80",
                                                   "\xE1\xA0\x8E",
                                                   "\xE2\x80\xA8",
                                                   "-",
                                                   "+",
                                                   ".",
                                                   "e",
                                                   "E",
                                                   "1e5",
                                                   ".5",
                                                   "5.",
                                                   "-0.25",
                                                   "NULL",
                                                   "abc",
                                                   "\xC3\xA9",
                                                   "',",
                                                   "')",
                                                   "(5,",
                                                   "(1,2,",
                                                   "(1,2,64,",
                                                   "(3,'Rat',10,'x')",
                                                   "(1,5,64,0.5)",
                                                   "(2,5,2,31)",
                                                   "(1 , 5 ,\t66 , 2.5E+10 )",
                                                   "(9,'A\\'s',10,'2020-01-01')",
                                                   "(5,'A',10,NULL)",
                                                   "( 5,'A',10,'x')"};
  std::uniform_int_distribution<size_t> pick(0, kTokens.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  std::string line;
  for (int n = length(rng); n > 0; --n) line += kTokens[pick(rng)];
  return line;
}

TEST(TupleMatcher, GivesTheRegexMatchesOnRandomLines) {
  auto compiled = compile_row_patterns();
  ASSERT_TRUE(compiled.ok());
  const RowPatterns& patterns = *compiled;
  std::mt19937 rng(20261215);
  size_t lines_with_matches = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string line = random_line(rng);
    for (const Table table : {Table::kWeenie, Table::kFloat, Table::kInt}) {
      const auto expected = all_matches(patterns, table, line, /*regex_only=*/true);
      const auto actual = all_matches(patterns, table, line, /*regex_only=*/false);
      ASSERT_EQ(actual, expected) << "table " << static_cast<int>(table) << ", line: " << line;
      if (!expected.empty()) ++lines_with_matches;
    }
  }
  EXPECT_GT(lines_with_matches, 3000u) << "the lines should exercise matches, not only misses";
}

TEST(TupleMatcher, DecidesAsciiLinesItselfAndHandsOverOtherwise) {
  RowPatterns::Match m;
  size_t from = 0;
  EXPECT_EQ(fast_find(Table::kWeenie, "x(5,'Caf\xC3\xA9',10,'y')", 0, &m, &from), FastFind::kMatch);
  EXPECT_EQ(m.group[2], "Caf\xC3\xA9");
  EXPECT_EQ(fast_find(Table::kFloat, "(1,5,64,0.5)", 0, &m, &from), FastFind::kMatch);
  EXPECT_EQ(fast_find(Table::kInt, "(1,5,64,0.5)", 0, &m, &from), FastFind::kNoMatch);
  EXPECT_EQ(fast_find(Table::kInt,
                      "(1,5,2,3) (1,\xC2\xA0"
                      "5,2,3)",
                      10, &m, &from),
            FastFind::kUndecided);
  EXPECT_EQ(from, 10u);
}

}  // namespace
}  // namespace korvane
