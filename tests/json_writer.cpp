#include "json_writer.h"

namespace korvane::testing {

void JsonWriter::begin_object() {
  out_ += '{';
  has_members_.push_back(false);
}

void JsonWriter::end_object() {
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

}  // namespace korvane::testing
