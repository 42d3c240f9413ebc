#include "acquire/zip/entry_input.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace korvane {

namespace {

// Large enough that a read costs little beside decoding it, small enough to stay in L2.
constexpr size_t kInputBlock = size_t{1} << 17;

}  // namespace

EntryInput::EntryInput(int fd, uint64_t offset, uint64_t size)
    : fd_(fd),
      offset_(offset),
      remaining_(size),
      buffer_(static_cast<size_t>(std::min<uint64_t>(size, kInputBlock))) {}

Result<std::span<const uint8_t>> EntryInput::next() {
  if (remaining_ == 0) return std::span<const uint8_t>();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer_.size()));
  auto got = read_at_most(fd_, offset_, buffer_.data(), want);
  if (!got) return std::move(got).error();
  if (*got == 0) return Error("compressed data ends early");
  offset_ += *got;
  remaining_ -= *got;
  return std::span<const uint8_t>(buffer_.data(), *got);
}

Result<size_t> read_at_most(int fd, uint64_t offset, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace korvane
