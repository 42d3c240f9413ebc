#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/error.h"

namespace korvane {

// The compressed bytes of one ZIP entry, read in order from the archive with positioned reads
// through one buffer that is allocated once and reused, so memory does not grow with the entry.
class EntryInput {
 public:
  // The `size` bytes that start at `offset` in the file open on `fd` (borrowed).
  EntryInput(int fd, uint64_t offset, uint64_t size);

  // The next piece of the data, valid until the next call; empty once every byte has been
  // handed out. A file that ends before the entry's data does fails with "compressed data
  // ends early".
  Result<std::span<const uint8_t>> next();

  // Bytes of the entry not handed out yet.
  uint64_t remaining() const { return remaining_; }

 private:
  int fd_;
  uint64_t offset_;
  uint64_t remaining_;
  std::vector<uint8_t> buffer_;
};

// Reads up to `size` bytes at `offset` into `out`; fewer only where the file ends.
Result<size_t> read_at_most(int fd, uint64_t offset, uint8_t* out, size_t size);

}  // namespace korvane
