#include "acquire/zip/entry_input.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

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

EntryInput::EntryInput(ByteSource& source, std::span<const uint8_t> head, uint64_t size)
    : source_(&source),
      remaining_(size),
      buffer_(static_cast<size_t>(std::min<uint64_t>(size, std::max(head.size(), kInputBlock)))) {
  head_size_ = static_cast<size_t>(std::min<uint64_t>(head.size(), size));
  std::copy_n(head.begin(), head_size_, buffer_.begin());
}

Result<std::span<const uint8_t>> EntryInput::next() {
  if (remaining_ == 0) return std::span<const uint8_t>();
  if (head_size_ > 0) {
    const size_t n = std::exchange(head_size_, 0);
    remaining_ -= n;
    return std::span<const uint8_t>(buffer_.data(), n);
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer_.size()));
  Result<size_t> got = size_t{0};
  if (source_ != nullptr) {
    got = source_->read(reinterpret_cast<char*>(buffer_.data()), want);
  } else {
    got = read_at_most(fd_, offset_, buffer_.data(), want);
  }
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
