#include "acquire/asset_download.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "acquire/sha256.h"
#include "support/console.h"
#include "support/file.h"
#include "support/path.h"
#include "support/progress_bar.h"
#include "support/utf8.h"

namespace korvane {

Result<std::string> download_asset(HttpClient& client, const ReleaseAsset& asset,
                                   ByteSink* copy_to) {
  eprint("Downloading " + display_form(asset.name) + "...\n");
  std::unique_ptr<ProgressBar> bar;
  UniqueFd file;
  std::string path;
  uint64_t received = 0;
  std::optional<Sha256> sha256;
  const std::string mismatch = display_form(asset.name) + " does not match the release: ";

  const auto on_head = [&](std::optional<uint64_t> length) -> Status {
    if (!length) return Error("Failed to get content length");
    bar = std::make_unique<ProgressBar>(*length,
                                        "{spinner:.green} [{elapsed_precise}] "
                                        "[{wide_bar:.cyan/blue}] {bytes}/{total_bytes} ({eta})",
                                        "#>-");
    // The name comes from the server: it must not reach outside the current directory.
    if (!is_plain_relative_path(asset.name)) {
      return Error("asset name '" + asset.name + "' is not a plain relative file name");
    }
    auto cwd = current_directory();
    if (!cwd) return std::move(cwd).error();
    path = join_path(*cwd, asset.name);
    auto created = create_file(path);
    if (!created) return std::move(created).error();
    file = std::move(*created);
    if (asset.sha256) {
      auto started = Sha256::start();
      if (!started) return std::move(started).error();
      sha256 = std::move(*started);
    }
    return {};
  };
  const auto on_data = [&](std::string_view piece) -> Status {
    // A body longer than the release says stops here, before the piece that passes the size
    // reaches the disk: the server cannot fill it.
    if (asset.size && piece.size() > *asset.size - received) {
      return Error(mismatch + std::to_string(*asset.size) + " bytes expected, more received");
    }
    if (Status s = write_all(file.get(), piece); !s) return s;
    // Hashed while it is in the cache, rather than read back from the file afterwards.
    if (sha256) sha256->update(piece);
    received += piece.size();
    if (copy_to != nullptr) copy_to->write(piece);
    bar->inc(piece.size());
    return {};
  };

  if (Status s = client.get_stream(asset.browser_download_url, on_head, on_data); !s) {
    return std::move(s).error();
  }
  if (asset.size && received != *asset.size) {
    return Error(mismatch + std::to_string(*asset.size) + " bytes expected, " +
                 std::to_string(received) + " received");
  }
  if (sha256) {
    auto digest = sha256->finish();
    if (!digest) return std::move(digest).error();
    if (*digest != *asset.sha256) {
      return Error(mismatch + "SHA-256 " + *asset.sha256 + " expected, " + *digest + " received");
    }
  }
  bar->finish_with_message("Download complete");
  return path;
}

}  // namespace korvane
