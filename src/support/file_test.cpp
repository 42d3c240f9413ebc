#include "support/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace korvane {
namespace {

using korvane::testing::read_file;
using korvane::testing::stat_of;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// What a descriptor opened before reads now: the old file's bytes if it was replaced, the new
// ones if it was written over.
std::string read_fd(int fd) {
  std::string text(64, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

void write_anew(const std::string& path, const std::string& text) {
  auto file = create_file_anew(path);
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_TRUE(write_all(file->get(), text).ok());
}

TEST(CreateFileAnew, ReplacesOnlyAPlainFileOfOurs) {
  TempDir dir;
  // A file of ours with one name: a new file in its place, with its permission bits.
  write_file(dir.file("plain"), "the old dump, longer than the new one");
  ASSERT_EQ(::chmod(dir.file("plain").c_str(), 0640), 0);
  auto old_plain = open_for_reading(dir.file("plain"));
  ASSERT_TRUE(old_plain.ok());
  write_anew(dir.file("plain"), "new");
  EXPECT_EQ(read_file(dir.file("plain")), "new");
  EXPECT_EQ(read_fd(old_plain->get()), "the old dump, longer than the new one");
  EXPECT_EQ(stat_of(dir.file("plain")).st_mode & 07777, 0640u);

  // A file with another name: written over, so that both names still show the same file.
  write_file(dir.file("linked"), "the old dump");
  ASSERT_EQ(::link(dir.file("linked").c_str(), dir.file("other name").c_str()), 0);
  write_anew(dir.file("linked"), "new");
  EXPECT_EQ(read_file(dir.file("other name")), "new");
  EXPECT_EQ(stat_of(dir.file("linked")).st_ino, stat_of(dir.file("other name")).st_ino);

  // A symbolic link: the file it leads to is written over, and the link stays.
  write_file(dir.file("target"), "the old dump");
  auto old_target = open_for_reading(dir.file("target"));
  ASSERT_TRUE(old_target.ok());
  ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);
  write_anew(dir.file("link"), "new");
  EXPECT_TRUE(S_ISLNK(stat_of(dir.file("link")).st_mode));
  EXPECT_EQ(read_file(dir.file("target")), "new");
  EXPECT_EQ(read_fd(old_target->get()), "new");

  // Nothing there yet: created as create_file does.
  write_anew(dir.file("fresh"), "new");
  EXPECT_EQ(read_file(dir.file("fresh")), "new");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(stat_of(dir.file("fresh")).st_mode & 0777, 0666u & ~mask);
}

TEST(CreateFileAnew, KeepsTheRemovedFileOpenWhenAsked) {
  TempDir dir;
  write_file(dir.file("plain"), "the old dump");
  UniqueFd previous;
  auto file = create_file_anew(dir.file("plain"), &previous);
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_TRUE(write_all(file->get(), "new").ok());
  EXPECT_EQ(read_file(dir.file("plain")), "new");
  ASSERT_GE(previous.get(), 0);
  EXPECT_EQ(read_fd(previous.get()), "the old dump");
  struct stat st {};
  ASSERT_EQ(::fstat(previous.get(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);

  // A file that is written over is not removed, and nothing is held.
  write_file(dir.file("linked"), "the old dump");
  ASSERT_EQ(::link(dir.file("linked").c_str(), dir.file("other name").c_str()), 0);
  UniqueFd none;
  ASSERT_TRUE(create_file_anew(dir.file("linked"), &none).ok());
  EXPECT_EQ(none.get(), -1);
}

TEST(PreadAll, ReadsUpToTheEndOfTheFileAndLeavesThePositionAlone) {
  TempDir dir;
  const std::string path = dir.path() + "/ten";
  write_file(path, "0123456789");
  auto file = open_for_reading(path);
  ASSERT_TRUE(file.ok()) << file.error().message();
  struct Case {
    size_t size;
    uint64_t offset;
    std::string expected;
  };
  const Case cases[] = {
      {10, 0, "0123456789"}, {4, 3, "3456"}, {8, 6, "6789"}, {4, 10, ""}, {4, 99, ""}, {0, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.offset));
    std::string out(c.size, '.');
    auto got = pread_all(file->get(), out.data(), out.size(), c.offset);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(out.substr(0, *got), c.expected);
  }
  char first = 0;
  EXPECT_EQ(::read(file->get(), &first, 1), 1);
  EXPECT_EQ(first, '0');

  char byte = 0;
  auto bad = pread_all(-1, &byte, 1, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace korvane
