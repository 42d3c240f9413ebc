#include "support/page_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvane {
namespace {

TEST(PageBuffer, GrowsInWholePagesKeepingItsBytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  PageBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 0u);
  ASSERT_TRUE(buffer.reserve(1).ok());
  EXPECT_EQ(buffer.capacity(), page);
  std::memcpy(buffer.data(), "korvane", 7);
  // Past a few huge pages, so that the mapping has to move or grow.
  for (const size_t want : {3 * page + 1, size_t{9} << 20, size_t{40} << 20}) {
    SCOPED_TRACE(want);
    ASSERT_TRUE(buffer.reserve(want).ok());
    EXPECT_EQ(buffer.capacity(), (want + page - 1) / page * page);
    EXPECT_EQ(std::memcmp(buffer.data(), "korvane", 7), 0);
    // What was never written reads as zero, up to the end of the capacity.
    for (size_t i = 7; i < buffer.capacity(); i += 509) ASSERT_EQ(buffer.data()[i], 0) << i;
    ASSERT_EQ(buffer.data()[buffer.capacity() - 1], 0);
    buffer.data()[want - 1] = 'z';  // the whole capacity is writable
    buffer.data()[want - 1] = 0;
  }
  ASSERT_TRUE(buffer.reserve(page).ok());  // never shrinks
  EXPECT_EQ(buffer.capacity(), size_t{40} << 20);

  PageBuffer moved(std::move(buffer));
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(std::memcmp(moved.data(), "korvane", 7), 0);
  moved.reset();
  EXPECT_EQ(moved.capacity(), 0u);
  EXPECT_EQ(moved.data(), nullptr);
}

TEST(PageBuffer, FailureLeavesTheBufferAsItWas) {
  PageBuffer buffer;
  ASSERT_TRUE(buffer.reserve(100).ok());
  buffer.data()[0] = 'k';
  const size_t before = buffer.capacity();
  EXPECT_FALSE(buffer.reserve(SIZE_MAX / 2).ok());
  EXPECT_EQ(buffer.capacity(), before);
  EXPECT_EQ(buffer.data()[0], 'k');
}

// Pages left to their first use come zero-filled like the others, and setting up a range later
// keeps what is written there and around it, whatever pages the range ends in.
TEST(PageBuffer, PagesSetUpOnFirstUseKeepTheirBytes) {
  PageBuffer buffer;
  constexpr size_t kSize = size_t{3} << 20;
  ASSERT_TRUE(buffer.reserve(kSize, PageBuffer::Pages::kOnFirstUse).ok());
  EXPECT_EQ(std::count(buffer.data(), buffer.data() + kSize, '\0'), static_cast<long>(kSize));
  for (size_t i = 0; i < kSize; i += 4093) buffer.data()[i] = static_cast<char>('a' + i % 26);
  buffer.populate(5000, size_t{1} << 20);
  buffer.populate(kSize - 10, 1000);  // runs past the end
  buffer.populate(kSize + 10, 1000);  // lies past it
  for (size_t i = 0; i < kSize; i += 4093) {
    ASSERT_EQ(buffer.data()[i], static_cast<char>('a' + i % 26)) << i;
  }
}

}  // namespace
}  // namespace korvane
