/*
 * Checks what parsing a chunk yields: its progress, its list of table changes and its first error.
 * Fixed cases pin down the counts and the order in which changes are applied. The largest test
 * compares the block-wise sweep with line_by_line(), a plain reading of one line at a time, over
 * texts with awkward pieces inserted at many offsets. Both sides are reduced by summary() to one
 * string, so that a difference in progress, error or resulting table shows up in a single
 * comparison.
 */
#include "creatures/chunk_parser.h"

#include <gtest/gtest.h>

#include "creatures/scanner.h"
#include "reference_scan.h"
#include "support/utf8.h"

namespace korvane {
namespace {

TEST(ParseChunkText, ProgressCountsLinesWithoutTheirEnds) {
  auto patterns = compile_row_patterns();
  ASSERT_TRUE(patterns.ok());
  struct Case {
    std::string chunk;
    uint64_t progress;
    size_t changes;
    std::string error;
  };
  // Progress is each line's length without its end, plus one: "ab\r\ncd\n" gives 3 + 3 = 6. Only
  // one "\r" is dropped, so "\r\r\n\n" gives 2 + 1 = 3. A failing line is counted in full, but
  // nothing after it is. Changes found before an unreadable field stay in the list: the last case
  // keeps its creature and the first int row, hence 2.
  const Case cases[] = {
      {"", 0, 0, ""},
      {"\n", 1, 0, ""},
      {"ab\r\ncd\n", 6, 0, ""},
      {"ab\r", 4, 0, ""},  // a last line without "\n" keeps its "\r"
      {"\r\r\n\n", 3, 0, ""},
      {"INSERT INTO `weenie` VALUES (5,'A',10,'x'),(6,'B',10,'y');\r\n"
       "INSERT INTO `weenie_properties_float` VALUES (1,5,64,0.5),(2,5,99,1),(3,7,166,2)\n"
       "INSERT INTO `weenie_properties_int` VALUES (1,5,2,31),(2,5,3,1)",
       59 + 81 + 64, 5, ""},
      {"ok\nbad \xC3\n(never read)\n", 3 + 6, 0, "stream did not contain valid UTF-8"},
      {"INSERT INTO `weenie` VALUES (5,'A',10,'x');\n"
       "INSERT INTO `weenie_properties_int` VALUES (1,5,2,31),(1,5,2,99999999999)\nmore\n",
       44 + 74, 2, "number too large to fit in target type"},
  };
  // Shared by the cases on purpose of clearing: the case with 5 changes is followed by one that
  // expects 0, so leftovers would fail it.
  ParsedChunk parsed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    parse_chunk_text(*patterns, c.chunk, &parsed);
    EXPECT_EQ(parsed.progress, c.progress);
    EXPECT_EQ(parsed.changes.size(), c.changes);
    EXPECT_EQ(parsed.error ? parsed.error->message() : "", c.error);
  }
}

TEST(ParseChunkText, ChangesApplyInLineOrder) {
  auto patterns = compile_row_patterns();
  ASSERT_TRUE(patterns.ok());
  ParsedChunk parsed;
  // The names in the list are views into this text. A string literal lives for the whole program,
  // so they are still valid when the changes are applied below.
  parse_chunk_text(
      *patterns,
      "INSERT INTO `weenie_properties_float` VALUES (1,5,64,0.25)\n"  // before its creature
      "INSERT INTO `weenie` VALUES (5,'A',10,'x')\n"
      "INSERT INTO `weenie_properties_float` VALUES (1,5,64,0.5),(2,5,64,0.75)\n"
      "INSERT INTO `weenie_properties_int` VALUES (1,5,2,31)\n"
      "INSERT INTO `weenie` VALUES (6,'B',10,'x')\n",
      &parsed);
  ASSERT_FALSE(parsed.error);
  CreatureTable table;
  CreatureUpdater updater(table);
  parsed.changes.apply_to(updater);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[5].name, "A");
  EXPECT_EQ(table[5].creature_type, 31u);
  // Creature 5 is given 0.5 and then 0.75 for the same resist; the later row must win, which holds
  // only if the order is kept.
  EXPECT_EQ(table[5].resists.find(DamageType::kSlash), 0.75);
  EXPECT_EQ(table[6].name, "B");
}

