// The release lookup's decisions on an arbitrary answer body: an asset or an error value,
// never an exception, a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string>

#include "acquire/release_lookup.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto asset = korvane::parse_release_answer(body);
  if (!asset) {
    const std::string& message = asset.error().message();
    korvane::fuzz::check(message == "No download URL found" || message == "No file name found" ||
                             message == "error decoding response body",
                         "unexpected error: " + message);
    return 0;
  }
  // A digest the download will compare with its own: 64 lower-case hex digits, nothing else.
  if (asset->sha256) {
    korvane::fuzz::check(
        asset->sha256->size() == 64 &&
            asset->sha256->find_first_not_of("0123456789abcdef") == std::string::npos,
        "malformed SHA-256: " + *asset->sha256);
  }
  return 0;
}
