#include "acquire/asset_download.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "acquire/sha256.h"
#include "support/console.h"
#include "support/file.h"
#include "support/path.h"
#include "support/progress_bar.h"
#include "support/replacement_file.h"
#include "support/utf8.h"

namespace korvane {

Result<DownloadedArchive> download_asset(HttpClient& client, const ReleaseAsset& asset,
                                         ByteSink* copy_to) {
  eprint("Downloading " + display_form(asset.name) + "...\n");
  std::unique_ptr<ProgressBar> bar;
  std::optional<FileWrite> file;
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
    // The name comes from the server: it names a file in the current directory, and nothing
    // else.
    if (!is_plain_file_name(asset.name)) {
      return Error("asset name '" + display_form(asset.name) +
                   "' is not a plain relative file name");
    }
    auto cwd = current_directory();
    if (!cwd) return std::move(cwd).error();
    path = join_path(*cwd, asset.name);
    auto opened = FileWrite::open(asset.name, ReplacementKind::kWorkingFile);
    if (!opened) return std::move(opened).error();
    file = std::move(*opened);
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
    if (Status s = write_all(file->fd(), piece); !s) return s;
    // Hashed while it is in the cache, rather than read back from the file afterwards.
    if (sha256) sha256->update(piece);
    received += piece.size();
    if (copy_to != nullptr) copy_to->write(piece);
    bar->inc(piece.size());
    return {};
  };

  Status got = client.get_stream(asset.browser_download_url, on_head, on_data);
  // What was written takes its name however the download ended: a failure part-way leaves the
  // partial file, as a file written in place would.
  UniqueFd archive;
  if (file) {
    Status placed = file->commit_keeping(&archive);
    if (got && !placed) got = std::move(placed).error();
  }
  if (!got) return std::move(got).error();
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
  return DownloadedArchive{std::move(path), std::move(archive)};
}

}  // namespace korvane
