/*
 * Builds JSON text by appending to one string, either compact or indented by two spaces a level. A
 * stack of flags, one for each open object, gives both the nesting depth and whether a comma is
 * due, so calls must nest: begin_object(), name() before each value, then end_object(). Strings
 * and doubles are formatted by free functions that work without a writer.
 */
#include "output/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace korvane {

void JsonWriter::begin_object() {
  out_ += '{';
  has_members_.push_back(false);
}

void JsonWriter::end_object() {
  // Popped before the indent is computed, so the closing brace sits one level left of the members.
  // An empty object stays {} in both styles.
  const bool had_members = has_members_.back();
  has_members_.pop_back();
  if (had_members && style_ == JsonStyle::kPretty) {
    out_ += '\n';
    out_.append(2 * has_members_.size(), ' ');
  }
  out_ += '}';
}

void JsonWriter::name(std::string_view name) {
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (style_ == JsonStyle::kPretty) {
    out_ += '\n';
    out_.append(2 * has_members_.size(), ' ');
  }
  append_json_string(out_, name);
  out_ += style_ == JsonStyle::kPretty ? ": " : ":";
}

void JsonWriter::value(std::string_view text) { append_json_string(out_, text); }

void JsonWriter::value(uint32_t number) { out_ += std::to_string(number); }

void JsonWriter::value(double number) { append_json_double(out_, number); }

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Characters that need no escape are copied in runs, not one by one.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up don't compare as below 0x20: UTF-8 passes through
    // unchanged and unchecked.
    const auto c = static_cast<unsigned char>(text[i]);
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
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_json_double(std::string& out, double value) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign bit, not a comparison with zero, so that negative zero comes out as -0.0.
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "1.5e+300" or "1e-06".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // Parsing drops the zero padding: "-06" becomes -6, and 1e-06 is written as 1e-6.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const auto int_len = static_cast<size_t>(exponent) + 1;
      // Digits "15" with exponent 3 are padded to 1500.0; with exponent 0 they are split into 1.5.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      // For 1.5e-03 the exponent -3 gives two zeros, hence 0.0015.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
}

}  // namespace korvane
