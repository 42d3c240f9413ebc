#pragma once

#include <string>

#include "acquire/http_client.h"
#include "support/error.h"

namespace korvane {

// The first asset of the latest release, as the GitHub REST API names it.
struct ReleaseAsset {
  std::string browser_download_url;
  std::string name;
};

inline constexpr const char* kGitHubApi = "https://api.github.com";
inline constexpr const char* kReleaseRepository = "ACEmulator/ACE-World-16PY-Patches";

// GETs /repos/<repository>/releases/latest at `api_base` and takes element 0 of "assets":
// its "browser_download_url" ("No download URL found" unless a string) and its "name" ("No
// file name found" unless a string). The status code is not looked at; a body that is not
// JSON is a decoding error.
Result<ReleaseAsset> lookup_latest_release(HttpClient& client,
                                           const std::string& api_base = kGitHubApi);

// The same decisions on an answer already read.
Result<ReleaseAsset> parse_release_answer(const std::string& body);

}  // namespace korvane
