/*
 * Hands out an entry's bytes piece by piece: a head already in the buffer goes first, then each
 * call refills the buffer from the stream or the file, bounded by the bytes left.
 */
#include "acquire/zip/entry_input.h"

#include <algorithm>
#include <utility>

#include "support/file.h"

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
  // A head longer than the entry is clipped: a 10-byte entry with a 4096-byte head hands out 10
  // bytes.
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
  // With full reads and no head, a 300 KiB entry comes as 128, 128 and 44 KiB.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer_.size()));
  Result<size_t> got = size_t{0};
  if (source_ != nullptr) {
    got = source_->read(reinterpret_cast<char*>(buffer_.data()), want);
  } else {
    got = pread_all(fd_, buffer_.data(), want, offset_);
  }
  if (!got) return std::move(got).error();
  // `want` is at least 1 here, as an entry with nothing left returned above, so a count of 0 means
  // the data ran out.
  if (*got == 0) return Error("compressed data ends early");
  offset_ += *got;
  remaining_ -= *got;
  return std::span<const uint8_t>(buffer_.data(), *got);
}

}  // namespace korvane
