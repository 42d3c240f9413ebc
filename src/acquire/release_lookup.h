#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "acquire/http_client.h"
#include "support/error.h"

namespace korvane {

// The first asset of the latest release, as the GitHub REST API names it.
struct ReleaseAsset {
  std::string browser_download_url;
  std::string name;
  // What the answer publishes of the asset's bytes, where it does: their count ("size") and
  // their SHA-256 as 64 lower-case hex digits (from a "digest" of the form "sha256:<hex>").
  std::optional<uint64_t> size = std::nullopt;
  std::optional<std::string> sha256 = std::nullopt;
};

inline constexpr const char* kGitHubApi = "https://api.github.com";
inline constexpr const char* kReleaseRepository = "ACEmulator/ACE-World-16PY-Patches";

// GETs /repos/<repository>/releases/latest at `api_base` and takes element 0 of "assets":
// its "browser_download_url" ("No download URL found" unless a string) and its "name" ("No
// file name found" unless a string), then its "size" when that is a non-negative integer and
// its "digest" when that is "sha256:" and 64 hex digits; a size or digest in any other form,
// or null, or none, is left out. The status code is not looked at; a body that is not JSON
// is a decoding error.
Result<ReleaseAsset> lookup_latest_release(HttpClient& client,
                                           const std::string& api_base = kGitHubApi);

// The same decisions on an answer already read.
Result<ReleaseAsset> parse_release_answer(const std::string& body);

}  // namespace korvane
