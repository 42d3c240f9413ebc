#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "support/error.h"

namespace korvane {

// A byte buffer in an anonymous mapping of its own, for large buffers that live for a whole
// run: its pages are set up in one go when it grows (not faulted in one by one as bytes are
// first written), it is never zero-filled by us, growing it moves no bytes (the mapping is
// extended in place or moved whole), and its memory goes back to the system at once when it
// is reset or destroyed. A byte never written reads as zero: the system hands out its pages
// zero-filled.
class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { reset(); }

  char* data() const { return data_; }
  size_t capacity() const { return capacity_; }

  // Makes the capacity at least `bytes`, keeping what the buffer holds; the capacity is
  // rounded up to whole pages and never grows by more than `bytes` asks. Fails with the
  // system's error when memory runs out; the buffer is then unchanged.
  Status reserve(size_t bytes) { return reserve(bytes, Pages::kSetUpNow); }
  // When the pages of a new capacity are set up: at once, in one call, or by whoever uses
  // them first (with populate(), or by touching them).
  enum class Pages { kSetUpNow, kOnFirstUse };
  Status reserve(size_t bytes, Pages pages);
  // Sets up the pages of bytes [offset, offset + length) in one call, rather than one fault
  // at a time as they are first written; a hint, as in reserve().
  void populate(size_t offset, size_t length);
  // As reserve(), for memory that is as needed as a container's: running out throws
  // std::bad_alloc.
  void reserve_or_throw(size_t bytes) {
    if (!reserve(bytes).ok()) throw std::bad_alloc();
  }

  // Gives the memory back; the capacity is 0 again.
  void reset();

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace korvane
