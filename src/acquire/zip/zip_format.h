#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::zip_format {

// The layout of the ZIP records that the directory reader, the stream of local headers and the
// PPMd decoder's header writer read or write: signatures, record sizes, field offsets and the
// ZIP64 markers. All fields are little-endian.

// A local file header: the signature, the version needed to extract, the entry fields, then
// the name and the extra field.
inline constexpr uint32_t kLocalSignature = 0x04034B50;
inline constexpr size_t kLocalSize = 30;
inline constexpr size_t kLocalVersionNeeded = 4;
inline constexpr size_t kLocalFields = 6;

// A central-directory record: the signature, the versions made by and needed to extract, the
// entry fields, then the comment length, disk, attributes and local header offset, then the
// name, the extra field and the comment.
inline constexpr uint32_t kCentralSignature = 0x02014B50;
inline constexpr size_t kCentralSize = 46;
inline constexpr size_t kCentralFields = 8;
inline constexpr size_t kCentralCommentLength = 32;
inline constexpr size_t kCentralLocalHeaderOffset = 42;

// The entry fields, which both headers hold in the same order: offsets from where they start
// (kLocalFields, kCentralFields).
inline constexpr size_t kFieldFlags = 0;
inline constexpr size_t kFieldMethod = 2;
inline constexpr size_t kFieldTime = 4;
inline constexpr size_t kFieldDate = 6;
inline constexpr size_t kFieldCrc32 = 8;
inline constexpr size_t kFieldCompressedSize = 12;
inline constexpr size_t kFieldUncompressedSize = 16;
inline constexpr size_t kFieldNameLength = 20;
inline constexpr size_t kFieldExtraLength = 22;

// An extra field is a run of blocks: a 2-byte id, a 2-byte data length, the data. The ZIP64
// block holds 64-bit values for the 32-bit fields that hold kZip64Marker32.
inline constexpr size_t kExtraBlockHead = 4;
inline constexpr uint16_t kZip64ExtraId = 0x0001;
inline constexpr uint32_t kZip64Marker32 = 0xFFFFFFFF;

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
  return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16;
}
inline uint64_t get64(const uint8_t* p) {
  return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

inline void put16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
inline void put32(uint8_t* p, uint32_t value) {
  put16(p, static_cast<uint16_t>(value));
  put16(p + 2, static_cast<uint16_t>(value >> 16));
}
inline void put64(uint8_t* p, uint64_t value) {
  put32(p, static_cast<uint32_t>(value));
  put32(p + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace korvane::zip_format
