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

}  // namespace
}  // namespace korvane
