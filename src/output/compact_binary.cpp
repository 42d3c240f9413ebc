/*
 * Packs each creature into eight bytes and writes the records with nothing before, between or
 * after them. The whole output is built in memory before the sink is opened, each record being
 * packed from the resistances' nibbles and then sorted by id.
 */
#include "output/compact_binary.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "output/output_sink.h"
#include "support/console.h"

namespace korvane {

uint8_t resist_nibble(std::optional<double> value) {
  if (!value) return 15;
  const double p = *value * 15.0;
  // NaN would fail both comparisons below and reach the cast, which is undefined for it.
  if (std::isnan(p)) return 0;
  const double rounded = std::round(p);  // halves away from zero
  if (rounded <= 0.0) return 0;
  if (rounded >= 15.0) return 15;
  return static_cast<uint8_t>(rounded);
}

// The nibbles fill the bits between the id's 24 and the creature type's 8.
static_assert(24 + 4 * kDamageTypeCount == 56, "the record holds a nibble per damage type");

uint64_t compact_record(uint32_t class_id, const CreatureResists& creature) {
  uint64_t record = class_id & 0xFFFFFFu;
  for (const DamageTypeFacts& row : kDamageTypes) {
    const uint64_t nibble = resist_nibble(creature.resists.find(row.type));
    record |= nibble << (24 + 4 * row.record_place);
  }
  record |= static_cast<uint64_t>(creature.creature_type & 0xFFu) << 56;
  return record;
}

void render_compact_binary(const CreatureTable& table, std::string& out) {
  std::vector<std::pair<uint32_t, uint64_t>> records;
  records.reserve(table.size());
  for (const auto& [id, creature] : table) records.emplace_back(id, compact_record(id, creature));
  // The pair keeps the whole id for sorting, as a record has only its low 24 bits: 16777217 is
  // stored as 1 yet comes after 70000.
  std::sort(records.begin(), records.end());
  for (const auto& [id, record] : records) {
    // Shifting the low byte out first gives the same bytes whatever the host's byte order.
    for (int byte = 0; byte < 8; ++byte) out += static_cast<char>((record >> (8 * byte)) & 0xFF);
  }
}

Status write_compact_binary(const CreatureTable& table, const std::string& path) {
  std::string bytes;
  render_compact_binary(table, bytes);
  if (!is_stdout_path(path)) eprint("Writing compact binary to " + path + "...\n");
  auto sink = open_output_sink(path);
  if (!sink) return std::move(sink).error();
  if (Status s = sink->write(bytes); !s) return s;
  return sink->finish();
}

}  // namespace korvane
