#pragma once

#include <string>

#include "acquire/http_client.h"
#include "acquire/release_lookup.h"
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
// Where `archive_fd` is given, the archive is read from it (see extract_zip), and kRemove
// removes `archive_path` only while it still names that file.
Result<ScannedArchive> extract_and_scan(const std::string& archive_path,
                                        ArchiveAfterExtraction after, int archive_fd = -1);

// The default road: downloads the latest release's archive (as download_latest_release does)
// and, while its bytes arrive, unpacks the dump entry and scans it, so that the road ends soon
// after the download does. What a user sees and gets is what downloading, then
// extract_and_scan, give: the console lines in that order, the same files left behind and the
// same first error. The stream is a guess that the archive's central directory must confirm
// once the download has ended; otherwise its work is thrown away and the archive extracted
// from the file. A failed download ends the road with its error.
Result<ScannedArchive> download_extract_and_scan(ArchiveAfterExtraction after,
                                                 const std::string& api_base = kGitHubApi,
                                                 const HttpSettings& settings = {});

}  // namespace korvane
