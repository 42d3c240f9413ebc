#include "creatures/creature_updater.h"

#include <algorithm>

namespace korvane {

void CreatureUpdater::add_creature(uint32_t id, std::string_view name) {
  // A record that the index knows is replaced in place, without hashing; otherwise the table
  // makes it. The table is node-based: a record's address stays put while others are added.
  CreatureResists* record = id < direct_ids_ ? by_id()[id] : nullptr;
  if (record == nullptr) record = &table_[id];
  record->name.assign(name);
  record->creature_type = 0;
  record->resists = ResistMap();
  if (id < kDirectIds) {
    if (id >= direct_ids_) {
      const size_t ids =
          std::min<size_t>(kDirectIds, std::max<size_t>(id + size_t{1}, direct_ids_ * 2));
      by_id_.reserve_or_throw(ids * sizeof(CreatureResists*));
      direct_ids_ = ids;
    }
    by_id()[id] = record;
  }
  last_id_ = id;
  last_ = record;
}

CreatureResists* CreatureUpdater::find_in_table(uint32_t id) {
  const auto it = table_.find(id);
  return it == table_.end() ? nullptr : &it->second;
}

}  // namespace korvane
