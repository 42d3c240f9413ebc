#include "acquire/zip/zip_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/file.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace korvane::testing;

// Collects what the stream hands on.
class StringSink final : public ByteSink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

class StreamDumpEntry : public ::testing::Test {
 protected:
  StreamDumpEntry() : cwd_(dir_.path()) {}

  // Streams the archive made from `spec`, as a download would hand it over.
  std::optional<StreamedEntry> stream(const std::string& spec) {
    make_zip("a.zip", spec);
    auto file = open_for_reading("a.zip");
    EXPECT_TRUE(file.ok());
    FdByteSource source(file->get());
    sink_.text.clear();
    return stream_dump_entry(source, &sink_);
  }

  TempDir dir_;
  ScopedChdir cwd_;
  StringSink sink_;
};

TEST_F(StreamDumpEntry, FollowsTheLocalHeadersToTheFirstDumpEntry) {
  const std::string dump = "INSERT INTO `weenie` VALUES (1,'a',10,'x');\n";
  write_file("dump.txt", dump);
  for (const char* options : {"", R"("zip64": true, )"}) {
    for (const char* method : {"stored", "deflate", "bzip2", "lzma", "xz", "zstd"}) {
      SCOPED_TRACE(std::string(options) + method);
      auto streamed =
          stream(std::string("{") + options +
                 R"("entries": [{"name": "notes.txt", "text": "notes", "method": "stored"},
                                            {"name": "world.sql", "src": "dump.txt", "method": ")" +
                 method + R"("}, {"name": "b.sql", "text": "b"}]})");
      ASSERT_TRUE(streamed.has_value());
      EXPECT_EQ(streamed->name, "world.sql");
      EXPECT_EQ(streamed->out_path, dir_.path() + "/world.sql");
      // The second local header: after the first one (30 bytes, its name and extra field) and
      // its five bytes of data.
      EXPECT_EQ(streamed->record.local_header_offset, 30 + 9 + (*options ? 20 : 0) + 5u);
      EXPECT_EQ(streamed->record.uncompressed_size, dump.size());
      EXPECT_EQ(sink_.text, dump);
      ASSERT_TRUE(streamed->file.commit().ok());
      EXPECT_EQ(read_file("world.sql"), dump);
      ::unlink("world.sql");
    }
  }
}

// Whatever the stream cannot follow gives nothing, and leaves nothing behind.
TEST_F(StreamDumpEntry, GivesUpOnWhatItCannotFollow) {
  const std::string entry = R"({"name": "world.sql", "text": "INSERT INTO t VALUES (1);\n")";
  const struct {
    const char* what;
    std::string spec;
  } cases[] = {
      {"prepended data", R"({"prefix": "#!/bin/sh\n", "entries": [)" + entry + "}]}"},
      {"encrypted", R"({"entries": [)" + entry + R"(, "encrypted": true}]})"},
      {"unknown method",
       R"({"entries": [)" + entry + R"(, "method": "stored", "method_id": 10}]})"},
      {"bad CRC-32", R"({"entries": [)" + entry + R"(, "bad_crc": true}]})"},
      {"damaged data", R"({"entries": [)" + entry + R"(, "xor": [[0, 2]]}]})"},
      {"wrong size", R"({"entries": [)" + entry + R"(, "usize_delta": 1}]})"},
      {"no dump entry", R"({"entries": [{"name": "notes.txt", "text": "n"}]})"},
      {"no entry", R"({"entries": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(stream(c.spec).has_value());
    EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"a.zip"});
  }

  // An archive that ends inside the entry's data.
  make_zip("a.zip", R"({"entries": [)" + entry + "}]}");
  write_file("a.zip", read_file("a.zip").substr(0, 40));
  auto file = open_for_reading("a.zip");
  ASSERT_TRUE(file.ok());
  FdByteSource source(file->get());
  EXPECT_FALSE(stream_dump_entry(source, nullptr).has_value());
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"a.zip"});
}

// A dump that is to be written in place (another user's file) is no guess the stream can make
// good by a rename: it gives up, and the file stays as it was for the extraction.
TEST_F(StreamDumpEntry, LeavesAnotherUsersDumpToTheExtraction) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  write_file("world.sql", "their dump");
  ASSERT_EQ(::chown("world.sql", 4321, 8765), 0);
  EXPECT_FALSE(stream(R"({"entries": [{"name": "world.sql", "text": "new"}]})").has_value());
  EXPECT_EQ(read_file("world.sql"), "their dump");
  EXPECT_EQ(stat_of("world.sql").st_uid, 4321u);
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"a.zip", "world.sql"}));
}

}  // namespace
}  // namespace korvane
