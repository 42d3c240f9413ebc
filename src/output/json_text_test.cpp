/*
 * Checks the JSON text of single values: doubles formatted directly, doubles looked up through the
 * cache, and string literals. The direct formatter is pinned to literal texts first, and then
 * serves as the reference for the cached one.
 */
#include "output/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace korvane {
namespace {

TEST(JsonDouble, ShortestDigitsInPlainOrExponentForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Both limits of the plain form are tried from each side: 0.00001 and 1e15 are plain, 0.000001
  // and 1e16 take an exponent.
  const Case cases[] = {
      {1.0, "1.0"},
      {2.0, "2.0"},
      {30.0, "30.0"},
      {0.75, "0.75"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {1.25, "1.25"},
      {-0.25, "-0.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {0.00000015, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_json_double(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

// The texts of recent doubles are kept: a value met again, and values that share a slot,
// must each come out as if formatted afresh.
TEST(JsonDoubleTexts, RepeatedDoublesComeOutAsFormattedAfresh) {
  std::vector<double> values;
  for (int i = 0; i < 2000; ++i) {
    // These 2000 distinct values far exceed the 64 slots and force replacements, while the 37
    // reciprocals below keep coming back. The very first value, 0.0, meets an empty cache.
    values.push_back(i * 0.125);
    values.push_back(1.0 / (1 + i % 37));
    values.push_back(-std::ldexp(1.0, i % 1100 - 550));
  }
  values.push_back(0.0);
  // Equal to 0.0 in a comparison, but its text differs.
  values.push_back(-0.0);
  values.push_back(std::numeric_limits<double>::quiet_NaN());
  JsonDoubleTexts texts;
  for (const double value : values) {
    std::string fresh;
    append_json_double(fresh, value);
    // Compared at once, since the next lookup may overwrite the text.
    ASSERT_EQ(texts.text(value), fresh);
  }
}

TEST(JsonString, EscapesExactlyTheRequiredCharacters) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Strings with an explicit length do not end at an embedded NUL. DEL and UTF-8 bytes must pass
  // through unescaped.
  const Case cases[] = {
      {"Rat", "\"Rat\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"O\\'Brien", "\"O\\\\'Brien\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1b\x1f", 3), "\"\\u0001\\u001b\\u001f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"a/b \x7f caf\xC3\xA9 \xF0\x9F\x92\x85", "\"a/b \x7f caf\xC3\xA9 \xF0\x9F\x92\x85\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

}  // namespace
}  // namespace korvane
