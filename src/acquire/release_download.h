#pragma once

#include <string>

#include "support/error.h"

namespace korvane {

// The whole download road: prints the lookup line, builds the HTTP client, looks up the
// latest release and downloads its first asset into the current directory. Returns the
// absolute path of the downloaded archive.
Result<std::string> download_latest_release();

}  // namespace korvane
