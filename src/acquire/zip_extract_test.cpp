/*
 * Runs extract_zip on ZIP archives built from JSON descriptions and checks three things: the path
 * returned, the bytes on disk and the exact error text. Each test works inside a temporary
 * directory that the fixture makes current, because extract_zip writes its output relative to the
 * working directory. The cases cover good archives in several methods and layouts, then damaged
 * entries that fail but leave a file behind, then an output path that is the archive itself.
 */
#include "acquire/zip_extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace korvane {
namespace {

using namespace korvane::testing;

// Builds 400 INSERT lines that repeat their frame but differ in their numbers: i = 1 gives 919 and
// i = 2 gives 838, since only the last three digits of the product are kept.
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
  // The order of these two members matters: cwd_ is built from dir_.path(), so dir_ must be
  // declared first, and it is also destroyed last.
  TempDir dir_;
  ScopedChdir cwd_;
};

TEST_F(ExtractZip, EveryCompressionMethodGivesTheOriginalBytes) {
  const std::string text = dump_text();
  write_file("source.txt", text);
  // Seven methods, each with and without ZIP64, make 14 archives. The output is unlinked after
  // each pass, so a later pass cannot succeed on an earlier one's file.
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

// The Deflate road reads the archive's directory itself; a bad CRC-32 reported in our own words
// shows that an entry took it. Each layout pairs the entry with its own record.
TEST_F(ExtractZip, DeflateEntriesPairWithTheirRecordsInAnyLayout) {
  // This is a JSON fragment without its outer braces, so that the options of a layout, which end
  // in a comma, can be put in front of it.
  const std::string entries =
      R"("entries": [{"name": "readme.txt", "text": "read me"},
                     {"name": "x.sql", "text": "SELECT 'x';\n"},
                     {"name": "y.sql", "text": "SELECT 'y';\n", "bad_crc": true}])";
  const struct {
    const char* layout;
    const char* options;
  } cases[] = {
      {"plain", ""},
      {"zip64", R"("zip64": true, )"},
      {"self-extractor stub", R"("prefix": "#!/bin/sh\nexit 1\n", )"},
      {"archive comment", R"("comment": "made for the tests", )"},
      // libarchive takes the entries in data order: x.sql first, although the directory
      // lists y.sql (whose CRC-32 is wrong) first.
      {"directory in another order", R"("cd_order": [2, 0, 1], )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    make_zip("a.zip", std::string("{") + c.options + entries + "}");
    auto path = extract_zip("a.zip");
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(*path, dir_.path() + "/x.sql");
    EXPECT_EQ(read_file("x.sql"), "SELECT 'x';\n");

    // With x.sql renamed the damaged y.sql is the one extracted.
    std::string others = entries;
    // The first match is the entry's name, and the new name no longer ends in ".sql", so the
    // search goes on to y.sql.
    others.replace(others.find("x.sql"), 5, "x.txt");
    make_zip("b.zip", std::string("{") + c.options + others + "}");
    path = extract_zip("b.zip");
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message(), "cannot extract y.sql: CRC-32 mismatch");
    // The call fails, yet all the decoded bytes are in the file: a checksum can be judged only
    // after the last of them.
    EXPECT_EQ(read_file("y.sql"), "SELECT 'y';\n");
  }
}

TEST_F(ExtractZip, DamagedDataFailsAfterTheOutputExists) {
  const std::string text = dump_text();
  write_file("source.txt", text);
  const std::string size = std::to_string(text.size());
  const struct {
    const char* method;
    // A JSON member pasted into the entry. In the "xor" case, value 2 flips the low bit of the
    // block type, held in bits 1 and 2 of the first byte, turning type 2 into 3.
    const char* damage;
    std::string error;
    // A recorded size one too large shows only when the data ends, after the whole text is out;
    // one too small is exceeded during decoding, which stops short.
    bool whole;  // the whole text was written before the failure
  } cases[] = {
      {"deflate", R"("bad_crc": true)", "CRC-32 mismatch", true},
      {"deflate", R"("cut": 20)", "compressed data ends early", false},
      // The first block's type becomes 3, which no stream may use.
      {"deflate", R"("xor": [[0, 2]])", "damaged Deflate data (invalid block)", false},
      {"deflate", R"("usize_delta": 1)",
       "uncompressed size mismatch (" + std::to_string(text.size() + 1) + " bytes recorded, " +
           size + " decoded)",
       true},
      {"deflate", R"("usize_delta": -1)",
       "uncompressed size mismatch (" + std::to_string(text.size() - 1) +
           " bytes recorded, more decoded)",
       false},
  };
  // Removing the last case's output first makes the file_exists check prove that this case created
  // the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.damage);
    ::unlink("world.sql");
    make_zip("bad.zip", std::string(R"({"entries": [{"name": "world.sql", "src": "source.txt", )") +
                            R"("method": ")" + c.method + R"(", )" + c.damage + "}]}");
    auto path = extract_zip("bad.zip");
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message(), "cannot extract world.sql: " + c.error);
    ASSERT_TRUE(file_exists("world.sql"));
    const std::string partial = read_file("world.sql");
    if (c.whole) {
      EXPECT_EQ(partial, text);
    } else {
      EXPECT_LT(partial.size(), text.size());
      // What was written before the failure must be an unaltered beginning of the text; an empty
      // file passes too.
      EXPECT_EQ(partial, text.substr(0, partial.size()));
    }
  }
}

TEST_F(ExtractZip, RefusesToWriteOverTheArchive) {
  make_zip("world.sql", R"({"entries": [{"name": "world.sql", "text": "x"}]})");
  // The bytes are kept for comparison, since the error alone would not show that the archive
  // escaped truncation.
  const std::string before = read_file("world.sql");
  auto path = extract_zip("world.sql");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().message(),
            "cannot extract world.sql: the output file is the archive being read");
  EXPECT_EQ(read_file("world.sql"), before);
}

}  // namespace
}  // namespace korvane
