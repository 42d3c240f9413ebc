#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acquire/zip/zip_format.h"
#include "support/error.h"

namespace korvane {

// General-purpose flag bits of a ZIP entry.
constexpr uint16_t kZipFlagEncrypted = 0x0001;
constexpr uint16_t kZipFlagDataDescriptor = 0x0008;
constexpr uint16_t kZipFlagStrongEncryption = 0x0040;

// One entry's record: from the central directory, with the ZIP64 extra field already applied,
// or from a local header.
struct ZipRecord {
  std::string name;  // the raw name bytes, undecoded
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  // Where the local header starts in the file; data prepended to the archive (a
  // self-extractor stub) is already accounted for.
  uint64_t local_header_offset = 0;

  bool operator==(const ZipRecord&) const = default;
};

// Reads the entry fields that local headers and central records share (flags, method, CRC-32
// and the 32-bit sizes) from where they start, `fields`, into `record`.
void read_entry_fields(const uint8_t* fields, ZipRecord& record);

// The fields of a record that its ZIP64 extra block holds; they come in this order, each only
// where marked.
struct Zip64Fields {
  bool uncompressed_size = false;
  bool compressed_size = false;
  bool local_header_offset = false;
};

// Replaces the marked fields of `record` with the values of the ZIP64 block in `extra`. With
// nothing marked the extra field is not looked at. Fails with "missing ZIP64 extra field" or
// "short ZIP64 extra field".
Status read_zip64_extra(std::span<const uint8_t> extra, Zip64Fields fields, ZipRecord& record);

// The fixed part of a local header, which its name and extra field follow.
struct LocalHeader {
  ZipRecord record;  // the entry fields; the name comes with complete_local_header
  size_t name_length = 0;
  size_t extra_length = 0;

  // The size of the whole header, name and extra field included.
  uint64_t size() const { return zip_format::kLocalSize + name_length + extra_length; }
};

// Parses the zip_format::kLocalSize bytes at `bytes`. Nullopt when they are not a local header.
std::optional<LocalHeader> parse_local_header(const uint8_t* bytes);

// Takes the name and extra field that follow the fixed part of `header` (`rest`, name_length +
// extra_length bytes) into its record: the name, and the sizes from the ZIP64 block where the
// header marks either (a local header's block holds both). Fails as read_zip64_extra does.
Status complete_local_header(std::span<const uint8_t> rest, LocalHeader& header);

// A local header for `record` (its flags, method, CRC-32 and name), its sizes always in the ZIP64
// block so that any size fits.
std::vector<uint8_t> make_zip64_local_header(const ZipRecord& record, uint16_t version_needed);

}  // namespace korvane
