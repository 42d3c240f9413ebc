// Runs only the download stage against a given address, for timing it against curl.
// Usage: korvane_download URL NAME [SHA256]   (writes NAME into the current directory; with
// SHA256, 64 hex digits, the download is checked against it as against a release's digest)
#include <cstdio>

#include "acquire/asset_download.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s URL NAME [SHA256]\n", argv[0]);
    return 2;
  }
  auto client = korvane::build_http_client();
  if (!client.ok()) {
    std::fputs(client.error().report().c_str(), stderr);
    return 1;
  }
  korvane::ReleaseAsset asset{argv[1], argv[2]};
  if (argc == 4) asset.sha256 = argv[3];
  const auto downloaded = korvane::download_asset(*client, asset);
  if (!downloaded.ok()) {
    std::fputs(downloaded.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}
