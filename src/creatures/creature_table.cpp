/*
 * Adds, updates and filters creature records in a hash table keyed by class id; a later add under
 * the same id starts the record afresh.
 */
#include "creatures/creature_table.h"

#include <cmath>

namespace korvane {

void add_creature(CreatureTable& table, uint32_t id, std::string_view name) {
  // This may be an old record, so each field is reset below; one left out would keep its old
  // value.
  CreatureResists& record = table[id];
  record.name.assign(name);
  record.creature_type = 0;
  record.resists = ResistMap();
}

void set_resist(CreatureTable& table, uint32_t id, DamageType type, double value) {
  // operator[] here would create a nameless record for an unknown id.
  const auto it = table.find(id);
  if (it != table.end()) it->second.resists.set(type, value);
}

void set_creature_type(CreatureTable& table, uint32_t id, uint32_t value) {
  const auto it = table.find(id);
  if (it != table.end()) it->second.creature_type = value;
}

namespace {

bool differs_from_neutral(const ResistMap& resists) {
  for (size_t i = 0; i < kDamageTypeCount; ++i) {
    const auto v = resists.find(static_cast<DamageType>(i));
    // NaN compares false and so never keeps a creature; infinity does.
    if (v && std::fabs(*v + -1.0) > 0.001) return true;
  }
  return false;
}

}  // namespace

size_t filter_creatures(CreatureTable& table) {
  return std::erase_if(
      table, [](const auto& entry) { return !differs_from_neutral(entry.second.resists); });
}

}  // namespace korvane
