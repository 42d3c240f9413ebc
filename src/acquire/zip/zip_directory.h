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
  ZipDirectory(std::vector<ZipRecord> records, uint64_t data_end);

  // The records in central-directory order.
  const std::vector<ZipRecord>& records() const { return records_; }

  // Where the central directory starts in the file: every entry's data ends before it.
  uint64_t data_end() const { return data_end_; }

 private:
  std::vector<ZipRecord> records_;
  uint64_t data_end_;
};

// Reads the end-of-central-directory record (and the ZIP64 locator and record when present)
// and the central directory of the archive open on `fd`, with positioned reads that leave
// the descriptor's offset alone. Fails with "not a ZIP archive: ..." or "damaged ZIP
// directory: ..." naming what is wrong, or with the file-system error.
Result<ZipDirectory> read_zip_directory(int fd);

// Reads the local header of `record` and returns the file offset where its data starts. Fails
// with "damaged local header" when the header is not there or its data would run past
// `data_end`.
Result<uint64_t> read_data_offset(int fd, const ZipRecord& record, uint64_t data_end);

}  // namespace korvane
