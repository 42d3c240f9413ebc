#pragma once

#include <cstddef>

#include "support/error.h"

namespace korvane {

// A stream of bytes read front to back: a file, or bytes that another stage hands over.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes (size > 0) into `data` and returns how many; 0 only at the end.
  virtual Result<size_t> read(char* data, size_t size) = 0;
};

// Reads an open file descriptor (not owned), repeating interrupted reads.
class FdByteSource final : public ByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd) {}
  Result<size_t> read(char* data, size_t size) override;

 private:
  int fd_;
};

}  // namespace korvane
