#include "acquire/release_download.h"

namespace korvane {

Result<std::string> download_latest_release() {
  return Error("downloading the release is not available yet; use --input with a local file");
}

}  // namespace korvane
