#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvane {

// The powers of ten that the readers of plain decimals scale by: 10^0 to 10^15, every one of
// them exact as a double (below 2^53), so that digits / 10^fraction is one correctly rounded
// division. The doubles are made from the integers, so both views hold the same numbers.
inline constexpr std::array<uint64_t, 16> kPowersOfTen = [] {
  std::array<uint64_t, 16> powers{};
  uint64_t power = 1;
  for (uint64_t& p : powers) {
    p = power;
    power *= 10;
  }
  return powers;
}();

inline constexpr std::array<double, 16> kDoublePowersOfTen = [] {
  std::array<double, 16> powers{};
  for (size_t i = 0; i < powers.size(); ++i) powers[i] = static_cast<double>(kPowersOfTen[i]);
  return powers;
}();

static_assert(kPowersOfTen[15] == 1'000'000'000'000'000 && kDoublePowersOfTen[15] == 1e15);

}  // namespace korvane
