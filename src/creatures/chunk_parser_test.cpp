#include "creatures/chunk_parser.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ParseChunk, ProgressCountsLinesWithoutTheirEnds) {
  auto patterns = compile_row_patterns();
  ASSERT_TRUE(patterns.ok());
  struct Case {
    std::string chunk;
    uint64_t progress;
    size_t changes;
    std::string error;
  };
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
  ParsedChunk parsed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    parse_chunk(*patterns, c.chunk, &parsed);
    EXPECT_EQ(parsed.progress, c.progress);
    EXPECT_EQ(parsed.changes.size(), c.changes);
    EXPECT_EQ(parsed.error ? parsed.error->message() : "", c.error);
  }
}

TEST(ParseChunk, ChangesApplyInLineOrder) {
  auto patterns = compile_row_patterns();
  ASSERT_TRUE(patterns.ok());
  ParsedChunk parsed;
  parse_chunk(*patterns,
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
  EXPECT_EQ(table[5].resists.find(DamageType::kSlash), 0.75);
  EXPECT_EQ(table[6].name, "B");
}

}  // namespace
}  // namespace korvane
