// JSON numbers: for any 64-bit double, append_json_double writes "null" when it is not
// finite, and otherwise text that reads back to the same bits, with the shortest digits
// (those of std::to_chars) laid out plainly for decimal exponents -5 to 15 and in exponent
// notation outside them.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "output/json_text.h"

namespace {

// The layout rule written out on its own: `digits` are the significant digits (no leading
// or trailing zeros), `exponent` the decimal exponent of the first one.
std::string expected_text(bool negative, const std::string& digits, int exponent) {
  std::string out = negative ? "-" : "";
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      return out + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    const auto whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole)
      return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + (exponent < 0 ? "e-" : "e+") + std::to_string(std::abs(exponent));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvane::fuzz::check;
  if (size != sizeof(double)) return -1;
  double value = 0;
  std::memcpy(&value, data, sizeof value);

  std::string text = "prefix";
  korvane::append_json_double(text, value);
  check(text.compare(0, 6, "prefix") == 0, "the text before the number was changed");
  text.erase(0, 6);

  if (!std::isfinite(value)) {
    check(text == "null", "a value that is not finite gave " + text);
    return 0;
  }

  // Reads back to the same bits, negative zero included.
  double back = 0;
  const auto read = std::from_chars(text.data(), text.data() + text.size(), back);
  check(read.ec == std::errc() && read.ptr == text.data() + text.size(),
        "the text does not read back as a number: " + text);
  check(std::memcmp(&back, &value, sizeof value) == 0, "the text reads back differently: " + text);

  // The shortest round-trip digits and exponent, from std::to_chars.
  std::string expected;
  if (value == 0) {
    expected = std::signbit(value) ? "-0.0" : "0.0";
  } else {
    char buf[64];
    const auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    const size_t e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e)) {
      if (c != '.') digits += c;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    expected = expected_text(std::signbit(value), digits, std::stoi(sci.substr(e + 1)));
  }
  check(text == expected, "wrote " + text + ", expected " + expected);
  return 0;
}
