#include "support/block_pool.h"

#include <algorithm>
#include <cstdint>

namespace korvane {

namespace {

// The first block, and the most a block grows to: each is twice the one before, so that a
// small pool costs little and a large one takes few blocks.
constexpr size_t kFirstBlock = size_t{64} << 10;
constexpr size_t kLargestBlock = size_t{4} << 20;

}  // namespace

void* BlockPool::allocate(size_t bytes, size_t align) {
  // Blocks end on a page, which every alignment asked for divides: rounding the free part's
  // start up never passes its end.
  const auto start = [&] {
    return (reinterpret_cast<uintptr_t>(next_) + align - 1) & ~uintptr_t{align - 1};
  };
  if (next_ == nullptr ||
      bytes > static_cast<size_t>(reinterpret_cast<uintptr_t>(end_) - start())) {
    const size_t grown =
        blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().capacity(), kLargestBlock);
    PageBuffer block;
    block.reserve_or_throw(std::max(grown, bytes));
    next_ = block.data();
    end_ = block.data() + block.capacity();
    reserved_ += block.capacity();
    blocks_.push_back(std::move(block));
  }
  char* const p = reinterpret_cast<char*>(start());
  next_ = p + bytes;
  return p;
}

}  // namespace korvane
