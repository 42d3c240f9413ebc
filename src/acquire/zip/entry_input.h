#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/byte_source.h"
#include "support/error.h"

namespace korvane {

// The compressed bytes of one ZIP entry, read in order through one buffer that is allocated
// once and reused, so memory does not grow with the entry: from the archive file with
// positioned reads, or from an archive that arrives as a stream.
class EntryInput {
 public:
  // The `size` bytes that start at `offset` in the file open on `fd` (borrowed).
  EntryInput(int fd, uint64_t offset, uint64_t size);

  // The `size` bytes that start with `head` (copied: bytes already taken from the stream) and go
  // on in `source` (borrowed), which is read no further than the entry's end.
  EntryInput(ByteSource& source, std::span<const uint8_t> head, uint64_t size);

  // The next piece of the data, valid until the next call; empty once every byte has been
  // handed out. A file that ends before the entry's data does fails with "compressed data
  // ends early".
  Result<std::span<const uint8_t>> next();

  // Bytes of the entry not handed out yet.
  uint64_t remaining() const { return remaining_; }

 private:
  int fd_ = -1;
  ByteSource* source_ = nullptr;
  size_t head_size_ = 0;  // bytes of the head still waiting in the buffer
  uint64_t offset_ = 0;
  uint64_t remaining_;
  std::vector<uint8_t> buffer_;
};

}  // namespace korvane
