#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/json_text.h"

namespace korvane::testing {

// Appends JSON objects to a string a token at a time, in either style: the plain way of
// writing a document, which the tests hold the document's renderer against.
class JsonWriter {
 public:
  JsonWriter(std::string& out, JsonStyle style) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  // Starts a member; its value follows through one of the value calls or begin_object().
  void name(std::string_view name);

  void value(std::string_view text);
  void value(uint32_t number);
  void value(double number);

 private:
  std::string& out_;
  JsonStyle style_;
  std::vector<bool> has_members_;  // one per open object
};

}  // namespace korvane::testing
