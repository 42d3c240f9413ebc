/*
 * Turns doubles and strings into JSON text. Both the direct and the remembered route for doubles
 * go through one formatter, so their texts agree; it takes the digits and exponent from
 * std::to_chars and lays them out anew. Strings are scanned once, with an escape written only
 * where JSON requires it.
 */
#include "output/json_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace korvane {

namespace {

// Writes append_json_double's text of `value` to `text`, which has room for
// kMaxJsonDoubleSize bytes; returns its size.
size_t format_json_double(double value, char* text) {
  if (!std::isfinite(value)) {
    std::memcpy(text, "null", 4);
    return 4;
  }
  char* p = text;
  // The sign bit is tested because -0.0 < 0 is false, and -0.0 must keep its sign.
  if (std::signbit(value)) *p++ = '-';
  value = std::fabs(value);
  if (value == 0.0) {
    *p++ = '0';
    *p++ = '.';
    *p++ = '0';
    return static_cast<size_t>(p - text);
  }
  // Shortest round-trip digits in scientific form, e.g. "1.5e+300" or "1e-06".
  char sci[32];
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  char digits[20];
  size_t count = 0;
  const char* e = sci;
  for (; *e != 'e'; ++e) {
    if (*e != '.') digits[count++] = *e;
  }
  const bool negative_exponent = e[1] == '-';
  int exponent = 0;
  // Skips the e and the sign, which the scientific form always has; "06" reads as 6.
  for (const char* d = e + 2; d < sci_end; ++d) exponent = exponent * 10 + (*d - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      // 30.0 has the digit 3 and exponent 1, so two integer places: one zero is filled in before
      // ".0". 123.456 has exponent 2 and is split after three digits.
      const auto int_len = static_cast<size_t>(exponent) + 1;
      if (count <= int_len) {
        p = std::copy_n(digits, count, p);
        p = std::fill_n(p, int_len - count, '0');
        *p++ = '.';
        *p++ = '0';
      } else {
        p = std::copy_n(digits, int_len, p);
        *p++ = '.';
        p = std::copy_n(digits + int_len, count - int_len, p);
      }
    } else {
      *p++ = '0';
      *p++ = '.';
      // 0.000015 has exponent -5, so four zeros stand between the point and 15.
      p = std::fill_n(p, -exponent - 1, '0');
      p = std::copy_n(digits, count, p);
    }
  } else {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      p = std::copy_n(digits + 1, count - 1, p);
    }
    *p++ = 'e';
    *p++ = negative_exponent ? '-' : '+';
    p = std::to_chars(p, text + kMaxJsonDoubleSize, negative_exponent ? -exponent : exponent).ptr;
  }
  return static_cast<size_t>(p - text);
}

}  // namespace

std::string_view JsonDoubleTexts::text(double number) {
  const uint64_t bits = std::bit_cast<uint64_t>(number);
  static_assert(kCached == 64, "the hash's top 6 bits choose the slot");
  Cached& cached = cached_[(bits * 0x9E3779B97F4A7C15) >> 58];
  // The size test is needed because 0.0 has all bits zero, just like an empty slot. Comparing bits
  // instead of values keeps 0.0 apart from -0.0 and lets a NaN match itself.
  if (cached.size == 0 || cached.bits != bits) {
    cached.bits = bits;
    cached.size = static_cast<uint8_t>(format_json_double(number, cached.text));
  }
  return {cached.text, cached.size};
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Characters that need no escape are copied in runs, not one by one.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Through unsigned char, UTF-8 bytes from 0x80 up count as large and are copied unchanged; as
    // negative chars they would look like control characters.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // Copies what follows the last escape, or the whole text if there was none.
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_json_double(std::string& out, double value) {
  char text[kMaxJsonDoubleSize];
  out.append(text, format_json_double(value, text));
}

}  // namespace korvane
