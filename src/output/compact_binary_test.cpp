/*
 * Checks the packed records as hexadecimal text, byte by byte, from tables built in memory. No
 * file is written: the tests call the rendering and the nibble conversion directly, so they cover
 * rounding, bit positions, truncation and order.
 */
#include "output/compact_binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char shifted right would index before the digits.
  for (const unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

TEST(CompactBinary, WorkedExample) {
  CreatureTable table;
  add_creature(table, 300, "ignored");
  set_creature_type(table, 300, 22);
  set_resist(table, 300, DamageType::kPierce, 0.5);
  set_resist(table, 300, DamageType::kSlash, 0.3);
  set_resist(table, 300, DamageType::kAcid, 0.0);
  set_resist(table, 300, DamageType::kCold, 1.0);
  set_resist(table, 300, DamageType::kFire, 2.0);
  set_resist(table, 300, DamageType::kElectric, -0.2);
  set_resist(table, 300, DamageType::kNether, 0.7);
  std::string out;
  render_compact_binary(table, out);
  // 300 is 0x12C, so the bytes open with 2C 01 00. Pierce 0.5 gives 7.5, rounded to 8, the low
  // nibble of F8; nether 0.7 gives 10.5, rounded to B. The creature type 22 is 0x16.
  EXPECT_EQ(hex(out), "2C 01 00 F8 05 FF B0 16");
}

TEST(CompactBinary, Nibbles) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> value;
    int nibble;
  };
  // Some cases sit close to a rounding edge: 0.9667 gives 14.5005 and so 15, while 0.0333 gives
  // 0.4995 and so 0.
  const Case cases[] = {
      {std::nullopt, 15}, {1.0, 15},  {1.5, 15}, {2.0, 15},
      {0.9667, 15},       {0.96, 14}, {0.5, 8},  {0.3, 5},
      {0.7, 11},          {0.0, 0},   {-0.5, 0}, {0.0333, 0},
      {0.034, 1},         {inf, 15},  {-inf, 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::to_string(*c.value) : "missing");
    EXPECT_EQ(resist_nibble(c.value), c.nibble);
  }
}

TEST(CompactBinary, SortedByFullIdKeepingLowBits) {
  CreatureTable table;
  for (uint32_t id : {16777217u, 70000u, 5u, 300u}) add_creature(table, id, "x");
  set_creature_type(table, 5, 258);
  set_creature_type(table, 300, 256);
  std::string out;
  render_compact_binary(table, out);
  ASSERT_EQ(out.size(), 32u);
  // Type 258 is 0x102 and keeps only 02; the unset resists are all F.
  EXPECT_EQ(hex(out.substr(0, 8)), "05 00 00 FF FF FF FF 02");
  EXPECT_EQ(hex(out.substr(8, 8)), "2C 01 00 FF FF FF FF 00");
  EXPECT_EQ(hex(out.substr(16, 8)), "70 11 01 FF FF FF FF 00");
  EXPECT_EQ(hex(out.substr(24, 8)), "01 00 00 FF FF FF FF 00");

  std::string empty;
  render_compact_binary({}, empty);
  EXPECT_EQ(empty, "");
}

}  // namespace
}  // namespace korvane
