#include "bin/korvane/archive_scan.h"

#include <errno.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "acquire/release_download.h"
#include "acquire/zip/stream_stage.h"
#include "acquire/zip/zip_extract.h"
#include "acquire/zip/zip_stream.h"
#include "creatures/scan_stage.h"
#include "creatures/scanner.h"
#include "support/console.h"
#include "support/file.h"
#include "support/utf8.h"

namespace korvane {

namespace {

// The scan's line and bar, once the extracted file is there: it is opened and its size taken
// as a scan of the file would, so that its errors read the same.
Result<CreatureTable> finish_scan(ScanStage& scan, const std::string& sql_path) {
  print_scan_start(sql_path);
  auto file = open_for_reading(sql_path);
  if (!file) return std::move(file).error();
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return Error::from_errno(errno);
  file->reset();
  scan.show_bar(static_cast<uint64_t>(st.st_size));
  return scan.finish();
}

// Removes the downloaded archive once the dump is out of it: the file it was written into,
// where the name still holds it.
void remove_archive(const std::string& archive_path, int archive_fd) {
  if (archive_fd >= 0) {
    remove_if_same_file(archive_path, archive_fd);
  } else {
    ::unlink(archive_path.c_str());
  }
}

}  // namespace

Result<ScannedArchive> extract_and_scan(const std::string& archive_path,
                                        ArchiveAfterExtraction after, int archive_fd) {
  ScanStage scan;
  auto extracted = extract_zip(archive_path, &scan.input(), archive_fd);
  if (!extracted) return std::move(extracted).error();
  scan.close_input();
  if (after == ArchiveAfterExtraction::kRemove) remove_archive(archive_path, archive_fd);
  auto table = finish_scan(scan, *extracted);
  if (!table) return std::move(table).error();
  return ScannedArchive{std::move(*extracted), std::move(*table)};
}

Result<ScannedArchive> download_extract_and_scan(ArchiveAfterExtraction after,
                                                 const std::string& api_base,
                                                 const HttpSettings& settings) {
  // Three stages: the download writes the archive and hands every byte to the stream, which
  // decodes the dump entry into its file and hands its bytes to the scan.
  std::optional<ScanStage> scan(std::in_place);
  std::optional<StreamedEntry> streamed;
  std::string archive;
  UniqueFd archive_file;
  {
    StreamStage stream(&scan->input());
    auto downloaded = download_latest_release(api_base, settings, &stream.input());
    if (!downloaded) return std::move(downloaded).error();
    archive = std::move(downloaded->path);
    archive_file = std::move(downloaded->file);
    stream.close_input();
    auto outcome = stream.finish();
    if (!outcome) {
      spdlog::debug("the stream failed: {}", outcome.error().message());
    } else if (auto* entry = std::get_if<StreamedEntry>(&*outcome)) {
      streamed = std::move(*entry);
    } else {
      spdlog::debug("the stream could not follow the archive: {}",
                    std::get<StreamNotFollowed>(*outcome).why);
    }
  }

  if (streamed) {
    const std::string name = streamed->name;
    if (auto sql_path = adopt_streamed_entry(archive, archive_file.get(), std::move(*streamed))) {
      spdlog::debug("the streamed entry {} stands", display_form(name));
      scan->close_input();
      if (after == ArchiveAfterExtraction::kRemove) remove_archive(archive, archive_file.get());
      auto table = finish_scan(*scan, *sql_path);
      if (!table) return std::move(table).error();
      return ScannedArchive{std::move(*sql_path), std::move(*table)};
    }
    // The stream guessed wrong: its work goes, and the archive is extracted from the file as if
    // it had never run.
    spdlog::debug("the streamed entry {} is not the archive's dump entry", display_form(name));
  }
  scan.reset();
  return extract_and_scan(archive, after, archive_file.get());
}

}  // namespace korvane
