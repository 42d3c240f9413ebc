#pragma once

#include <string>

#include "acquire/http_client.h"
#include "acquire/release_lookup.h"
#include "support/byte_channel.h"
#include "support/error.h"
#include "support/file.h"

namespace korvane {

// A downloaded archive: its path (the current directory joined with the asset's name) and the
// file itself, open for reading, so that it is read from the very descriptor it was written
// (and hashed) through, never reopened by a name that another process may have changed.
struct DownloadedArchive {
  std::string path;
  UniqueFd file;
};

// Downloads the asset into the current directory under its name, after printing
// "Downloading <name>...", with a progress bar on a terminal. The response must declare its
// length ("Failed to get content length") and the name must be a plain file name, one
// component without control characters; both are checked before any file exists. The file is
// written as a working file (support/replacement_file.h): it takes its name when the download
// ends, also when it ends in a failure part-way, which leaves the partial file. The body is
// streamed in pieces of at most 8192 bytes. Where the asset carries a size or a SHA-256, the
// bytes received must match them ("<name> does not match the release: ..."); the file stays
// when they do not. A body longer than the size stops as soon as it passes it, and no byte past
// the size is written. Every piece also goes to `copy_to`, when given, once it is written to
// the file.
Result<DownloadedArchive> download_asset(HttpClient& client, const ReleaseAsset& asset,
                                         ByteSink* copy_to = nullptr);

}  // namespace korvane
