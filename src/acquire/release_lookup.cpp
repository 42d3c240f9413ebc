#include "acquire/release_lookup.h"

#include <nlohmann/json.hpp>

namespace korvane {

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
  return ReleaseAsset{url.get<std::string>(), name.get<std::string>()};
}

Result<ReleaseAsset> lookup_latest_release(HttpClient& client, const std::string& api_base) {
  auto body = client.get_text(api_base + "/repos/" + kReleaseRepository + "/releases/latest");
  if (!body) return std::move(body).error();
  return parse_release_answer(*body);
}

}  // namespace korvane
