#pragma once

#include <cstdint>
#include <string>

#include "support/byte_channel.h"
#include "support/error.h"

namespace korvane {

// The download and ZIP roads as the korvane binary sees them. They live in a module of their
// own that the binary loads only on those roads: libcurl and libarchive bring some thirty
// libraries whose loading costs more than the scan of a small dump, and a local SQL file needs
// none of them.
struct AcquireApi {
  uint32_t version;  // kAcquireApiVersion of the build that made the module
  // download_latest_release with the GitHub API and the default settings.
  Result<std::string> (*download_latest_release)();
  // extract_zip.
  Result<std::string> (*extract_zip)(const std::string& archive_path, ByteSink* copy_to);
};

inline constexpr uint32_t kAcquireApiVersion = 1;

// The module's one exported symbol.
inline constexpr const char* kAcquireApiSymbol = "korvane_acquire_api";

// The same entry points linked in directly, for programs that link the roads themselves.
const AcquireApi& linked_acquire_api();

}  // namespace korvane
