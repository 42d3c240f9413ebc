/*
 * Checks the table operations on small tables: a repeated add clears the record, the setters
 * overwrite values but create no records, and the filter's verdicts match a list of expected
 * outcomes.
 */
#include "creatures/creature_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

TEST(CreatureTable, AddReplacesTheWholeRecord) {
  CreatureTable table;
  add_creature(table, 5, "Alpha");
  set_resist(table, 5, DamageType::kFire, 0.5);
  set_creature_type(table, 5, 31);
  add_creature(table, 5, "Beta");
  // The size is asserted before the lookups because operator[] would itself insert a missing id.
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[5].name, "Beta");
  EXPECT_EQ(table[5].creature_type, 0u);
  EXPECT_TRUE(table[5].resists.empty());
}

TEST(CreatureTable, UpdatesReplaceValuesAndIgnoreUnknownIds) {
  CreatureTable table;
  add_creature(table, 5, "Alpha");
  set_resist(table, 5, DamageType::kSlash, 0.5);
  set_resist(table, 5, DamageType::kSlash, 0.25);
  set_creature_type(table, 5, 3);
  set_creature_type(table, 5, 7);
  // Id 6 was never added: had either setter made a record, the size below would be 2.
  set_resist(table, 6, DamageType::kSlash, 0.5);
  set_creature_type(table, 6, 7);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[5].resists.find(DamageType::kSlash), 0.25);
  EXPECT_EQ(table[5].resists.find(DamageType::kFire), std::nullopt);
  EXPECT_EQ(table[5].creature_type, 7u);
}

TEST(CreatureTable, FilterKeepsOnlyCreaturesAwayFromNeutral) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<std::pair<DamageType, double>> values;
    bool kept;
  };
  // In doubles the bound is uneven: 1.001 - 1 comes out just under 0.001, so it is removed, while
  // 0.999 - 1 is just over it in size and is kept. A NaN does not hide the 0.0 beside it.
  const Case cases[] = {
      {{}, false},
      {{{DamageType::kSlash, 1.0}, {DamageType::kFire, 1.0}}, false},
      {{{DamageType::kSlash, 1.0}, {DamageType::kFire, 0.5}}, true},
      {{{DamageType::kSlash, 1.0005}}, false},
      {{{DamageType::kSlash, 1.001}}, false},
      {{{DamageType::kSlash, 0.999}}, true},
      {{{DamageType::kSlash, 1.002}}, true},
      {{{DamageType::kNether, inf}}, true},
      {{{DamageType::kNether, -inf}}, true},
      {{{DamageType::kNether, nan}}, false},
      {{{DamageType::kNether, nan}, {DamageType::kCold, 0.0}}, true},
  };
  CreatureTable table;
  // Ids count up with the cases, so id i belongs to cases[i] in the last loop.
  uint32_t id = 0;
  size_t expected_removed = 0;
  for (const auto& c : cases) {
    add_creature(table, id, "c");
    // A nonzero type must not save a creature from removal.
    set_creature_type(table, id, 99);
    for (const auto& [type, value] : c.values) set_resist(table, id, type, value);
    if (!c.kept) ++expected_removed;
    ++id;
  }
  EXPECT_EQ(filter_creatures(table), expected_removed);
  for (uint32_t i = 0; i < id; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table.count(i) == 1, cases[i].kept);
  }
  CreatureTable empty;
  EXPECT_EQ(filter_creatures(empty), 0u);
}

}  // namespace
}  // namespace korvane
