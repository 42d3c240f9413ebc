// Runs only the download stage against a given address, for timing it against curl.
// Usage: korvane_download URL NAME   (writes NAME into the current directory)
#include <cstdio>

#include "acquire/asset_download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL NAME\n", argv[0]);
    return 2;
  }
  auto client = korvane::build_http_client();
  if (!client.ok()) {
    std::fputs(client.error().report().c_str(), stderr);
    return 1;
  }
  const auto path = korvane::download_asset(*client, korvane::ReleaseAsset{argv[1], argv[2]});
  if (!path.ok()) {
    std::fputs(path.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}
