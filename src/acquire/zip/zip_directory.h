#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "acquire/zip/zip_records.h"
#include "support/error.h"

namespace korvane {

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
