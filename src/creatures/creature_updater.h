#pragma once

#include <cstdint>
#include <string_view>

#include "creatures/creature_table.h"
#include "creatures/row_patterns.h"
#include "support/page_buffer.h"

namespace korvane {

// Applies row changes to a creature table as add_creature, set_resist and set_creature_type
// do, but finds records without hashing: consecutive rows nearly always name the class id of
// the row before (a one-entry cache), and class ids are small (a direct index of record
// pointers for ids below kDirectIds; larger ids go through the table). The index grows only
// with the largest creature id seen. The table must not be changed by anyone else while the
// updater lives.
class CreatureUpdater final : public RowSink {
 public:
  explicit CreatureUpdater(CreatureTable& table) : table_(table) {}

  void add_creature(uint32_t id, std::string_view name) override;
  void set_resist(uint32_t id, DamageType type, double value) override {
    if (CreatureResists* record = find(id)) record->resists.set(type, value);
  }
  void set_creature_type(uint32_t id, uint32_t value) override {
    if (CreatureResists* record = find(id)) record->creature_type = value;
  }

  // Hints that a change of `id` comes soon, in two steps: first the slot of the direct index,
  // a few changes later the record it points to. Records of random ids are rarely in a cache;
  // fetching several at once hides most of the wait.
  void prefetch_slot(uint32_t id) const {
    if (id < direct_ids_) __builtin_prefetch(&by_id()[id]);
  }
  void prefetch_record(uint32_t id) const {
    if (id < direct_ids_ && by_id()[id] != nullptr) {
      const char* record = reinterpret_cast<const char*>(by_id()[id]);
      __builtin_prefetch(record, 1);
      __builtin_prefetch(record + sizeof(CreatureResists) - 1, 1);
    }
  }

 private:
  static constexpr uint32_t kDirectIds = uint32_t{1} << 20;

  CreatureResists* find(uint32_t id) {
    if (id == last_id_) return last_;
    CreatureResists* record = id < direct_ids_   ? by_id()[id]
                              : id >= kDirectIds ? find_in_table(id)
                                                 : nullptr;
    last_id_ = id;
    last_ = record;
    return record;
  }
  CreatureResists* find_in_table(uint32_t id);
  CreatureResists** by_id() const { return reinterpret_cast<CreatureResists**>(by_id_.data()); }

  CreatureTable& table_;
  // Records of ids below direct_ids_ (at most kDirectIds), null for none. Its pages come
  // zero-filled and set up in one step as it grows, and growing it copies nothing.
  PageBuffer by_id_;
  size_t direct_ids_ = 0;
  uint32_t last_id_ = 0;  // the cache starts out saying "no record under 0"
  CreatureResists* last_ = nullptr;
};

}  // namespace korvane
