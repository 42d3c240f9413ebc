#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "support/page_buffer.h"

namespace korvane {

// Memory for many small objects that live about as long as the container that holds them:
// handed out from blocks that grow as the pool does, each set up in one step (a PageBuffer),
// instead of a heap that grows a page at a time and faults each page in on first use. What
// is given back is not reused; it all goes at once with the pool. Not thread-safe.
class BlockPool {
 public:
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // `bytes` with the alignment `align` (a power of two, at most a page); throws
  // std::bad_alloc when memory runs out.
  void* allocate(size_t bytes, size_t align);

  // The bytes of the blocks taken from the system so far.
  size_t reserved() const { return reserved_; }

 private:
  std::vector<PageBuffer> blocks_;
  char* next_ = nullptr;  // the free part of the last block
  char* end_ = nullptr;
  size_t reserved_ = 0;
};

// A standard allocator over a BlockPool that it shares with its copies. A default-made one
// makes a pool of its own, and so does a container's copy, so that a container and its copy
// may be used on different threads. A container moved from shares its pool with the one it
// went to.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  PoolAllocator() : pool_(std::make_shared<BlockPool>()) {}
  // A move leaves the allocator moved from as it was, as allocators must: a container moved
  // from keeps a pool to allocate from.
  PoolAllocator(const PoolAllocator&) noexcept = default;
  PoolAllocator(PoolAllocator&& other) noexcept : pool_(other.pool_) {}
  PoolAllocator& operator=(const PoolAllocator&) noexcept = default;
  PoolAllocator& operator=(PoolAllocator&& other) noexcept {
    pool_ = other.pool_;
    return *this;
  }
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool_) {}  // NOLINT

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(pool_->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T*, size_t) noexcept {}

  PoolAllocator select_on_container_copy_construction() const { return PoolAllocator(); }

  const BlockPool& pool() const { return *pool_; }

  template <class U>
  bool operator==(const PoolAllocator<U>& other) const noexcept {
    return pool_ == other.pool_;
  }

 private:
  template <class U>
  friend class PoolAllocator;
  std::shared_ptr<BlockPool> pool_;
};

}  // namespace korvane
