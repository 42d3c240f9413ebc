#include "creatures/tuple_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace korvane {
namespace {

using Form = TupleForm;

struct Found {
  size_t start, end;
  std::vector<std::pair<bool, std::pair<size_t, size_t>>> groups;  // set?, offset, length
  std::vector<std::string> fields;  // each \d+ group as the handlers read it: value or error
  bool operator==(const Found&) const = default;
};

// The \d+ groups that the row handlers read in each pattern.
std::vector<int> number_groups(Form form) {
  return form == Form::kWeenie            ? std::vector<int>{1, 3}
         : form == Form::kDecimalProperty ? std::vector<int>{2, 3}
                                          : std::vector<int>{2, 3, 4};
}

std::vector<Found> all_matches(const RowPatterns& patterns, Form form, std::string_view line,
                               bool regex_only) {
  std::vector<Found> out;
  RowPatterns::Match m;
  size_t start = 0;
  while (start <= line.size() && (regex_only ? patterns.find_with_regex(form, line, start, &m)
                                             : patterns.find(form, line, start, &m))) {
    Found f{static_cast<size_t>(m.group[0].data() - line.data()), m.end, {}, {}};
    for (int g = 1; g < RowPatterns::kMaxGroups; ++g) {
      const bool set = m.group[g].data() != nullptr;
      f.groups.push_back(
          {set,
           {set ? static_cast<size_t>(m.group[g].data() - line.data()) : 0, m.group[g].size()}});
    }
    for (const int g : number_groups(form)) {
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
    for (const Form form : kTupleForms) {
      const auto expected = all_matches(patterns, form, line, /*regex_only=*/true);
      const auto actual = all_matches(patterns, form, line, /*regex_only=*/false);
      ASSERT_EQ(actual, expected) << "form " << static_cast<int>(form) << ", line: " << line;
      if (!expected.empty()) ++lines_with_matches;
    }
  }
  EXPECT_GT(lines_with_matches, 3000u) << "the lines should exercise matches, not only misses";
}

// Found for the engine's match from `start`, or nothing.
std::optional<Found> regex_match_from(const RowPatterns& patterns, Form form, std::string_view line,
                                      size_t start) {
  RowPatterns::Match m;
  if (!patterns.find_with_regex(form, line, start, &m)) return std::nullopt;
  Found f{static_cast<size_t>(m.group[0].data() - line.data()), m.end, {}, {}};
  for (int g = 1; g < RowPatterns::kMaxGroups; ++g) {
    const bool set = m.group[g].data() != nullptr;
    f.groups.push_back(
        {set, {set ? static_cast<size_t>(m.group[g].data() - line.data()) : 0, m.group[g].size()}});
  }
  for (const int g : number_groups(form)) {
    auto read = read_u32_field(m.group[g]);
    f.fields.push_back(read ? std::to_string(*read) : read.error().message());
  }
  return f;
}

// A float value as dumps and odd dumps write it: signs, points, exponents, long digit runs.
std::string random_float(std::mt19937& rng) {
  const auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  };
  const auto digits = [&](uint32_t n) {
    std::string text;
    for (uint32_t i = 0; i < n; ++i) text += static_cast<char>('0' + below(10));
    return text;
  };
  static const char* const kSigns[] = {"", "", "", "-", "+"};
  std::string text = kSigns[below(5)];
  switch (below(7)) {
    case 0:
      text += digits(1 + below(18));
      break;
    case 1:
      text += digits(below(10)) + "." + digits(1 + below(10));
      break;
    case 2:
      text += digits(below(18)) + "." + digits(1 + below(18));
      break;
    case 3:
      text +=
          digits(1 + below(3)) + (below(2) ? "e" : "E") + kSigns[below(5)] + digits(1 + below(3));
      break;
    case 4:
      text += digits(1 + below(2)) + "." + digits(1 + below(4)) + "e-" + std::to_string(below(400));
      break;
    case 5: {
      static const char* const kOdd[] = {
          "4294967296", "4294967295", "1e999", "5e-324", "9007199254740993",
          "0.1",        "0",          ".5",    "5.",     ".",
          "1e",         "1e+",        "1.2.3", "--1",    "+-1",
          "1-2",        "0x1"};
      text += kOdd[below(17)];
      break;
    }
    default:
      text += digits(1 + below(3)) + "." + digits(1 + below(3));
  }
  return text;
}

// A statement's VALUES part: property tuples one after another, mostly as dump tools write
// them, now and then with a near miss (a character swapped for white space, a parenthesis, a
// comma, a point, a sign, another script's digit), long numbers, leading zeros or values at
// 2^32. `miss_one_in` sets how rare the near misses are.
std::string random_statement(std::mt19937& rng, Form form, int tuples, uint32_t miss_one_in) {
  const auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  };
  const auto number = [&](uint32_t most) {
    std::string text(1, static_cast<char>('1' + below(9)));
    for (uint32_t d = below(most + 1); d > 0; --d) text += static_cast<char>('0' + below(10));
    return text;
  };
  static const char* const kProperties[] = {"2",  "64",  "65",  "66",         "67", "68",
                                            "69", "70",  "166", "3",          "71", "1000",
                                            "02", "064", "0",   "4294967296", "12"};
  static const char* const kInts[] = {"4294967295", "4294967296", "0004294967295", "0", "007"};
  std::string line = "VALUES ";
  for (int t = 0; t < tuples; ++t) {
    const uint32_t odd = below(miss_one_in);
    std::string value;
    if (form == Form::kDecimalProperty) {
      value = odd < 3 ? random_float(rng) : number(1 + below(2)) + "." + number(below(4));
    } else {
      value = odd == 0 ? kInts[below(5)] : odd == 1 ? number(12) : number(5);
    }
    const std::string object = odd == 2 ? number(11) : number(below(8) == 0 ? 7 : 5);
    const std::string property = kProperties[below(odd < 4 ? 17 : 11)];
    std::string tuple =
        "(" + number(below(4) == 0 ? 12 : 6) + "," + object + "," + property + "," + value + ")";
    if (odd == 3) {
      static const char* const kSwaps[] = {" ", ")", "(", ",",        "",         ".",
                                           "-", "e", "x", "\xC2\xA0", "\xD9\xA3", "\t"};
      tuple.replace(1 + below(static_cast<uint32_t>(tuple.size() - 1)), 1, kSwaps[below(12)]);
    }
    if (odd == 4) {
      // White space of every kind the pattern allows around a comma or before the ")", and a
      // character that is not white space.
      static const char* const kSpaces[] = {
          " ",  "\t",       "\n",           "\v",           "\f",
          "\r", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xE1\xA0\x8E"};
      const size_t comma = tuple.find(',', 1 + below(static_cast<uint32_t>(tuple.size() - 1)));
      const size_t at = comma == std::string::npos ? tuple.size() - 1 : comma + below(2);
      tuple.insert(at, kSpaces[below(10)]);
    }
    line += tuple + (t + 1 < tuples ? "," : ";");
  }
  return line;
}

// The general matcher: from every start in a line, the engine's match, or a hand-over
// to the engine only where a byte that is not ASCII could decide.
TEST(TupleForms, GeneralMatcherGivesTheRegexMatchFromEveryStart) {
  auto compiled = compile_row_patterns();
  ASSERT_TRUE(compiled.ok());
  const RowPatterns& patterns = *compiled;
  std::mt19937 rng(20261217);
  size_t matched = 0;
  for (int i = 0; i < 4000; ++i) {
    for (const Form form : kTupleForms) {
      const std::string line =
          i % 2 == 0 || form == Form::kWeenie
              ? random_line(rng)
              : random_statement(rng, form, 1 + static_cast<int>(rng() % 8), 6);
      // From the line's start, at each "(" and right after it, and at the line's end.
      std::vector<size_t> starts = {0, line.size()};
      for (size_t k = line.find('('); k != std::string::npos; k = line.find('(', k + 1)) {
        starts.push_back(k);
        starts.push_back(k + 1);
      }
      for (const size_t start : starts) {
        RowPatterns::Match m;
        size_t from = start;
        const FastFind got = fast_find(form, line, start, &m, &from);
        const auto want = regex_match_from(patterns, form, line, start);
        if (got == FastFind::kUndecided) {
          ASSERT_GE(from, start) << line;
          ASSERT_TRUE(!want || want->start >= from) << line;
          ASSERT_TRUE(std::any_of(line.begin() + static_cast<std::ptrdiff_t>(from), line.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
              << "handed over on ASCII: " << line;
          continue;
        }
        ASSERT_EQ(got == FastFind::kMatch, want.has_value()) << "start " << start << ": " << line;
        if (!want) continue;
        ++matched;
        Found f{static_cast<size_t>(m.group[0].data() - line.data()), m.end, {}, {}};
        for (int g = 1; g < RowPatterns::kMaxGroups; ++g) {
          const bool set = m.group[g].data() != nullptr;
          f.groups.push_back({set,
                              {set ? static_cast<size_t>(m.group[g].data() - line.data()) : 0,
                               m.group[g].size()}});
        }
        for (const int g : number_groups(form)) {
          auto read = read_u32_group(m, g);
          f.fields.push_back(read ? std::to_string(*read) : read.error().message());
        }
        ASSERT_EQ(f, *want) << "start " << start << ": " << line;
      }
    }
  }
  EXPECT_GT(matched, 20000u);
}

// Whether the engine's match at `pos` (or after a comma there) is a plain tuple: ASCII, with no
// white space.
bool plain_match_at(const RowPatterns& patterns, Form form, std::string_view line, size_t pos,
                    Found* match) {
  const size_t at = pos < line.size() && line[pos] == ',' ? pos + 1 : pos;
  const auto want = regex_match_from(patterns, form, line, pos);
  if (!want || want->start != at) return false;
  *match = *want;
  const std::string_view text = line.substr(want->start, want->end - want->start);
  return std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || c == ' ' || (c >= '\t' && c <= '\r');
  });
}

// Whether the run reader takes the tuple at `pos` (or after a comma there), by its contract:
// the engine's match there, plain (ASCII digits, commas, a value), an object id of at most 8
// digits, a property of at most 9 and no leading zero, an integer value of at most 9 digits,
// a float value of at most 8 digits and a point after an optional minus sign, and no more than
// 32 bytes.
bool run_reader_takes(const RowPatterns& patterns, Form form, std::string_view line, size_t pos,
                      Found* match) {
  if (!plain_match_at(patterns, form, line, pos, match)) return false;
  const Found* want = match;
  if (want->end - want->start > 32) return false;
  const auto size = [&](int g) { return want->groups[g - 1].second.second; };
  const auto first = [&](int g) { return line[want->groups[g - 1].second.first]; };
  if (size(2) > 8 || size(3) > 9 || (size(3) > 1 && first(3) == '0')) return false;
  if (form == Form::kIntegerProperty) return size(4) <= 9;
  std::string_view value = line.substr(want->groups[3].second.first, size(4));
  if (value.front() == '-') value.remove_prefix(1);
  return !want->groups[4].first && value.size() <= 8 &&
         std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Where a reader's next call starts after one that read from `start` to `end`: at `end`, or
// past the engine's match from `start` where the call read nothing. Empty where no match is
// left.
std::optional<size_t> next_start(const RowPatterns& patterns, Form form, std::string_view line,
                                 size_t start, size_t end) {
  if (end != start) return end;
  const auto next = regex_match_from(patterns, form, line, start);
  if (!next) return std::nullopt;
  return next->end;
}

// The run reader: over long statements, from the start and from where each call ends,
// exactly the engine's matches that it passes, and the kept ones with their fields.
TEST(TupleForms, RunReaderGivesTheRegexMatches) {
  auto compiled = compile_row_patterns();
  ASSERT_TRUE(compiled.ok());
  const RowPatterns& patterns = *compiled;
  std::mt19937 rng(20261219);
  std::vector<KeptTuple> kept(kPlainRunTuples);
  size_t read = 0;
  for (int i = 0; i < 240; ++i) {
    const Form form = i % 2 == 0 ? Form::kDecimalProperty : Form::kIntegerProperty;
    KeptProperties keep{};
    for (const uint32_t p : {2u, 64u, 65u, 66u, 67u, 68u, 69u, 70u, 166u}) keep[p] = rng() % 3 != 0;
    const uint32_t miss_one_in = i % 3 == 0 ? 100000 : 20 + static_cast<uint32_t>(rng() % 300);
    const std::string line =
        random_statement(rng, form, 1 + static_cast<int>(rng() % 1500), miss_one_in);
    SCOPED_TRACE("statement " + std::to_string(i) + ": " + line.substr(0, 200));
    size_t start = 7;
    while (start < line.size()) {
      size_t end = 0;
      const size_t n = read_plain_run(form, line, start, keep, kept.data(), &end);
      std::vector<std::string> want_kept, got_kept;
      size_t pos = start;
      Found m;
      while (pos < end) {
        ASSERT_TRUE(run_reader_takes(patterns, form, line, pos, &m)) << "read at " << pos;
        ASSERT_LE(m.end, end);
        const unsigned long property = std::stoul(m.fields[1]);
        if (property < keep.size() && keep[property]) {
          const std::string number =
              line.substr(m.groups[3].second.first, m.groups[3].second.second);
          want_kept.push_back(m.fields[0] + " " + m.fields[1] + " " +
                              (form == Form::kIntegerProperty
                                   ? m.fields[2]
                                   : std::to_string(std::bit_cast<uint64_t>(
                                         std::strtod(number.c_str(), nullptr)))));
        }
        pos = m.end;
        ++read;
      }
      ASSERT_EQ(pos, end);
      for (size_t k = 0; k < n; ++k) {
        got_kept.push_back(std::to_string(kept[k].object) + " " + std::to_string(kept[k].property) +
                           " " +
                           (form == Form::kIntegerProperty
                                ? std::to_string(kept[k].value)
                                : std::to_string(std::bit_cast<uint64_t>(kept[k].number))));
      }
      ASSERT_EQ(got_kept, want_kept);
      const auto next = next_start(patterns, form, line, start, end);
      if (!next) break;
      start = *next;
    }
  }
  EXPECT_GT(read, 100000u);
}

// The plain reader: over statements, from the start and from where each call ends, exactly
// the engine's matches while they are plain and follow each other, with their fields (a field
// past 4294967295 only has to stay past it, and a plain decimal value gives the engine's
// double), and a stop short of `max` only before a tuple that is not plain.
TEST(TupleForms, PlainReaderGivesTheRegexMatches) {
  auto compiled = compile_row_patterns();
  ASSERT_TRUE(compiled.ok());
  const RowPatterns& patterns = *compiled;
  std::mt19937 rng(20261221);
  std::vector<PlainTuple> tuples(64);
  size_t read = 0, decimals = 0;
  // A field as the handlers see it: its value, or "" where it is past 4294967295 (the engine's
  // reading gives an error there).
  const auto got_field = [](uint64_t v) { return v > UINT32_MAX ? "" : std::to_string(v); };
  const auto want_field = [](const std::string& f) {
    return f.find_first_not_of("0123456789") == std::string::npos ? f : "";
  };
  static constexpr double kTens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  for (int i = 0; i < 400; ++i) {
    const Form form = i % 2 == 0 ? Form::kDecimalProperty : Form::kIntegerProperty;
    const uint32_t miss_one_in = i % 5 == 0 ? 100000 : 3 + static_cast<uint32_t>(rng() % 100);
    const std::string line =
        random_statement(rng, form, 1 + static_cast<int>(rng() % 300), miss_one_in);
    SCOPED_TRACE("statement " + std::to_string(i) + ": " + line.substr(0, 200));
    size_t start = 7;
    while (start < line.size()) {
      const size_t max = 1 + rng() % tuples.size();
      const size_t n = next_plain_tuples(form, line, start, tuples.data(), max);
      ASSERT_LE(n, max);
      size_t pos = start;
      Found m;
      for (size_t k = 0; k < n; ++k) {
        const PlainTuple& t = tuples[k];
        ASSERT_TRUE(plain_match_at(patterns, form, line, pos, &m)) << "read at " << pos;
        ASSERT_EQ(t.end, m.end) << "at " << pos;
        ASSERT_EQ(got_field(t.object), want_field(m.fields[0]));
        ASSERT_EQ(got_field(t.property), want_field(m.fields[1]));
        if (form == Form::kIntegerProperty) {
          ASSERT_EQ(got_field(t.value), want_field(m.fields[2]));
        } else {
          const std::string number =
              line.substr(m.groups[3].second.first, m.groups[3].second.second);
          ASSERT_EQ(t.number, number);
          if (t.decimal) {
            ++decimals;
            ASSERT_LE(t.fraction, 15u);
            const double value = static_cast<double>(t.digits) / kTens[t.fraction];
            ASSERT_EQ(std::bit_cast<uint64_t>(t.negative ? -value : value),
                      std::bit_cast<uint64_t>(std::strtod(number.c_str(), nullptr)))
                << number;
          }
        }
        pos = m.end;
        ++read;
      }
      if (n < max) {
        ASSERT_FALSE(plain_match_at(patterns, form, line, pos, &m)) << "stopped at " << pos;
      }
      const auto next = next_start(patterns, form, line, start, pos);
      if (!next) break;
      start = *next;
    }
  }
  EXPECT_GT(read, 20000u);
  EXPECT_GT(decimals, 5000u);
}

// Statements of nothing but digits, commas and parentheses, as the stretch reader reads them:
// tuples cut short or run on, parentheses doubled, the property with leading zeros or in
// another field, now and then a number of ten or eleven digits.
std::string digits_statement(std::mt19937& rng, uint32_t miss_one_in, uint32_t long_one_in) {
  const auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  };
  const auto number = [&](uint32_t most) {
    std::string text(1, static_cast<char>('0' + below(10)));
    for (uint32_t d = below(most); d > 0; --d) text += static_cast<char>('0' + below(10));
    if (text.size() > 1 && text[0] == '0' && below(10) != 0) text[0] = '1';
    return text;
  };
  static const char* const kProperties[] = {"2",  "2",  "2",   "1", "12",  "20",
                                            "22", "02", "002", "0", "166", "999"};
  static const char* const kPieces[] = {"(", ")", ",", "2", ",2,", "(1,2,2,", "0", " "};
  std::string line = "VALUES ";
  for (int t = 200 + static_cast<int>(below(1200)); t > 0; --t) {
    const auto field = [&] { return number(below(long_one_in) == 0 ? 11 : 6); };
    std::string tuple =
        "(" + field() + "," + field() + "," + kProperties[below(12)] + "," + field() + ")";
    if (below(miss_one_in) == 0) {
      const uint32_t at = below(static_cast<uint32_t>(tuple.size()) + 1);
      if (below(2) == 0) {
        tuple.insert(at, kPieces[below(8)]);
      } else if (at < tuple.size()) {
        tuple.erase(at, 1 + below(3));
      }
    }
    line += tuple + (below(miss_one_in) == 0 ? "" : ",");
  }
  return line + "(9,9,2,9);";
}

// The stretch reader: from the start and from places all over the statement, exactly
// the stretch that its contract names (whole 64-byte blocks of digits, commas and parentheses up
// to the last ")", declined when it holds ten digits in a row), and in it the engine's matches
// of the property, every match there readable.
TEST(TupleForms, StretchReaderGivesTheRegexMatches) {
  auto compiled = compile_row_patterns();
  ASSERT_TRUE(compiled.ok());
  const RowPatterns& patterns = *compiled;
  std::mt19937 rng(20261220);
  std::vector<KeptTuple> kept(kPlainRunTuples);
  size_t stretches = 0, read = 0;
  for (int i = 0; i < 200; ++i) {
    const uint32_t miss_one_in = i % 4 == 0 ? 100000 : 5 + static_cast<uint32_t>(rng() % 200);
    const uint32_t long_one_in = i % 3 == 0 ? 100000 : 20 + static_cast<uint32_t>(rng() % 2000);
    const std::string line = digits_statement(rng, miss_one_in, long_one_in);
    static const uint32_t kProperty[] = {2, 2, 2, 0, 12, 166, 999, 1000};
    const uint32_t property = kProperty[rng() % 8];
    SCOPED_TRACE("statement " + std::to_string(i) + ", property " + std::to_string(property));
    for (size_t start = 7; start < line.size(); start += 1 + rng() % 700) {
      size_t end = 0;
      const size_t n = read_sparse_run(line, start, property, kept.data(), &end);
      // The stretch by the contract.
      const size_t blocks = std::min<size_t>(line.size() - start, 4096) / 64;
      size_t n_blocks = 0;
      while (n_blocks < blocks &&
             std::all_of(line.begin() + static_cast<std::ptrdiff_t>(start + 64 * n_blocks),
                         line.begin() + static_cast<std::ptrdiff_t>(start + 64 * n_blocks + 64),
                         [](char c) {
                           return (c >= '0' && c <= '9') || c == ',' || c == '(' || c == ')';
                         })) {
        ++n_blocks;
      }
      const size_t last_close = line.substr(start, 64 * n_blocks).rfind(')');
      size_t stretch = last_close == std::string::npos ? 0 : last_close + 1;
      if (property > 999 || blocks < 2 ||
          line.substr(start, stretch).find_first_not_of("0123456789") == std::string::npos) {
        stretch = 0;
      }
      size_t run = 0;
      for (size_t k = start; k < start + stretch; ++k) {
        run = line[k] >= '0' && line[k] <= '9' ? run + 1 : 0;
        if (run >= 10) stretch = 0;
      }
      ASSERT_EQ(end, start + stretch) << "start " << start;
      std::vector<std::string> want_kept, got_kept;
      for (size_t pos = start;;) {
        const auto m = regex_match_from(patterns, Form::kIntegerProperty, line, pos);
        if (!m || m->start >= end) break;
        ASSERT_LE(m->end, end);
        for (const std::string& field : m->fields)
          ASSERT_NE(field.find_first_not_of("0123456789"), 0u) << field;
        if (std::stoul(m->fields[1]) == property)
          want_kept.push_back(m->fields[0] + " " + m->fields[2]);
        pos = m->end;
      }
      for (size_t k = 0; k < n; ++k) {
        ASSERT_EQ(kept[k].property, property);
        got_kept.push_back(std::to_string(kept[k].object) + " " + std::to_string(kept[k].value));
      }
      ASSERT_EQ(got_kept, want_kept) << "start " << start;
      if (stretch > 0) ++stretches;
      read += n;
    }
  }
  EXPECT_GT(stretches, 500u);
  EXPECT_GT(read, 2000u);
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
    for (const Form form : {Form::kWeenie, Form::kIntegerProperty}) {
      const auto expected = all_matches(*compiled, form, line, /*regex_only=*/true);
      EXPECT_EQ(all_matches(*compiled, form, line, /*regex_only=*/false), expected);
    }
  }
}

TEST(TupleMatcher, DecidesAsciiLinesItselfAndHandsOverOtherwise) {
  RowPatterns::Match m;
  size_t from = 0;
  EXPECT_EQ(fast_find(Form::kWeenie, "x(5,'Caf\xC3\xA9',10,'y')", 0, &m, &from), FastFind::kMatch);
  EXPECT_EQ(m.group[2], "Caf\xC3\xA9");
  EXPECT_EQ(fast_find(Form::kDecimalProperty, "(1,5,64,0.5)", 0, &m, &from), FastFind::kMatch);
  EXPECT_EQ(fast_find(Form::kIntegerProperty, "(1,5,64,0.5)", 0, &m, &from), FastFind::kNoMatch);
  EXPECT_EQ(fast_find(Form::kIntegerProperty,
                      "(1,5,2,3) (1,\xC2\xA0"
                      "5,2,3)",
                      10, &m, &from),
            FastFind::kUndecided);
  EXPECT_EQ(from, 10u);
}

}  // namespace
}  // namespace korvane
