#include "support/block_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane {
namespace {

TEST(BlockPool, HandsOutAlignedPiecesThatDoNotOverlap) {
  BlockPool pool;
  std::mt19937 rng(16);
  struct Piece {
    unsigned char* data;
    size_t size;
    unsigned char fill;
  };
  std::vector<Piece> pieces;
  // Mostly small pieces, some larger than a whole block, with every alignment up to a page.
  for (int i = 0; i < 20000; ++i) {
    const size_t size = i % 1000 == 999 ? (size_t{1} << 20) + rng() % 100000 : 1 + rng() % 300;
    const size_t align = size_t{1} << (rng() % 13);
    auto* p = static_cast<unsigned char*>(pool.allocate(size, align));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << size << " " << align;
    const auto fill = static_cast<unsigned char>(i);
    std::memset(p, fill, size);
    pieces.push_back({p, size, fill});
  }
  for (const Piece& piece : pieces) {
    for (size_t j = 0; j < piece.size; ++j) ASSERT_EQ(piece.data[j], piece.fill);
  }
  // Blocks grow: a pool of this size takes tens of blocks, not thousands.
  EXPECT_GE(pool.reserved(), size_t{20} << 20);
  EXPECT_LE(pool.reserved(), size_t{80} << 20);
}

TEST(PoolAllocator, EachContainerAndEachCopyHasAPoolOfItsOwn) {
  using Map =
      std::unordered_map<uint32_t, std::string, std::hash<uint32_t>, std::equal_to<uint32_t>,
                         PoolAllocator<std::pair<const uint32_t, std::string>>>;
  Map map;
  std::map<uint32_t, std::string> reference;
  for (uint32_t id = 0; id < 50000; id += 3) {
    map[id] = std::to_string(id) + " a name long enough to leave the string's own room";
    reference[id] = map[id];
  }
  for (uint32_t id = 0; id < 50000; id += 6) {
    map.erase(id);
    reference.erase(id);
  }
  ASSERT_EQ(map.size(), reference.size());
  for (const auto& [id, name] : reference) EXPECT_EQ(map.at(id), name);

  Map copy = map;
  EXPECT_NE(&copy.get_allocator().pool(), &map.get_allocator().pool());
  copy[1] = "only in the copy";
  EXPECT_EQ(map.count(1), 0u);
  EXPECT_EQ(copy.size(), map.size() + 1);

  // A move takes the pool along, and the map moved from can be used again.
  const BlockPool* pool = &map.get_allocator().pool();
  Map moved = std::move(map);
  EXPECT_EQ(&moved.get_allocator().pool(), pool);
  map.clear();
  map[7] = "seven";
  EXPECT_EQ(map.at(7), "seven");
  EXPECT_EQ(moved.size(), reference.size());
}

}  // namespace
}  // namespace korvane