// What a run of lines gives, as text that compares whole: the progress, the error, and the
// table that the changes make.
std::string summary(uint64_t progress, const std::optional<Error>& error, const RowChanges& changes) {
  CreatureTable table;
  CreatureUpdater updater(table);
  changes.apply_to(updater);
  std::string out = std::to_string(progress) + " " + (error ? error->message() : "ok");
  // Only ids 0 to 9 are looked at, which covers the ids 1 to 7 used in the sweep test's texts.
  for (uint32_t id = 0; id < 10; ++id) {
    if (!table.contains(id)) continue;
    const CreatureResists& c = table.at(id);
    out += " " + std::to_string(id) + ":" + c.name + ":" + std::to_string(c.creature_type);
    if (const auto v = c.resists.find(DamageType::kSlash)) out += ":" + std::to_string(*v);
  }
  return out;
}

// The same lines taken one by one, each checked whole for UTF-8 and tested for its
// statement on its own.
std::string line_by_line(const RowPatterns& patterns, std::string_view text) {
  RowChanges changes;
  uint64_t progress = 0;
  std::optional<Error> error;
  while (!text.empty() && !error) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // A "\r" belongs to the line end only when a "\n" followed it; the last line without one keeps
    // it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Counted before the UTF-8 check, because the sweep also counts the line on which it fails.
    progress += line.size() + 1;
    if (!is_valid_utf8(line)) {
      error = Error("stream did not contain valid UTF-8");
    } else if (Status s = testing::apply_sql_line(patterns, line, changes); !s) {
      error = std::move(s).error();
    }
  }
  return summary(progress, error, changes);
}

TEST(ParseChunkText, SweepGivesTheLineByLineOutcomeAtEveryOffset) {
  auto patterns = compile_row_patterns();
  ASSERT_TRUE(patterns.ok());
  // Lines that the pieces below are put into, at every offset across two 64-byte blocks.
  const std::string lines[] = {
      std::string(150, 'a'),
      "INSERT INTO `weenie` VALUES (1,'one',10,'x'),(2,'two',10,'y'),(3,'three',6,'z');",
      "INSERT INTO `weenie_properties_int` VALUES (1,1,2,31),(2,2,2,32),(3,1,2,33),(4,2,2,34)",
  };
  const std::string pieces[] = {
      "\xC3\xA9", "\xC3\xA9\xC3\xA9", "\xC2\x80x\xDF\xBF", "\xE2\x82\xAC", "\xF0\x9F\x92\x85",
      "\xC3", "\xA9", "\x80", "\xC3\xC3\xA9", "\xC3\xC0", "\xC1\xBF", "\xC0\xAF", "\xE0\x80\xAF",
      "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80", "\xFF", "\xF0\x9F\x92\x85\xFF",
      "\xC3\xA9\x80", "\n", "\r\n", "\r", "`", "\n\xC3\xA9\n",
      "INSERT INTO `weenie` VALUES (5,'five',10,'x')", "insert into `weenie_properties_int` ",
      "\ninsert into `weenie` (6,'six',10,'q')\n", "(7,'seven',10,'w')"};
  for (const std::string& line : lines) {
    for (const std::string& piece : pieces) {
      // Offsets up to 140 pass the block boundaries at 64 and 128; a line shorter than that ends
      // the loop at its own length.
      for (size_t at = 0; at <= 140 && at <= line.size(); ++at) {
        // Three copies give one line ended by "\n", one by "\r\n" and one with no end at all.
        const std::string plain = line + "\n" + line + "\r\n" + line;
        std::string once = plain;
        once.insert(at, piece);
        // Twice, 64 bytes apart, so that one sequence may run on from a block into the next.
        std::string twice = once;
        twice.insert(std::min(twice.size(), at + 64), piece);
        // Among the last bytes, which are fewer than a block.
        std::string last = plain;
        // The piece lands 0 to 39 bytes before the end, 0 meaning that it is appended. A sequence
        // cut short there, such as "\xE2\x82", then has no bytes after it.
        last.insert(last.size() - at % 40, piece);
        for (const std::string& text : {once, twice, last}) {
          SCOPED_TRACE(::testing::PrintToString(text));
          ParsedChunk parsed;
          parse_chunk_text(*patterns, text, &parsed);
          ASSERT_EQ(summary(parsed.progress, parsed.error, parsed.changes),
                    line_by_line(*patterns, text));
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvane
