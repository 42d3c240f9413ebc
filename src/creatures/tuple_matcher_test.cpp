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
  std::vector<std::string> fields;  // each \d+ group as the handlers read it: value or error
  bool operator==(const Found&) const = default;
};

// The \d+ groups that the row handlers read in each pattern.
std::vector<int> number_groups(Table table) {
  return table == Table::kWeenie  ? std::vector<int>{1, 3}
         : table == Table::kFloat ? std::vector<int>{2, 3}
                                  : std::vector<int>{2, 3, 4};
}

std::vector<Found> all_matches(const RowPatterns& patterns, Table table, std::string_view line,
                               bool regex_only) {
  std::vector<Found> out;
  RowPatterns::Match m;
  size_t start = 0;
  while (start <= line.size() && (regex_only ? patterns.find_with_regex(table, line, start, &m)
                                             : patterns.find(table, line, start, &m))) {
    Found f{static_cast<size_t>(m.group[0].data() - line.data()), m.end, {}, {}};
    for (int g = 1; g < RowPatterns::kMaxGroups; ++g) {
      const bool set = m.group[g].data() != nullptr;
      f.groups.push_back(
          {set,
           {set ? static_cast<size_t>(m.group[g].data() - line.data()) : 0, m.group[g].size()}});
    }
    for (const int g : number_groups(table)) {
      // The reference reads the group's text; the matcher may have read the value on the way.
      auto read = regex_only ? read_u32_field(m.group[g]) : read_u32_group(m, g);
      f.fields.push_back(read ? std::to_string(*read) : read.error().message());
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
                                                   "4294967295",
                                                   "/",
                                                   ":",
                                                   "99999999999999999999",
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
  // Some picks are instead a run of 1 to 12 random digits, or a whole tuple of such numbers:
  // numbers of every length and digit, which the matcher reads several bytes at a time.
  std::uniform_int_distribution<size_t> pick(0, kTokens.size() * 3 / 2);
  std::uniform_int_distribution<int> length(1, 30);
  std::uniform_int_distribution<int> digit_count(1, 12);
  std::uniform_int_distribution<int> digit('0', '9');
  const auto number = [&] {
    std::string text;
    for (int d = digit_count(rng); d > 0; --d) text += static_cast<char>(digit(rng));
    return text;
  };
  std::string line;
  for (int n = length(rng); n > 0; --n) {
    const size_t k = pick(rng);
    if (k < kTokens.size()) {
      line += kTokens[k];
    } else if (k % 2 == 0) {
      line += number();
    } else {
      const std::string last = k % 3 == 0 ? number() + "." + number() : number();
      std::string tuple = "(" + number() + "," + number() + "," + number() + "," + last + ")";
      // Often one character is swapped for a near miss: the neighbours of the digits, white
      // space, another script's digit, a parenthesis, a comma, or nothing at all.
      static const char* const kSwaps[] = {":", "/", " ", "\xD9\xA3", "9", ")", "(", "e", "", ","};
      if (k % 5 < 3) {
        const size_t at = std::uniform_int_distribution<size_t>(1, tuple.size() - 1)(rng);
        tuple.replace(at, 1, kSwaps[std::uniform_int_distribution<size_t>(0, 9)(rng)]);
      }
      line += tuple;
    }
  }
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

TEST(TupleMatcher, ReadsFieldsWhileMatchingAsTheReaderDoes) {
  auto compiled = compile_row_patterns();
  ASSERT_TRUE(compiled.ok());
  const char* const lines[] = {
      "(1,2,3,4294967295)",
      "(1,2,3,42949672950)",
      "(1,2,3,4294967296)",
      "(0004294967295,2,3,4)",
      "(1,2,3,99999999999999999999999999)",
      "(18446744073709551616,2,3,4)",
      "(4294967295,'A',10,'x'),(42949672951,'B',10,'y')",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    for (const Table table : {Table::kWeenie, Table::kInt}) {
      const auto expected = all_matches(*compiled, table, line, /*regex_only=*/true);
      EXPECT_EQ(all_matches(*compiled, table, line, /*regex_only=*/false), expected);
    }
  }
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
