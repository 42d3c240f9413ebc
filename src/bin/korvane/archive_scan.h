#pragma once

#include <string>

#include "creatures/creature_table.h"
#include "support/error.h"

namespace korvane {

enum class ArchiveAfterExtraction { kKeep, kRemove };

struct ScannedArchive {
  std::string sql_path;  // the extracted SQL file
  CreatureTable table;
};

// Extracts the SQL dump from the ZIP archive at `archive_path` and scans it in the same pass: the
// bytes written to the .sql file also feed the scan, which runs on a thread of its own, so the dump
// is read once. What a user sees and gets is what extract_zip followed by parse_sql_file on the
// written file give: "Extracting …", then (once extraction has ended and, with kRemove, the archive
// has been removed) "Parsing SQL file: …" and the bar. An extraction error wins over anything the
// scan found; a scan error is returned only after the scan's line; failing to open the extracted
// file is reported as the scan would.
Result<ScannedArchive> extract_and_scan(const std::string& archive_path,
                                        ArchiveAfterExtraction after);

}  // namespace korvane
