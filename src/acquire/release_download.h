#pragma once

#include <string>

#include "acquire/asset_download.h"
#include "acquire/http_client.h"
#include "acquire/release_lookup.h"
#include "support/byte_channel.h"
#include "support/error.h"

namespace korvane {

// The whole download road: prints the lookup line, builds the HTTP client, looks up the
// latest release and downloads its first asset into the current directory. Returns the
// downloaded archive (see DownloadedArchive). The client
// is released before it returns. Every downloaded byte also goes to `copy_to`, when given, in
// order, once it is written to the file.
Result<DownloadedArchive> download_latest_release(const std::string& api_base = kGitHubApi,
                                                  const HttpSettings& settings = {},
                                                  ByteSink* copy_to = nullptr);

}  // namespace korvane
