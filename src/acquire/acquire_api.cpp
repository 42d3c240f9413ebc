/*
 * Builds one static table of the version and entry points; a wrapper gives the argument-free
 * download call a plain function address.
 */
#include "acquire/acquire_api.h"

#include "acquire/release_download.h"
#include "acquire/zip/zip_extract.h"

namespace korvane {

namespace {

Result<std::string> download_with_defaults() { return download_latest_release(); }

}  // namespace

const AcquireApi& linked_acquire_api() {
  static const AcquireApi api{kAcquireApiVersion, &download_with_defaults, &extract_zip};
  return api;
}

}  // namespace korvane
