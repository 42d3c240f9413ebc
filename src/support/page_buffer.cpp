#include "support/page_buffer.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvane {

namespace {

// ThreadSanitizer does not follow a mapping that mremap moves: it would take later users of
// the old addresses for racing with the writes made there before. Under it, a buffer grows by
// a new mapping and a copy instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kCopyToGrow = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kCopyToGrow = true;
#else
constexpr bool kCopyToGrow = false;
#endif
#else
constexpr bool kCopyToGrow = false;
#endif

size_t page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Large buffers ask for huge pages, over the whole mapping (advice on a part would split it,
// and a split mapping cannot be grown in one piece); the new pages are then set up in one
// call, not faulted in one by one as they are first written, since faults are costly under
// some hypervisors. Both are hints: a kernel without them leaves the pages to be faulted in.
void ask_for_huge_pages(char* data, size_t capacity) {
#ifdef MADV_HUGEPAGE
  if (capacity >= (size_t{2} << 20)) ::madvise(data, capacity, MADV_HUGEPAGE);
#endif
}

void populate_pages(char* data, size_t capacity, size_t old_capacity) {
#ifdef MADV_POPULATE_WRITE
  // In steps of 2 MiB: a step holds the process's memory map, which other threads need to map
  // or protect anything (a library loaded meanwhile, a thread's stack), for its whole length.
  constexpr size_t kStep = size_t{2} << 20;
  for (size_t at = old_capacity; at < capacity; at += kStep) {
    ::madvise(data + at, std::min(kStep, capacity - at), MADV_POPULATE_WRITE);
  }
#endif
}

}  // namespace

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Status PageBuffer::reserve(size_t bytes, Pages pages) {
  if (bytes <= capacity_) return {};
  const size_t page = page_size();
  if (bytes > SIZE_MAX - page) return Error::from_errno(ENOMEM);
  const size_t capacity = (bytes + page - 1) / page * page;
  void* grown;
  if (data_ == nullptr || kCopyToGrow) {
    grown = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown != MAP_FAILED && data_ != nullptr) {
      std::memcpy(grown, data_, capacity_);
      ::munmap(data_, capacity_);
    }
  } else {
    grown = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  }
  if (grown == MAP_FAILED) return Error::from_errno(errno);
  const size_t old = capacity_;
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  ask_for_huge_pages(data_, capacity);
  if (pages == Pages::kSetUpNow) populate_pages(data_, capacity, old);
  return {};
}

void PageBuffer::populate(size_t offset, size_t length) {
  if (offset >= capacity_) return;
  // Whole pages: the first and last may be shared with bytes outside the range.
  const size_t page = page_size();
  const size_t begin = offset / page * page;
  const size_t end =
      std::min(capacity_, (offset + std::min(length, capacity_ - offset) + page - 1) / page * page);
  populate_pages(data_ + begin, end - begin, 0);
}

void PageBuffer::reset() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace korvane
