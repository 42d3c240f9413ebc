#include "acquire/release_lookup.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvane {

namespace {

// The hex digits of a digest "sha256:<64 hex digits>", in lower case; nothing for a digest of
// another algorithm or form, which the download then does not check.
std::optional<std::string> sha256_hex(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  if (digest.size() != kPrefix.size() + 64 || digest.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  std::string hex(digest.substr(kPrefix.size()));
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return hex;
}

}  // namespace

Result<ReleaseAsset> parse_release_answer(const std::string& body) {
  using nlohmann::json;
  json answer;
  try {
    answer = json::parse(body);
  } catch (const json::exception& e) {
    // The parser reports through exceptions: a syntax error, and also a number beyond the
    // double range ("1e400"), which it refuses as out of range. Both stop here, as an error
    // value.
    return Error("error decoding response body", {e.what()});
  }

  static const json kNull;
  const auto member = [](const json& value, const char* key) -> const json& {
    if (!value.is_object()) return kNull;
    const auto it = value.find(key);
    return it == value.end() ? kNull : *it;
  };
  const json& assets = member(answer, "assets");
  const json& first = assets.is_array() && !assets.empty() ? assets[0] : kNull;
  const json& url = member(first, "browser_download_url");
  if (!url.is_string()) return Error("No download URL found");
  const json& name = member(first, "name");
  if (!name.is_string()) return Error("No file name found");
  ReleaseAsset asset{url.get<std::string>(), name.get<std::string>()};
  const json& size = member(first, "size");
  if (size.is_number_unsigned()) asset.size = size.get<uint64_t>();
  const json& digest = member(first, "digest");
  if (digest.is_string()) asset.sha256 = sha256_hex(digest.get_ref<const std::string&>());
  return asset;
}

Result<ReleaseAsset> lookup_latest_release(HttpClient& client, const std::string& api_base) {
  auto body = client.get_text(api_base + "/repos/" + kReleaseRepository + "/releases/latest");
  if (!body) return std::move(body).error();
  return parse_release_answer(*body);
}

}  // namespace korvane
