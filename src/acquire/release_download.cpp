/*
 * Chains client setup, release lookup and asset download, each step running only once the one
 * before it has succeeded; the first failure is returned as it came and ends the run of steps.
 */
#include "acquire/release_download.h"

#include "acquire/asset_download.h"
#include "support/console.h"

namespace korvane {

Result<DownloadedArchive> download_latest_release(const std::string& api_base,
                                                  const HttpSettings& settings,
                                                  ByteSink* copy_to) {
  eprint(std::string("Looking up latest release from ") + kReleaseRepository + "...\n");
  auto client = build_http_client(settings);
  if (!client) return std::move(client).error();
  auto asset = lookup_latest_release(*client, api_base);
  if (!asset) return std::move(asset).error();
  return download_asset(*client, *asset, copy_to);
}

}  // namespace korvane
