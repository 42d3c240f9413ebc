/*
 * Builds small archives in a temporary directory, reads their directory through a descriptor, and
 * compares records and data offsets with positions worked out by hand from the ZIP layout. The
 * records and data end that read_zip_directory returns are passed on to read_data_offset, so both
 * calls are checked against the same file. The failure tests change chosen bytes of a good archive
 * and expect the exact error message.
 */
#include "acquire/zip/zip_directory.h"

#include <gtest/gtest.h>

#include "support/file.h"
#include "test_support.h"

namespace korvane {

// Must stay in ZipRecord's own namespace: GoogleTest finds it by argument-dependent lookup, which
// would miss it in the unnamed namespace below.
void PrintTo(const ZipRecord& r, std::ostream* os) {
  *os << "{" << r.name << " flags " << r.flags << " method " << r.method << " crc " << r.crc32
      << " sizes " << r.compressed_size << "/" << r.uncompressed_size << " at "
      << r.local_header_offset << "}";
}

namespace {

using namespace korvane::testing;

// A fragment without the enclosing braces, so that a test can put archive options before it. The
// name and text lengths are built into the offsets computed below; changing an entry means
// changing those too.
const char kEntries[] =
    R"("entries": [{"name": "readme.txt", "text": "hello", "method": "stored"},
                   {"name": "a/world.sql", "text": "SELECT 1;\n", "method": "stored",
                    "utf8": true},
                   {"name": "b.sql", "text": "", "method": "deflate"}])";

class ZipDirectoryTest : public ::testing::Test {
 protected:
  // cwd_ takes its path from dir_, so dir_ has to be declared first.
  ZipDirectoryTest() : cwd_(dir_.path()) {}
  // Uses EXPECT because ASSERT needs a function returning void; after a failure the caller gets an
  // empty descriptor.
  UniqueFd open(const std::string& path) {
    auto fd = open_for_reading(path);
    EXPECT_TRUE(fd.ok());
    return fd.ok() ? std::move(*fd) : UniqueFd();
  }
  TempDir dir_;
  ScopedChdir cwd_;
};

