#include "output/output_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace korvane {
namespace {

using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

TEST(OutputSink, CreatesWithUmaskAndTruncates) {
  TempDir dir;
  const std::string path = dir.file("out.json");
  write_file(path, "a much longer previous content");
  const mode_t old_mask = ::umask(027);
  {
    auto sink = open_output_sink(dir.file("new.json"));
    ASSERT_TRUE(sink.ok());
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto sink = open_output_sink(path);
  ASSERT_TRUE(sink.ok());
  EXPECT_FALSE(sink->is_stdout());
  ASSERT_TRUE(sink->write("short").ok());
  ASSERT_TRUE(sink->write(std::string(100000, 'x')).ok());
  ASSERT_TRUE(sink->flush().ok());
  EXPECT_EQ(read_file(path), "short" + std::string(100000, 'x'));
}

TEST(OutputSink, OnlyTheBareDashIsStandardOutput) {
  EXPECT_TRUE(is_stdout_path("-"));
  EXPECT_FALSE(is_stdout_path("./-"));
  EXPECT_FALSE(is_stdout_path("--"));
  EXPECT_FALSE(is_stdout_path("out-"));
}

TEST(OutputSink, CreationFailuresAreOsErrors) {
  TempDir dir;
  auto missing = open_output_sink(dir.file("no/such/dir.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto is_dir = open_output_sink(dir.path());
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace korvane
