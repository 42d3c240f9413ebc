#include "creatures/creature_updater.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace korvane {
namespace {

// The updater must leave the table exactly as the plain table operations do, for ids that it
// indexes directly, ids past that index, id 0 and the last id repeated.
TEST(CreatureUpdater, MatchesThePlainTableOperations) {
  const uint32_t ids[] = {0, 1, 2, 7, 1000, (1u << 20) - 1, 1u << 20, 4000000000u, 4294967295u};
  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> pick_id(0, std::size(ids) - 1);
  std::uniform_int_distribution<int> pick_op(0, 9);
  // Many short runs: a record that does not exist yet matters as much as the ones that do.
  for (int round = 0; round < 1000; ++round) {
    CreatureTable expected;
    CreatureTable actual;
    CreatureUpdater updater(actual);
    for (int i = 0; i < 30; ++i) {
      const uint32_t id = ids[pick_id(rng)];
      const int op = pick_op(rng);
      if (op == 0) {
        const std::string name = "n" + std::to_string(i);
        add_creature(expected, id, name);
        updater.add_creature(id, name);
      } else if (op < 7) {
        const auto type = static_cast<DamageType>(op);
        set_resist(expected, id, type, i);
        updater.set_resist(id, type, i);
      } else {
        set_creature_type(expected, id, static_cast<uint32_t>(i));
        updater.set_creature_type(id, static_cast<uint32_t>(i));
      }
    }
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [id, e] : expected) {
      SCOPED_TRACE(id);
      const CreatureResists& a = actual.at(id);
      ASSERT_EQ(a.name, e.name);
      ASSERT_EQ(a.creature_type, e.creature_type);
      for (size_t t = 0; t < kDamageTypeCount; ++t) {
        ASSERT_EQ(a.resists.find(static_cast<DamageType>(t)),
                  e.resists.find(static_cast<DamageType>(t)));
      }
    }
  }
}

}  // namespace
}  // namespace korvane
