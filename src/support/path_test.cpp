/*
 * Checks the path helpers against tables of inputs and expected results. Each test walks its table
 * and traces the input at hand, so that a failure names the row it came from. No files are needed,
 * as the helpers work on the text alone.
 */
#include "support/path.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Path, FileNameAndExtension) {
  struct Case {
    const char* path;
    std::optional<std::string_view> name;
    std::optional<std::string_view> extension;
  };
  // std::nullopt and "" are different answers here: "dump" has no extension, while "dump." has an
  // empty one.
  const Case cases[] = {
      {"dump.zip", "dump.zip", "zip"},         {"dir/a.tar.zip", "a.tar.zip", "zip"},
      {"dump.zip/", "dump.zip", "zip"},        {"dump.zip//", "dump.zip", "zip"},
      {"dump.zip/.", "dump.zip", "zip"},       {"dump.ZIP", "dump.ZIP", "ZIP"},
      {"dump.zip.sql", "dump.zip.sql", "sql"}, {".zip", ".zip", std::nullopt},
      {"dump", "dump", std::nullopt},          {"dump.", "dump.", ""},
      {"..", std::nullopt, std::nullopt},      {"a/..", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},       {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},        {"/usr/bin/korvane", "korvane", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_file_name(c.path), c.name);
    EXPECT_EQ(path_extension(c.path), c.extension);
  }
}

TEST(Path, PlainRelativePaths) {
  struct Case {
    const char* path;
    bool plain;
  };
  // The dots count only as a whole component: "..world.sql" and "a/..b/c.sql" pass, "a/.." does
  // not.
  const Case cases[] = {
      {"world.sql", true},   {"a/world.sql", true},   {"..world.sql", true},
      {"a/..b/c.sql", true}, {"../world.sql", false}, {"/tmp/world.sql", false},
      {"a/../b.sql", false}, {"a/..", false},         {"..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_plain_relative_path(c.path), c.plain);
  }
}

// Names from outside: what names a file in the current folder, and what a control character
// (cut at a NUL by the system, or a terminal command) or a folder part disqualifies.
TEST(Path, PlainFileNames) {
  using namespace std::string_view_literals;
  // Both checks run on each name, which tells apart names refused for a control character from
  // those refused for their form, such as "sub/w.zip".
  struct Case {
    std::string_view name;
    bool plain;
    bool control;
  };
  // The sv suffix keeps the bytes after the NUL, which a plain literal would lose on conversion.
  // C2 9B encodes U+009B, inside the C1 range, while C2 A0 is U+00A0, the first code point past
  // it.
  const Case cases[] = {
      {"world.zip", true, false},          {"w\xc3\xa9lt.zip", true, false},
      {"..world.zip", true, false},        {"a b.zip", true, false},
      {"victim.txt\0.zip"sv, false, true}, {"w\x1b[2J.zip", false, true},
      {"w\x7f.zip", false, true},          {"w\xc2\x9b.zip", false, true},
      {"w\xc2\xa0.zip", true, false},     {"w\n.zip", false, true},
      {"sub/w.zip", false, false},         {".ssh/authorized_keys", false, false},
      {"/tmp/w.zip", false, false},        {"", false, false},
      {".", false, false},                 {"..", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_plain_file_name(c.name), c.plain);
    EXPECT_EQ(has_control_character(c.name), c.control);
  }
}

}  // namespace
}  // namespace korvane
