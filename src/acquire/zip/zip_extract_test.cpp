#include "acquire/zip/zip_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "acquire/zip/zip_directory.h"
#include "support/byte_channel.h"
#include "support/file.h"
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

// SQL text that needs what Deflate64 adds: a 48 KiB block repeated (matches past 32 KiB,
// running on for far longer than 258 bytes) and a long run of one byte.
std::string far_text() {
  std::string text;
  uint32_t x = 12345;
  for (int i = 0; i < 12000; ++i) {
    x = x * 1103515245 + 12345;
    text += "INSERT INTO `weenie_properties_float` VALUES (" + std::to_string(x % 90000) + "," +
            std::to_string(64 + x % 7) + ",0." + std::to_string(x % 997) + ");\n";
  }
  const std::string block = text.substr(0, 48 * 1024);
  for (int i = 0; i < 4; ++i) text += block;
  return text + std::string(100000, 'x');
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
  for (const char* method :
       {"stored", "deflate", "deflate64", "bzip2", "lzma", "xz", "zstd", "ppmd"}) {
    // Plain, ZIP64, and ZIP64 behind a self-extractor stub.
    for (const char* layout :
         {"", R"("zip64": true, )", R"("zip64": true, "prefix": "MZ stub", )"}) {
      SCOPED_TRACE(std::string(method) + " " + layout);
      make_zip("a.zip",
               std::string("{") + layout +
                   R"("entries": [{"name": "world.sql", "src": "source.txt", "method": ")" +
                   method + R"("}]})");
      auto path = extract_zip("a.zip");
      ASSERT_TRUE(path.ok()) << path.error().message();
      EXPECT_EQ(*path, dir_.path() + "/world.sql");
      EXPECT_EQ(read_file("world.sql"), text);
      ::unlink("world.sql");
    }
  }
}

TEST_F(ExtractZip, Deflate64ArchivesMadeBy7Zip) {
  const std::string text = far_text();
  ASSERT_EQ(::mkdir("in", 0755), 0);
  write_file("in/readme.txt", "not SQL\n");
  write_file("in/world.sql", text);
  uint64_t deflate_size = 0;
  for (const char* method : {"Deflate", "Deflate64"}) {
    SCOPED_TRACE(method);
    const std::string archive = std::string(method) + ".zip";
    const auto made = run_process({"/usr/bin/env", "7z", "a", "-tzip", std::string("-mm=") + method,
                                   "../" + archive, "readme.txt", "world.sql"},
                                  in_dir(dir_.file("in")));
    ASSERT_EQ(made.status, 0) << made.err;

    // The archive holds what the test is about: the SQL entry second, in the method asked.
    auto fd = open_for_reading(archive);
    ASSERT_TRUE(fd.ok());
    auto directory = read_zip_directory(fd->get());
    ASSERT_TRUE(directory.ok()) << directory.error().message();
    ASSERT_EQ(directory->records().size(), 2u);
    const ZipRecord& sql = directory->records()[1];
    EXPECT_EQ(sql.name, "world.sql");
    if (std::string(method) == "Deflate") {
      EXPECT_EQ(sql.method, 8);
      deflate_size = sql.compressed_size;
    } else {
      EXPECT_EQ(sql.method, 9);
      // Only matches past 32 KiB account for this much gain.
      EXPECT_LT(sql.compressed_size + 10000, deflate_size);
    }

    ::unlink("world.sql");
    auto path = extract_zip(archive);
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(*path, dir_.path() + "/world.sql");
    EXPECT_TRUE(read_file("world.sql") == text);
  }
}

// Entries before the chosen one are opened (method, encryption, local header) but their data
// is never decoded.
TEST_F(ExtractZip, EntriesPassedOverAreNotDecoded) {
  for (const char* method : {"deflate", "deflate64"}) {
    SCOPED_TRACE(method);
    make_zip("a.zip", R"({"entries": [{"name": "notes.txt", "text": ")" + std::string(300, 'n') +
                          R"(", "method": ")" + method +
                          R"(", "xor": [[0, 2]]}, {"name": "world.sql", "text": "w"}]})");
    auto path = extract_zip("a.zip");
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(read_file("world.sql"), "w");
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

// An empty entry has no data at all to read (found by fuzzing: a copy from no buffer).
TEST_F(ExtractZip, AnEmptyEntryGivesAnEmptyFile) {
  for (const char* method : {"stored", "deflate"}) {
    SCOPED_TRACE(method);
    make_zip("a.zip", std::string(R"({"entries": [{"name": "world.sql", "text": "", "method": ")") +
                          method + R"("}]})");
    auto path = extract_zip("a.zip");
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(read_file("world.sql"), "");
  }
}

