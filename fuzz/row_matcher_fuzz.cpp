// The hand-written row matcher against the regular-expression engine: on any line the
// scanner would hand to a row handler (valid UTF-8, no line feed), RowPatterns::find and
// RowPatterns::find_with_regex must find the same matches, with the same groups and the same
// resume point, walking the whole line from left to right, for each tuple form; and the row
// handlers, which read plain tuples without a search, must send what the engine's matches
// give.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "creatures/row_patterns.h"
#include "creatures/scanner.h"
#include "creatures/statement.h"
#include "fuzz/fuzz_support.h"
#include "support/utf8.h"

namespace {

using korvane::RowPatterns;
using korvane::fuzz::fail;

const char* form_name(korvane::TupleForm form) {
  switch (form) {
    case korvane::TupleForm::kWeenie:
      return "weenie";
    case korvane::TupleForm::kDecimalProperty:
      return "decimal property";
    case korvane::TupleForm::kIntegerProperty:
      return "integer property";
  }
  return "?";
}

// A group as "unset" or "[begin,end)", offsets into `line`.
std::string describe(std::string_view line, std::string_view group) {
  if (group.data() == nullptr) return "unset";
  const auto begin = static_cast<size_t>(group.data() - line.data());
  return "[" + std::to_string(begin) + "," + std::to_string(begin + group.size()) + ")";
}

void compare(korvane::TupleForm form, std::string_view line, size_t start,
             const RowPatterns::Match& fast, const RowPatterns::Match& regex) {
  const std::string where =
      std::string(form_name(form)) + " search from " + std::to_string(start) + ": ";
  if (fast.end != regex.end) {
    fail(where + "end " + std::to_string(fast.end) + " (find) vs " + std::to_string(regex.end) +
         " (regex)");
  }
  for (int g = 0; g < RowPatterns::kMaxGroups; ++g) {
    const std::string a = describe(line, fast.group[g]);
    const std::string b = describe(line, regex.group[g]);
    if (a != b) {
      fail(where + "group " + std::to_string(g) + " " + a + " (find) vs " + b + " (regex)");
    }
  }
}

// What a row handler sends, in order, with the values' exact bits.
struct RecordingSink final : korvane::RowSink {
  void add_creature(uint32_t id, std::string_view name) override {
    log += "add " + std::to_string(id) + " " + std::string(name) + "\n";
  }
  void set_resist(uint32_t id, korvane::DamageType type, double value) override {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    log += "resist " + std::to_string(id) + " " + std::to_string(static_cast<int>(type)) + " " +
           std::to_string(bits) + "\n";
  }
  void set_creature_type(uint32_t id, uint32_t value) override {
    log += "type " + std::to_string(id) + " " + std::to_string(value) + "\n";
  }
  std::string log;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RowPatterns patterns = [] {
    auto compiled = korvane::compile_row_patterns();
    if (!compiled) fail("the row patterns do not compile: " + compiled.error().message());
    return std::move(*compiled);
  }();

  // An owned copy, so that every group is a view into one buffer the search cannot see past.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string_view line(text);
  if (line.find('\n') != std::string_view::npos || !korvane::is_valid_utf8(line)) return -1;

  for (const korvane::TupleForm form : korvane::kTupleForms) {
    size_t start = 0;
    while (start <= line.size()) {
      RowPatterns::Match fast;
      RowPatterns::Match regex;
      const bool found = patterns.find(form, line, start, &fast);
      const bool found_by_regex = patterns.find_with_regex(form, line, start, &regex);
      if (found != found_by_regex) {
        fail(std::string(form_name(form)) + " search from " + std::to_string(start) + ": " +
             (found ? "find matches, the regex does not" : "the regex matches, find does not"));
      }
      if (!found) break;
      compare(form, line, start, fast, regex);
      if (fast.end <= start) fail("the search does not move on");
      start = fast.end;
    }
  }

  // The row handlers read plain tuples one after another without a search: they must send
  // what the engine's matches give, value bits included, and fail the same way.
  static const RowPatterns reference = [] {
    auto compiled = korvane::compile_row_patterns(korvane::Matcher::kRegexOnly);
    if (!compiled) fail("the row patterns do not compile: " + compiled.error().message());
    return std::move(*compiled);
  }();
  for (const korvane::StatementFacts& statement : korvane::kStatements) {
    RecordingSink fast_sink;
    RecordingSink regex_sink;
    const auto handle = [&](const RowPatterns& p, korvane::RowSink& sink) {
      return korvane::apply_statement_rows(p, statement.statement, line, sink);
    };
    const korvane::Status a = handle(patterns, fast_sink);
    const korvane::Status b = handle(reference, regex_sink);
    if (fast_sink.log != regex_sink.log || a.ok() != b.ok() ||
        (!a.ok() && a.error().message() != b.error().message())) {
      fail(std::string(statement.table) + " rows differ from the engine's");
    }
  }
  return 0;
}
