#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace korvane {

// General-purpose flag bits of a ZIP entry.
constexpr uint16_t kZipFlagEncrypted = 0x0001;
constexpr uint16_t kZipFlagStrongEncryption = 0x0040;

// One central-directory record, with the ZIP64 extra field already applied.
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

// The central directory of a ZIP archive, read whole (it is small beside the data).
class ZipDirectory {
 public:
  explicit ZipDirectory(std::vector<ZipRecord> records);

  // The records in central-directory order.
  const std::vector<ZipRecord>& records() const { return records_; }

  // The record whose local header is the last one to start before `position`: the only
  // candidate for an entry whose data starts at `position`. Null when there is none, or when
  // two records share that local header, which makes the answer ambiguous.
  const ZipRecord* record_before(uint64_t position) const;

 private:
  std::vector<ZipRecord> records_;
  std::vector<size_t> by_offset_;  // indices into records_, by local header offset
};

// Reads the end-of-central-directory record (and the ZIP64 locator and record when present)
// and the central directory of the archive open on `fd`, with positioned reads that leave
// the descriptor's offset alone. Fails with "not a ZIP archive: ..." or "damaged ZIP
// directory: ..." naming what is wrong, or with the file-system error.
Result<ZipDirectory> read_zip_directory(int fd);

// Reads the local header of `record` and returns the file offset where its data starts.
Result<uint64_t> read_data_offset(int fd, const ZipRecord& record);

}  // namespace korvane
