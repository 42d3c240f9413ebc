#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// The longest text of a double in JSON (see append_json_double): a sign and "0.0000" before
// 17 digits, or a sign, 17 digits, a point and "e-324".
constexpr size_t kMaxJsonDoubleSize = 25;

// The compact form has no whitespace; the pretty form a two-space indent, ": " after names,
// "{}" for an empty object and no final line break.
enum class JsonStyle { kCompact, kPretty };

// The JSON text of doubles (see append_json_double), remembering the last few by a hash of
// their bits: a table holds few distinct values, each many times, and formatting one costs
// more than looking it up. A text is valid until the next call.
class JsonDoubleTexts {
 public:
  std::string_view text(double number);

 private:
  struct Cached {
    uint64_t bits = 0;
    uint8_t size = 0;  // 0: empty
    char text[kMaxJsonDoubleSize];
  };
  static constexpr size_t kCached = 64;
  std::array<Cached, kCached> cached_{};
};

// Appends a JSON string literal: quotes, backslash escapes for " and \, \b \t \n \f \r, and
// \u00XX for other control characters; everything else as its bytes.
void append_json_string(std::string& out, std::string_view text);

// Appends a double as JSON: the shortest round-trip digits, plain for decimal exponents -5
// to 15 (1.0, 0.00001), exponent notation otherwise (1e-6, 1.5e+300); "null" if not finite.
void append_json_double(std::string& out, double value);

}  // namespace korvane
