#include "acquire/zip/zip_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "support/file.h"
#include "test_support.h"

namespace korvane {
namespace {

using namespace korvane::testing;

// Collects what the stream hands on, and writes the file as it comes.
class StringSink final : public FileSink {
 public:
  void write(std::string_view bytes) override {
    text.append(bytes);
    file_.write(bytes);
  }
  void start_file(int fd) override { file_.start_file(fd); }
  Status end_file() override { return file_.end_file(); }
  std::string text;

 private:
  FileOnlySink file_;
};

class StreamDumpEntry : public ::testing::Test {
 protected:
  StreamDumpEntry() : cwd_(dir_.path()) {}

  // Streams the archive made from `spec`, as a download would hand it over.
  StreamOutcome stream(const std::string& spec) {
    make_zip("a.zip", spec);
    return stream_archive();
  }

  // Streams a.zip as it is.
  StreamOutcome stream_archive() {
    auto file = open_for_reading("a.zip");
    EXPECT_TRUE(file.ok());
    FdByteSource source(file->get());
    sink_.text.clear();
    return stream_dump_entry(source, &sink_);
  }

  // The stream gave up for `reason`, saying `why`, and left only `left` in the directory.
  void expect_not_followed(const StreamOutcome& outcome, StreamNotFollowed::Reason reason,
                           const std::string& why,
                           const std::vector<std::string>& left = {"a.zip"}) {
    const auto* not_followed = std::get_if<StreamNotFollowed>(&outcome);
    ASSERT_NE(not_followed, nullptr) << "the stream gave an entry";
    EXPECT_EQ(not_followed->reason, reason);
    EXPECT_EQ(not_followed->why, why);
    EXPECT_EQ(list_dir(dir_.path()), left);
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
      auto outcome =
          stream(std::string("{") + options +
                 R"("entries": [{"name": "notes.txt", "text": "notes", "method": "stored"},
                                            {"name": "world.sql", "src": "dump.txt", "method": ")" +
                 method + R"("}, {"name": "b.sql", "text": "b"}]})");
      auto* streamed = std::get_if<StreamedEntry>(&outcome);
      ASSERT_NE(streamed, nullptr) << std::get<StreamNotFollowed>(outcome).why;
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

// Whatever the stream cannot follow gives the reason, and leaves nothing behind.
TEST_F(StreamDumpEntry, GivesUpOnWhatItCannotFollowAndSaysWhy) {
  using enum StreamNotFollowed::Reason;
  auto zip = [](const std::string& layout) {
    make_zip("a.zip", layout);
    return read_file("a.zip");
  };
  const std::string entry = R"({"name": "world.sql", "text": "INSERT INTO t VALUES (1);\n")";
  const std::string whole = zip(R"({"entries": [)" + entry + "}]}");
  std::string descriptor = whole;
  descriptor[6] |= 0x08;  // the flag of sizes that follow the data
  std::string marked = whole;
  marked.replace(18, 4, "\xFF\xFF\xFF\xFF");  // a ZIP64 size, with no ZIP64 block
  const struct {
    const char* what;
    std::string archive;
    StreamNotFollowed::Reason reason;
    std::string why;
  } cases[] = {
      {"prepended data", zip(R"({"prefix": "#!/bin/sh\n", "entries": [)" + entry + "}]}"),
       kNoLocalHeader, "no local header at byte 0"},
      {"no dump entry", zip(R"({"entries": [{"name": "notes.txt", "text": "n"}]})"), kNoLocalHeader,
       "no local header at byte 42"},
      {"no entry", zip(R"({"entries": []})"), kNoLocalHeader, "no local header at byte 0"},
      {"a ZIP64 size without its block", marked, kDamagedLocalHeader,
       "a damaged local header at byte 0: missing ZIP64 extra field"},
      {"sizes after the data", descriptor, kSizesAfterData,
       "the sizes of the entry at byte 0 follow its data"},
      {"encrypted", zip(R"({"entries": [)" + entry + R"(, "encrypted": true}]})"), kCannotOpen,
       "cannot open world.sql: it is encrypted"},
      {"unknown method",
       zip(R"({"entries": [)" + entry + R"(, "method": "stored", "method_id": 10}]})"), kCannotOpen,
       "cannot open world.sql: unsupported compression method (10)"},
      {"bad CRC-32", zip(R"({"entries": [)" + entry + R"(, "bad_crc": true}]})"), kCopyFailed,
       "cannot extract world.sql: CRC-32 mismatch"},
      {"damaged data", zip(R"({"entries": [)" + entry + R"(, "xor": [[0, 2]]}]})"), kCopyFailed,
       "cannot extract world.sql: damaged Deflate data (invalid block)"},
      {"wrong size", zip(R"({"entries": [)" + entry + R"(, "usize_delta": 1}]})"), kCopyFailed,
       "cannot extract world.sql: uncompressed size mismatch (27 bytes recorded, 26 decoded)"},
      {"cut in a header", whole.substr(0, 20), kArchiveEnded,
       "the archive ended or failed in the local header at byte 0"},
      {"cut in the data", whole.substr(0, 40), kArchiveEnded,
       "the archive ended or failed in world.sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("a.zip", c.archive);
    expect_not_followed(stream_archive(), c.reason, c.why);
  }
}

// A dump that is to be written in place (another user's file) is no guess the stream can make
// good by a rename: it gives up, and the file stays as it was for the extraction.
TEST_F(StreamDumpEntry, LeavesAnotherUsersDumpToTheExtraction) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  write_file("world.sql", "their dump");
  ASSERT_EQ(::chown("world.sql", 4321, 8765), 0);
  expect_not_followed(stream(R"({"entries": [{"name": "world.sql", "text": "new"}]})"),
                      StreamNotFollowed::Reason::kNoNewFile, "world.sql is to be written in place",
                      {"a.zip", "world.sql"});
  EXPECT_EQ(read_file("world.sql"), "their dump");
  EXPECT_EQ(stat_of("world.sql").st_uid, 4321u);
}

}  // namespace
}  // namespace korvane
