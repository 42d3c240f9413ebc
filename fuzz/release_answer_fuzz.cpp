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
  }
  return 0;
}