TEST_F(ZipDirectoryTest, ReadsTheRecordsAndFindsTheirData) {
  struct Case {
    std::string options;
    uint64_t shift;        // where the archive proper starts in the file
    uint64_t local_extra;  // bytes of ZIP64 extra field in each local header
  };
  // The 17 is the length of the prefix script. The signature inside the comment lies 19 bytes
  // before the end of the file, too near for a 22-byte end record, so the backward scan starts
  // below it.
  const Case cases[] = {
      {R"("zip64": false)", 0, 0},
      {R"("zip64": true)", 0, 20},
      {R"("prefix": "#!/bin/sh\nexit 0\n")", 17, 0},
      {R"("comment": "PK\u0005\u0006 is not the end")", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    make_zip("a.zip", "{" + c.options + ", " + kEntries + "}");
    UniqueFd fd = open("a.zip");
    auto dir = read_zip_directory(fd.get());
    ASSERT_TRUE(dir.ok()) << dir.error().message();

    const uint64_t first = c.shift;
    // A local entry takes 30 fixed bytes, its name, its extra field and its data. Without shift or
    // extra, the second header is at 30 + 10 + 5 = 45 and the third at 45 + 30 + 11 + 10 = 96.
    const uint64_t second = first + 30 + 10 + c.local_extra + 5;
    const uint64_t third = second + 30 + 11 + c.local_extra + 10;
    // The empty third entry still has 2 compressed bytes, since deflate needs a final block even
    // for no data.
    const std::vector<ZipRecord> expected = {
        {"readme.txt", 0, 0, 0x3610A686, 5, 5, first},
        {"a/world.sql", 0x800, 0, 0x500EA97F, 10, 10, second},
        {"b.sql", 0, 8, 0, 2, 0, third},
    };
    EXPECT_EQ(dir->records(), expected);

    // Only the two stored entries can be compared with their text directly; the third is deflated.
    const std::string archive = read_file("a.zip");
    for (const auto& [index, content] :
         std::vector<std::pair<size_t, std::string>>{{0, "hello"}, {1, "SELECT 1;\n"}}) {
      auto offset = read_data_offset(fd.get(), dir->records()[index], dir->data_end());
      ASSERT_TRUE(offset.ok()) << offset.error().message();
      EXPECT_EQ(archive.substr(*offset, content.size()), content);
    }
    // The directory starts where the last entry's data ends.
    EXPECT_EQ(dir->data_end(), third + 30 + 5 + c.local_extra + 2);
  }
}

// With a directory of zero bytes there is no signature to look for, so the first candidate
// position is accepted and the record loop never runs.
TEST_F(ZipDirectoryTest, AnArchiveWithoutEntriesHasNoRecords) {
  make_zip("empty.zip", R"({"entries": []})");
  UniqueFd fd = open("empty.zip");
  auto dir = read_zip_directory(fd.get());
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_TRUE(dir->records().empty());
}

TEST_F(ZipDirectoryTest, DamagedDirectoriesAreErrors) {
  make_zip("plain.zip", std::string("{") + kEntries + "}");
  make_zip("zip64.zip", std::string(R"({"zip64": true, )") + kEntries + "}");
  const std::string plain = read_file("plain.zip");
  const std::string zip64 = read_file("zip64.zip");
  const size_t plain_cd = plain.find("PK\x01\x02");
  // The end record says the directory is 5 bytes shorter than it is.
  std::string short_directory = plain;
  // The archive has no comment, so its end record is the last 22 bytes, with the directory size at
  // offset 12. The start derived from the reduced size falls inside the first record; the recorded
  // offset is then used, and the last record comes out 5 bytes short.
  short_directory[plain.size() - 22 + 12] -= 5;
  const size_t zip64_end = zip64.find("PK\x06\x06");
  const size_t zip64_locator = zip64.find("PK\x06\x07");
  // The ZIP64 extra field of the first central record, cut to 8 bytes (sizes only).
  std::string short_extra = zip64;
  const size_t zip64_cd = zip64.find("PK\x01\x02");
  // Skips the 46 fixed bytes, the 10-byte name and the 2-byte block id to reach the low byte of
  // the block's length. The record's own extra length is unchanged, so the record still fits and
  // only reading the block fails.
  short_extra[zip64_cd + 46 + 10 + 2] = 8;

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The text is 26 bytes, long enough to be scanned for an end record, while the empty file is
  // refused by its size alone. The replacements work on copies, so one case's damage does not
  // reach the next.
  const Case cases[] = {
      {"text", "INSERT INTO t VALUES (1);\n",
       "not a ZIP archive: no end-of-central-directory record"},
      {"empty", "", "not a ZIP archive: no end-of-central-directory record"},
      {"bad record signature", std::string(plain).replace(plain_cd, 4, "PK\x01\x09"),
       "damaged ZIP directory: bad central-directory record"},
      {"directory size too small", short_directory,
       "damaged ZIP directory: bad central-directory record"},
      {"bad ZIP64 record", std::string(zip64).replace(zip64_end, 4, "PK\x06\x05"),
       "damaged ZIP directory: bad ZIP64 end-of-central-directory record"},
      {"bad ZIP64 locator", std::string(zip64).replace(zip64_locator + 16, 1, "\x02"),
       "damaged ZIP directory: bad ZIP64 end-of-central-directory locator"},
      {"short ZIP64 extra", short_extra, "damaged ZIP directory: short ZIP64 extra field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("bad.zip", c.bytes);
    UniqueFd fd = open("bad.zip");
    auto dir = read_zip_directory(fd.get());
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), c.error);
  }
}

TEST_F(ZipDirectoryTest, LocalHeaderMustBeThere) {
  make_zip("a.zip", std::string("{") + kEntries + "}");
  std::string bytes = read_file("a.zip");
  // Offset 45 is 30 + 10 + 5, the end of the first entry.
  bytes[45] = 'X';  // the second local header's signature
  write_file("a.zip", bytes);
  UniqueFd fd = open("a.zip");
  // Still succeeds, because reading the directory does not look at local headers.
  auto dir = read_zip_directory(fd.get());
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_TRUE(read_data_offset(fd.get(), dir->records()[0], dir->data_end()).ok());
  auto offset = read_data_offset(fd.get(), dir->records()[1], dir->data_end());
  ASSERT_FALSE(offset.ok());
  EXPECT_EQ(offset.error().message(), "damaged local header");

  // Data that would run into the central directory (a compressed size too large) is not an
  // entry's either.
  ZipRecord too_long = dir->records()[0];
  // The first entry's data starts at 40 and the directory at 133, so a size of 133 exceeds the 93
  // bytes between them.
  too_long.compressed_size = dir->data_end();
  offset = read_data_offset(fd.get(), too_long, dir->data_end());
  ASSERT_FALSE(offset.ok());
  EXPECT_EQ(offset.error().message(), "damaged local header");
}

}  // namespace
}  // namespace korvane
