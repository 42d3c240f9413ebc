#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "creatures/damage_type.h"
#include "support/block_pool.h"

namespace korvane {

// A creature's resistance values by damage type. Only the types the dump gave have an entry;
// there is no default value.
class ResistMap {
 public:
  void set(DamageType type, double value) {
    const auto i = static_cast<size_t>(type);
    values_[i] = value;
    present_ |= static_cast<Bits>(Bits{1} << i);
  }
  std::optional<double> find(DamageType type) const {
    const auto i = static_cast<size_t>(type);
    if (((present_ >> i) & 1u) == 0) return std::nullopt;
    return values_[i];
  }
  bool empty() const { return present_ == 0; }

 private:
  using Bits = uint8_t;  // bit i: values_[i] was set
  static_assert(kDamageTypeCount <= std::numeric_limits<Bits>::digits,
                "ResistMap needs a bit per damage type");
  std::array<double, kDamageTypeCount> values_{};
  Bits present_ = 0;
};

// One creature template.
struct CreatureResists {
  std::string name;            // the class name as the dump writes it, escapes included
  uint32_t creature_type = 0;  // integer property 2; 0 until a row sets it
  ResistMap resists;
};

// Class id to creature. Iteration order is unspecified; readers that need one sort. A table
// of the real dump holds ten thousand records and more, made one by one as the rows come: a
// pool of its own sets their memory up a block at a time.
using CreatureTable =
    std::unordered_map<uint32_t, CreatureResists, std::hash<uint32_t>, std::equal_to<uint32_t>,
                       PoolAllocator<std::pair<const uint32_t, CreatureResists>>>;

// Stores a new record under `id`, discarding any record already there.
void add_creature(CreatureTable& table, uint32_t id, std::string_view name);

// Sets a value of the record under `id`; does nothing when there is no such record.
void set_resist(CreatureTable& table, uint32_t id, DamageType type, double value);
void set_creature_type(CreatureTable& table, uint32_t id, uint32_t value);

// Removes every creature none of whose values differs from the neutral 1.0 by more than
// 0.001 (creatures without values included) and returns how many were removed.
size_t filter_creatures(CreatureTable& table);

}  // namespace korvane
