#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::zip_format {

// The fixed parts of the ZIP format that both the directory reader and the stream of local
// headers read: signatures, record sizes and the ZIP64 markers. All fields are little-endian.
inline constexpr uint32_t kLocalSignature = 0x04034B50;
inline constexpr size_t kLocalSize = 30;
inline constexpr uint16_t kZip64ExtraId = 0x0001;
inline constexpr uint32_t kZip64Marker32 = 0xFFFFFFFF;

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
  return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16;
}
inline uint64_t get64(const uint8_t* p) {
  return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

}  // namespace korvane::zip_format
