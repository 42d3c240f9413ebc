#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace korvane {

// The damage types that a creature resists, in the order their keys are listed and written.
// Each type's facts are in kDamageTypes below: a new type is an enumerator here and a row
// there, and the checks at the end of this file refuse a table that does not match.
enum class DamageType : uint8_t {
  kSlash,
  kPierce,
  kBludgeon,
  kFire,
  kCold,
  kAcid,
  kElectric,
  kNether
};

// The compact record holds a nibble for each type between the id's 24 bits and the creature
// type's 8 (output/compact_binary), which fixes how many there are.
inline constexpr size_t kDamageTypeCount = 8;

struct DamageTypeFacts {
  DamageType type;
  std::string_view key;  // the member's name in the document's "resists"
  uint32_t property;     // the weenie_properties_float property that holds the value
  uint8_t record_place;  // its nibble's place in the compact record, from bit 24 up
};

// One row per damage type, in enum order.
// clang-format off
inline constexpr DamageTypeFacts kDamageTypes[] = {
    // type                 key         property  record place
    {DamageType::kSlash,    "slash",    64,       2},
    {DamageType::kPierce,   "pierce",   65,       0},
    {DamageType::kBludgeon, "bludgeon", 66,       1},
    {DamageType::kFire,     "fire",     67,       5},
    {DamageType::kCold,     "cold",     68,       4},
    {DamageType::kAcid,     "acid",     69,       3},
    {DamageType::kElectric, "electric", 70,       6},
    {DamageType::kNether,   "nether",   166,      7},
};
// clang-format on

constexpr const DamageTypeFacts& damage_type_facts(DamageType type) {
  return kDamageTypes[static_cast<size_t>(type)];
}

// The key of a damage type in the document's "resists".
constexpr std::string_view damage_type_key(DamageType type) { return damage_type_facts(type).key; }

namespace damage_type_checks {

constexpr bool rows_in_enum_order() {
  for (size_t i = 0; i < std::size(kDamageTypes); ++i) {
    if (static_cast<size_t>(kDamageTypes[i].type) != i) return false;
  }
  return true;
}

// Whether no two rows give the same value of `field`.
template <typename Field>
constexpr bool each_row_its_own(Field field) {
  for (size_t i = 0; i < std::size(kDamageTypes); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (field(kDamageTypes[i]) == field(kDamageTypes[j])) return false;
    }
  }
  return true;
}

constexpr bool record_places_are_a_permutation() {
  bool taken[std::size(kDamageTypes)] = {};
  for (const DamageTypeFacts& row : kDamageTypes) {
    if (row.record_place >= std::size(kDamageTypes) || taken[row.record_place]) return false;
    taken[row.record_place] = true;
  }
  return true;
}

}  // namespace damage_type_checks

static_assert(std::size(kDamageTypes) == kDamageTypeCount,
              "kDamageTypes needs exactly one row per damage type");
static_assert(damage_type_checks::rows_in_enum_order(),
              "the rows of kDamageTypes must follow the order of DamageType");
static_assert(damage_type_checks::each_row_its_own([](const DamageTypeFacts& r) { return r.key; }),
              "each damage type needs a key of its own");
static_assert(damage_type_checks::each_row_its_own([](const DamageTypeFacts& r) {
                return r.property;
              }),
              "each damage type needs a property number of its own");
static_assert(damage_type_checks::record_places_are_a_permutation(),
              "the record places of kDamageTypes must be 0 to kDamageTypeCount - 1, each once");

}  // namespace korvane
