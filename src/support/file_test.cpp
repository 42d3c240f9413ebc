#include "support/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace korvane {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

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

}  // namespace
}  // namespace korvane
