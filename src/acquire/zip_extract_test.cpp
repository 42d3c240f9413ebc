#include "acquire/zip_extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace korvane {
namespace {

using namespace korvane::testing;

std::string dump_text() {
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "INSERT INTO `weenie` VALUES (" + std::to_string(i) + ",'Creature " +
            std::to_string(i * 7919 % 1000) + "',10,'x');\n";
  }
  return text;
}

class ExtractZip : public ::testing::Test {
 protected:
  ExtractZip() : cwd_(dir_.path()) {}
  TempDir dir_;
  ScopedChdir cwd_;
};

TEST_F(ExtractZip, EveryCompressionMethodGivesTheOriginalBytes) {
  const std::string text = dump_text();
  write_file("source.txt", text);
  for (const char* method : {"stored", "deflate", "bzip2", "lzma", "xz", "zstd", "ppmd"}) {
    for (const bool zip64 : {false, true}) {
      SCOPED_TRACE(std::string(method) + (zip64 ? " zip64" : ""));
      make_zip("a.zip",
               std::string(R"({"zip64": )") + (zip64 ? "true" : "false") +
                   R"(, "entries": [{"name": "world.sql", "src": "source.txt", "method": ")" +
                   method + R"("}]})");
      auto path = extract_zip("a.zip");
      ASSERT_TRUE(path.ok()) << path.error().message();
      EXPECT_EQ(*path, dir_.path() + "/world.sql");
      EXPECT_EQ(read_file("world.sql"), text);
      ::unlink("world.sql");
    }
  }
}

TEST_F(ExtractZip, EntryNamesAreDecodedAsTheFormatSays) {
  // 0x94 is "ö" in code page 437; the UTF-8 flag makes the same name UTF-8.
  make_zip("cp437.zip", R"({"entries": [{"name_hex": "77946c642e73716c", "text": "a"}]})");
  auto path = extract_zip("cp437.zip");
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, dir_.path() + "/w\xC3\xB6ld.sql");
  make_zip("utf8.zip", R"({"entries": [{"name": "caf\u00e9.sql", "utf8": true, "text": "b"}]})");
  path = extract_zip("utf8.zip");
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(read_file("caf\xC3\xA9.sql"), "b");
}

TEST_F(ExtractZip, RefusesToWriteOverTheArchive) {
  make_zip("world.sql", R"({"entries": [{"name": "world.sql", "text": "x"}]})");
  const std::string before = read_file("world.sql");
  auto path = extract_zip("world.sql");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message(),
            "cannot extract world.sql: the output file is the archive being read");
  EXPECT_EQ(read_file("world.sql"), before);
}

}  // namespace
}  // namespace korvane
