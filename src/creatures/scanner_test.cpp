#include "creatures/scanner.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace korvane {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

TEST(FindStatement, FirstTextInOrderWins) {
  struct Case {
    std::string line;
    Statement statement;
  };
  const Case cases[] = {
      {"INSERT INTO `weenie` VALUES (1,'a',10,'b');", Statement::kWeenie},
      {"insert into `WEENIE` values", Statement::kWeenie},
      {"InSeRt InTo `Weenie_Properties_Float` VALUES", Statement::kFloat},
      {"INSERT INTO `weenie_properties_int` VALUES", Statement::kInt},
      {"INSERT INTO `weenie`VALUES (1,'a',10,'b');", Statement::kNone},
      {"INSERT INTO `weenie_properties_int64` VALUES", Statement::kNone},
      {"INSERT INTO  `weenie` VALUES", Statement::kNone},
      {"INSERT INTO `landblock_instance` VALUES (1,'`weenie` ')", Statement::kNone},
      {"/* insert into `weenie` */", Statement::kWeenie},
      {"INSERT INTO `weenie_properties_int` (1,1,2,3) insert into `weenie` ", Statement::kWeenie},
      {"INSERT INTO `weenie_properties_int` x INSERT INTO `weenie_properties_float` y",
       Statement::kFloat},
      {"INSERT INTO `weenie_properties_float` x INSERT INTO `weenie_properties_int` y",
       Statement::kFloat},
      {"INSERT \xE2\x84\xAA INTO `weenie` ", Statement::kNone},  // KELVIN SIGN
      {"\xC4\xB0NSERT INTO `weenie` ", Statement::kNone},        // dotted capital I
      {"`", Statement::kNone},
      {"", Statement::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(find_statement(c.line), c.statement);
  }
}

TEST(ParseSqlFile, ReadsLinesInEveryLayout) {
  TempDir dir;
  const std::string path = dir.file("dump.sql");
  write_file(
      path,
      "-- header\r\n"
      "INSERT INTO `weenie_properties_float` VALUES (1,5,64,0.25);\r\n"  // before its creature
      "insert into `Weenie` VALUES (5,'Alpha',10,'x'),(6,'Beta',10,'x');\r\n"
      "INSERT INTO `weenie_properties_float` VALUES\r\n"
      "(2,6,64,0.5);\r\n"  // continuation line
      "INSERT INTO `weenie_properties_float` VALUES (3,5,67,0.75);\r\n"
      "INSERT INTO `weenie_properties_int` VALUES (1,5,2,31)");  // no final newline
  auto table = parse_sql_file(path);
  ASSERT_TRUE(table.ok()) << table.error().message();
  ASSERT_EQ(table->size(), 2u);
  auto& alpha = (*table)[5];
  EXPECT_EQ(alpha.resists.find(DamageType::kSlash), std::nullopt);
  EXPECT_EQ(alpha.resists.find(DamageType::kFire), 0.75);
  EXPECT_EQ(alpha.creature_type, 31u);
  EXPECT_TRUE((*table)[6].resists.empty());

  write_file(path, "");
  auto empty = parse_sql_file(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ParseSqlFile, LongLinesAcrossBufferRefills) {
  TempDir dir;
  const std::string path = dir.file("dump.sql");
  std::string weenies = "INSERT INTO `weenie` VALUES ";
  std::string floats = "INSERT INTO `weenie_properties_float` VALUES ";
  for (uint32_t id = 1; id <= 40000; ++id) {
    weenies += "(" + std::to_string(id) + ",'creature_" + std::to_string(id) + "',10,'x'),";
    floats += "(" + std::to_string(id) + "," + std::to_string(id) + ",64,0.5),";
  }
  write_file(path, std::string(300000, 'z') + "\n" + weenies + ";\n" + floats + ";\n");
  auto table = parse_sql_file(path);
  ASSERT_TRUE(table.ok()) << table.error().message();
  ASSERT_EQ(table->size(), 40000u);
  EXPECT_EQ((*table)[40000].name, "creature_40000");
  EXPECT_EQ((*table)[1].resists.find(DamageType::kSlash), 0.5);
  EXPECT_EQ((*table)[40000].resists.find(DamageType::kSlash), 0.5);
}

TEST(ParseSqlFile, Errors) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"INSERT INTO `weenie` VALUES (5,'A',10,'x');\nbad \xFF byte\n",
       "stream did not contain valid UTF-8"},
      {"INSERT INTO `weenie_properties_int` VALUES (1,2,3,4294967296);\n",
       "number too large to fit in target type"},
      {"INSERT INTO `weenie` VALUES (\xDB\xB5,'A',10,'x');\n", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(dir.file("dump.sql"), c.content);
    auto table = parse_sql_file(dir.file("dump.sql"));
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().message(), c.error);
  }
  auto missing = parse_sql_file(dir.file("missing.sql"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvane
