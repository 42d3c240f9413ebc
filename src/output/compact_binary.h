#pragma once

#include <cstdint>
#include <string>

#include "creatures/creature_table.h"
#include "support/error.h"

namespace korvane {

// The 4-bit form of a resistance: round(v × 15) with halves away from zero, clamped to
// 0..15; NaN gives 0. A missing value counts as 1.0 and gives 15.
uint8_t resist_nibble(std::optional<double> value);

// One little-endian 64-bit record: low 24 bits of the id, from bit 24 up a nibble per damage
// type at its record place in kDamageTypes (creatures/damage_type.h), then the low 8 bits of
// the creature type.
uint64_t compact_record(uint32_t class_id, const CreatureResists& creature);

// Appends the records of `table` in ascending order of the full class id.
void render_compact_binary(const CreatureTable& table, std::string& out);

// Writes the records to `path` (standard output for "-", otherwise a file after printing
// "Writing compact binary to <path>..."). Fails with the sink's error.
Status write_compact_binary(const CreatureTable& table, const std::string& path);

}  // namespace korvane