// The dump of an earlier run is replaced by a new file with its permission bits; a reader that
// had it open still reads the old bytes.
TEST_F(ExtractZip, ReplacesTheDumpOfAnEarlierRun) {
  write_file("world.sql", std::string(100000, 'o'));
  ASSERT_EQ(::chmod("world.sql", 0640), 0);
  auto reader = open_for_reading("world.sql");
  ASSERT_TRUE(reader.ok());
  make_zip("a.zip", R"({"entries": [{"name": "world.sql", "text": "new", "method": "deflate"}]})");
  for (int run = 0; run < 2; ++run) {
    auto path = extract_zip("a.zip");
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(read_file("world.sql"), "new");
    EXPECT_EQ(stat_of("world.sql").st_mode & 07777, 0640u);
  }
  char old[4] = {};
  EXPECT_EQ(::pread(reader->get(), old, 3, 99997), 3);
  EXPECT_STREQ(old, "ooo");
}

// Another user's file is not taken from them: it is written in place, keeping its owner.
TEST_F(ExtractZip, WritesAnotherUsersDumpInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  write_file("world.sql", "the old dump");
  ASSERT_EQ(::chown("world.sql", 4321, 8765), 0);
  const ino_t inode = stat_of("world.sql").st_ino;
  make_zip("a.zip", R"({"entries": [{"name": "world.sql", "text": "new"}]})");
  auto path = extract_zip("a.zip");
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(read_file("world.sql"), "new");
  EXPECT_EQ(stat_of("world.sql").st_ino, inode);
  EXPECT_EQ(stat_of("world.sql").st_uid, 4321u);
}

// A symbolic link stored in the archive holds its target as data: that text is the entry's
// content, written as a regular file. No link is ever made on disk.
TEST_F(ExtractZip, ALinkEntryGivesItsStoredBytes) {
  for (const char* method : {"stored", "deflate"}) {
    SCOPED_TRACE(method);
    make_zip("a.zip", std::string(R"({"entries": [{"name": "world.sql", "text": "/etc/passwd", )") +
                          R"("unix_mode": 41471, "method": ")" + method + R"("}]})");
    auto path = extract_zip("a.zip");
    ASSERT_TRUE(path.ok()) << path.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat("world.sql", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file("world.sql"), "/etc/passwd");
    ::unlink("world.sql");
  }
}

// Entries are taken in central-directory order, whatever the layout of the file around them;
// a bad CRC-32 in y.sql shows which entry was extracted.
TEST_F(ExtractZip, EntriesAreTakenInDirectoryOrderInAnyLayout) {
  const std::string entries =
      R"("entries": [{"name": "readme.txt", "text": "read me"},
                     {"name": "x.sql", "text": "SELECT 'x';\n"},
                     {"name": "y.sql", "text": "SELECT 'y';\n", "bad_crc": true}])";
  const struct {
    const char* layout;
    const char* options;
    bool y_first;  // the directory lists y.sql before x.sql
  } cases[] = {
      {"plain", "", false},
      {"zip64", R"("zip64": true, )", false},
      {"self-extractor stub", R"("prefix": "#!/bin/sh\nexit 1\n", )", false},
      {"zip64 with a stub", R"("zip64": true, "prefix": "#!/bin/sh\nexit 1\n", )", false},
      {"archive comment", R"("comment": "made for the tests", )", false},
      {"directory in another order", R"("cd_order": [2, 0, 1], )", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    make_zip("a.zip", std::string("{") + c.options + entries + "}");
    auto path = extract_zip("a.zip");
    if (c.y_first) {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error().message(), "cannot extract y.sql: CRC-32 mismatch");
    } else {
      ASSERT_TRUE(path.ok()) << path.error().message();
      EXPECT_EQ(*path, dir_.path() + "/x.sql");
      EXPECT_EQ(read_file("x.sql"), "SELECT 'x';\n");
    }

    // With x.sql renamed the damaged y.sql is the one extracted.
    std::string others = entries;
    others.replace(others.find("x.sql"), 5, "x.txt");
    make_zip("b.zip", std::string("{") + c.options + others + "}");
    path = extract_zip("b.zip");
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message(), "cannot extract y.sql: CRC-32 mismatch");
    EXPECT_EQ(read_file("y.sql"), "SELECT 'y';\n");
  }
}

