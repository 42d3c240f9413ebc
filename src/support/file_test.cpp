/*
 * Exercises file identity and positioned reads on real files in a temporary directory.
 */
#include "support/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace korvane {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

// A symbolic link and a hard link must both match the open file, while "b", with the same content,
// must not: identity is what counts, not the bytes. A missing path gives false rather than an
// error.
TEST(IsSameFile, FollowsLinksAndTellsFilesApart) {
  TempDir dir;
  write_file(dir.file("a"), "a");
  write_file(dir.file("b"), "a");
  ASSERT_EQ(::symlink("a", dir.file("link").c_str()), 0);
  ASSERT_EQ(::link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
  auto a = open_for_reading(dir.file("a"));
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(is_same_file(dir.file("a"), a->get()));
  EXPECT_TRUE(is_same_file(dir.file("link"), a->get()));
  EXPECT_TRUE(is_same_file(dir.file("hard"), a->get()));
  EXPECT_FALSE(is_same_file(dir.file("b"), a->get()));
  EXPECT_FALSE(is_same_file(dir.file("missing"), a->get()));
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
  // With ten bytes in the file, {8, 6} is cut to four, while offsets 10 and 99 lie at and past the
  // end and read nothing, which is no error.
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
  // An ordinary read still starts at '0', which shows that the positioned reads before it left the
  // file's position at the start.
  EXPECT_EQ(::read(file->get(), &first, 1), 1);
  EXPECT_EQ(first, '0');

  char byte = 0;
  auto bad = pread_all(-1, &byte, 1, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Bad file descriptor (os error 9)");

  // The form that keeps what came before an error says what it read, and the error apart.
  std::optional<Error> error;
  std::string out(8, '.');
  EXPECT_EQ(pread_until_error(file->get(), out.data(), out.size(), 6, &error), 4u);
  EXPECT_FALSE(error.has_value());
  // The dots that remain show that nothing was written past the four bytes read.
  EXPECT_EQ(out, "6789....");
  EXPECT_EQ(pread_until_error(-1, &byte, 1, 0, &error), 0u);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace korvane
