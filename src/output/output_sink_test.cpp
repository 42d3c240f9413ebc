/*
 * Runs the sink against real files in temporary directories, checking both the content and the
 * directory listing, since a leftover temporary file would show only in the latter. The cases
 * cover replacing a file, dropping a sink unfinished, writing to a FIFO in place, recognizing the
 * standard output path, and failing to open.
 */
#include "output/output_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace korvane {
namespace {

using korvane::testing::list_dir;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

TEST(OutputSink, CreatesWithUmaskAndTruncates) {
  TempDir dir;
  const std::string path = dir.file("out.json");
  write_file(path, "a much longer previous content");
  // Clears group write and all access for others, so a file created with 0666 ends up as 0640, the
  // mode expected below.
  const mode_t old_mask = ::umask(027);
  {
    auto sink = open_output_sink(dir.file("new.json"));
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE(sink->finish().ok());
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto sink = open_output_sink(path);
  ASSERT_TRUE(sink.ok());
  EXPECT_FALSE(sink->is_stdout());
  ASSERT_TRUE(sink->write("short").ok());
  // With 5 bytes buffered, 100000 more pass the 65536 limit: "short" is flushed and the rest is
  // written directly. Both are thus out before finish(), yet the path must still show the old
  // content.
  ASSERT_TRUE(sink->write(std::string(100000, 'x')).ok());
  EXPECT_EQ(read_file(path), "a much longer previous content") << "replaced only at the end";
  ASSERT_TRUE(sink->finish().ok());
  EXPECT_EQ(read_file(path), "short" + std::string(100000, 'x'));
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"new.json", "out.json"}));
}

TEST(OutputSink, ASinkDroppedUnfinishedLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  write_file(path, "old table");
  {
    // The inner scope destroys the sink without finish(), which must discard the new file.
    auto sink = open_output_sink(path);
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE(sink->write(std::string(200000, 'y')).ok());  // past the buffer: on disk
  }
  EXPECT_EQ(read_file(path), "old table");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(OutputSink, WhatIsNoRegularFileIsWrittenInPlace) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Opened for reading without waiting, so the sink's open does not block on the FIFO.
  const int reader = ::open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    auto sink = open_output_sink(dir.file("fifo"));
    ASSERT_TRUE(sink.ok());
    // These 16 bytes fit in the pipe's own buffer, so the write completes though nothing has been
    // read yet.
    ASSERT_TRUE(sink->write("through the fifo").ok());
    ASSERT_TRUE(sink->finish().ok());
  }
  char buf[64];
  // The reader was open throughout, so the bytes are still in the pipe after the sink has closed
  // its end.
  const ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "through the fifo");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"fifo"});
}

TEST(OutputSink, OnlyTheBareDashIsStandardOutput) {
  EXPECT_TRUE(is_stdout_path("-"));
  // This names a file called "-" in the current directory, which is how such a file can still be
  // written.
  EXPECT_FALSE(is_stdout_path("./-"));
  EXPECT_FALSE(is_stdout_path("--"));
  EXPECT_FALSE(is_stdout_path("out-"));
}

TEST(OutputSink, CreationFailuresAreOsErrors) {
  TempDir dir;
  // The parent directory doesn't exist, so opening fails at once, not at the first write or at
  // finish().
  auto missing = open_output_sink(dir.file("no/such/dir.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto is_dir = open_output_sink(dir.path());
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace korvane