TEST_F(ExtractZip, DamagedDataFailsAfterTheOutputExists) {
  const std::string text = far_text();
  write_file("source.txt", text);
  const std::string size = std::to_string(text.size());
  const struct {
    const char* method;
    const char* damage;
    std::string error;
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
      {"deflate64", R"("bad_crc": true)", "CRC-32 mismatch", true},
      {"deflate64", R"("cut": 20)", "compressed data ends early", false},
      {"deflate64", R"("xor": [[0, 2]])", "damaged Deflate64 data (invalid block type)", false},
      {"deflate64", R"("usize_delta": 1)",
       "uncompressed size mismatch (" + std::to_string(text.size() + 1) + " bytes recorded, " +
           size + " decoded)",
       true},
      {"deflate64", R"("usize_delta": -1)",
       "uncompressed size mismatch (" + std::to_string(text.size() - 1) +
           " bytes recorded, more decoded)",
       false},
  };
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
      EXPECT_EQ(partial, text.substr(0, partial.size()));
    }
  }
}

// Bytes spread over the compressed data are damaged one at a time: extraction ends, with the
// original text or with an error of its own, never with wrong content.
TEST_F(ExtractZip, DamagedDataNeverGivesWrongContent) {
  const std::string text = dump_text();
  write_file("source.txt", text);
  for (const char* method : {"deflate", "deflate64"}) {
    SCOPED_TRACE(method);
    make_zip("a.zip", std::string(R"({"entries": [{"name": "world.sql", "src": "source.txt", )") +
                          R"("method": ")" + method + R"("}]})");
    const std::string archive = read_file("a.zip");
    auto fd = open_for_reading("a.zip");
    ASSERT_TRUE(fd.ok());
    auto directory = read_zip_directory(fd->get());
    ASSERT_TRUE(directory.ok());
    const ZipRecord& record = directory->records()[0];
    auto data = read_data_offset(fd->get(), record, directory->data_end());
    ASSERT_TRUE(data.ok());
    int failures = 0;
    const uint64_t step = std::max<uint64_t>(1, record.compressed_size / 200);
    for (uint64_t i = 0; i < record.compressed_size; i += step) {
      std::string damaged = archive;
      damaged[*data + i] ^= static_cast<char>(0x10 << (i % 4));
      write_file("bad.zip", damaged);
      auto path = extract_zip("bad.zip");
      if (path.ok()) {
        ASSERT_TRUE(read_file("world.sql") == text) << "byte " << i;
      } else {
        ++failures;
        ASSERT_EQ(path.error().message().rfind("cannot extract world.sql: ", 0), 0u)
            << "byte " << i << ": " << path.error().message();
      }
    }
    EXPECT_GT(failures, 0);
  }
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

// A decoder that gives 1000 bytes, then runs out of memory.
class DecoderThatRunsOutOfMemory final : public EntryDecoder {
 public:
  Result<size_t> read(std::span<uint8_t> out) override {
    if (reads_++ > 0) throw std::bad_alloc();
    const size_t n = std::min<size_t>(out.size(), 1000);
    std::memset(out.data(), 'x', n);
    return n;
  }

 private:
  int reads_ = 0;
};

// The channel that took the output file gives it back on every path out of copy_entry: once
// an exception has left it, the bytes sent so far are in the file, and the channel writes
// nothing more to the descriptor, which the caller closes and the system hands to the next
// file opened.
TEST_F(ExtractZip, AnExceptionWhileDecodingGivesTheFileBack) {
  ByteChannel channel;
  std::vector<char> buffer(1 << 20);
  channel.lend(buffer.data(), buffer.size());  // a consumer that has collected nothing yet
  UniqueFd out(::open("world.sql", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(out.get(), 0);
  ZipRecord record;
  record.uncompressed_size = 100000;
  DecoderThatRunsOutOfMemory decoder;
  EXPECT_THROW((void)copy_entry(decoder, record, "world.sql", out.get(), &channel), std::bad_alloc);
  EXPECT_EQ(read_file("world.sql"), std::string(1000, 'x'));
  // The descriptor now names another file.
  const UniqueFd other(::open("other", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_EQ(::dup2(other.get(), out.get()), out.get());
  channel.stop_reading();
  EXPECT_EQ(read_file("other"), "");
}

}  // namespace
}  // namespace korvane
