#pragma once

#include <string>

#include "acquire/http_client.h"
#include "acquire/release_lookup.h"
#include "support/byte_channel.h"
#include "support/error.h"

namespace korvane {

// Downloads the asset into the current directory under its name, after printing
// "Downloading <name>...", with a progress bar on a terminal. The response must declare its
// length ("Failed to get content length") and the name must be a plain relative path; both
// are checked before any file exists. The body is streamed in pieces of at most 8192 bytes;
// a failure part-way leaves the partial file. Where the asset carries a size or a SHA-256, the
// bytes received must match them ("<name> does not match the release: ..."); the file stays
// when they do not. A body longer than the size stops as soon as it passes it, and no byte past
// the size is written. Returns the written file's path. Every piece also goes to `copy_to`, when
// given, once it is written to the file.
Result<std::string> download_asset(HttpClient& client, const ReleaseAsset& asset,
                                   ByteSink* copy_to = nullptr);

}  // namespace korvane
