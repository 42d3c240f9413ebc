#include "bin/korvane/archive_scan.h"

#include <errno.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "acquire/release_download.h"
#include "acquire/zip/zip_extract.h"
#include "acquire/zip/zip_stream.h"
#include "creatures/scan_stage.h"
#include "creatures/scanner.h"
#include "support/byte_channel.h"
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

// Whether `a` and `b` name the same existing file.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether the central directory of the archive at `archive_path` chooses the entry the stream
// took.
bool directory_confirms(const std::string& archive_path, const StreamedEntry& streamed) {
  auto file = open_for_reading(archive_path);
  if (!file) return false;
  auto chosen = choose_dump_entry(file->get());
  return chosen && is_same_entry(*chosen, streamed);
}

// Whether the streamed file can take the place of `out_path` as truncating and rewriting it
// would: nothing is there, or a regular file with no other name, whose permissions and owner
// the streamed file then takes on. Anything else (a link, a directory) is left to the
// extraction from the file.
bool can_replace(const StreamedEntry& streamed) {
  struct stat st {};
  if (::lstat(streamed.out_path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (::chmod(streamed.temp_path.c_str(), st.st_mode & 07777) != 0) return false;
  // Only root may give a file away; anyone else's file stays theirs as before.
  if (::chown(streamed.temp_path.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    return false;
  }
  return true;
}

// Takes the streamed entry as the extraction's result, where it stands exactly for what
// extracting from the file gives: the archive's directory confirms it and it can take its
// place without touching the archive. The "Extracting" line is printed then, in its place.
bool adopt_streamed(const std::string& archive_path, const StreamedEntry& streamed) {
  if (!directory_confirms(archive_path, streamed)) return false;
  if (same_file(streamed.out_path, archive_path) || !can_replace(streamed)) return false;
  if (::rename(streamed.temp_path.c_str(), streamed.out_path.c_str()) != 0) return false;
  eprint("Extracting " + display_form(archive_path) + "...\n");
  return true;
}

// Reads a channel with several buffers lent at once, so that the producer (the download) goes
// on filling them while the reader works on what it has, instead of waiting for each read.
class LendingReader final : public ByteSource {
 public:
  LendingReader(ByteChannel& channel, size_t buffer_bytes, size_t buffers)
      : channel_(channel), buffer_bytes_(buffer_bytes), storage_(buffer_bytes * buffers) {
    for (size_t i = 0; i < buffers; ++i) lend(i);
  }
  // No write may touch the buffers once they are gone.
  ~LendingReader() { channel_.stop_reading(); }
  LendingReader(const LendingReader&) = delete;
  LendingReader& operator=(const LendingReader&) = delete;

  Result<size_t> read(char* data, size_t size) override {
    while (pos_ == end_) {
      if (ended_) return size_t{0};
      if (current_) lend(*current_);  // read to its end: lent again, behind the others
      const auto [ticket, index] = lent_.front();
      lent_.pop_front();
      auto got = channel_.collect(ticket);
      if (!got) return std::move(got).error();
      current_ = index;
      pos_ = 0;
      end_ = *got;
      ended_ = *got < buffer_bytes_;
    }
    const size_t n = std::min(size, end_ - pos_);
    std::memcpy(data, storage_.data() + *current_ * buffer_bytes_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  void lend(size_t index) {
    lent_.emplace_back(channel_.lend(storage_.data() + index * buffer_bytes_, buffer_bytes_),
                       index);
  }

  ByteChannel& channel_;
  const size_t buffer_bytes_;
  std::vector<char> storage_;
  std::deque<std::pair<uint64_t, size_t>> lent_;  // tickets in the order lent, with their buffer
  std::optional<size_t> current_;                 // the buffer being read
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace

Result<ScannedArchive> extract_and_scan(const std::string& archive_path,
                                        ArchiveAfterExtraction after) {
  ScanStage scan;
  auto extracted = extract_zip(archive_path, &scan.input());
  if (!extracted) return std::move(extracted).error();
  scan.close_input();
  if (after == ArchiveAfterExtraction::kRemove) ::unlink(archive_path.c_str());
  auto table = finish_scan(scan, *extracted);
  if (!table) return std::move(table).error();
  return ScannedArchive{std::move(*extracted), std::move(*table)};
}

Result<ScannedArchive> download_extract_and_scan(ArchiveAfterExtraction after,
                                                 const std::string& api_base,
                                                 const HttpSettings& settings) {
  // Three stages: the download writes the archive and hands every byte to the stream, which
  // decodes the dump entry into a file beside its place and hands its bytes to the scan.
  std::optional<ScanStage> scan(std::in_place);
  ByteChannel arriving;
  std::optional<StreamedEntry> streamed;
  std::optional<std::jthread> stream_thread(std::in_place, [&] {
    // Small pieces, so that the stream trails the download closely: what it has not been
    // handed when the download ends is all that is left to decode. Whatever the stream does not
    // read is not waited for: the reader stops reading when it goes.
    LendingReader reader(arriving, size_t{1} << 16, 16);
    streamed = stream_dump_entry(reader, &scan->input());
  });
  // On every way out the stream's input ends (failed, unless the download closed it), the
  // stream thread is joined before the scan stage goes, and a streamed file that was not
  // adopted is removed.
  bool download_closed = false;
  bool adopted = false;
  struct EndStream {
    ByteChannel& arriving;
    std::optional<std::jthread>& thread;
    std::optional<StreamedEntry>& streamed;
    const bool& closed;
    const bool& adopted;
    ~EndStream() {
      if (!closed) arriving.fail();
      thread.reset();
      if (streamed && !adopted) ::unlink(streamed->temp_path.c_str());
    }
  } end_stream{arriving, stream_thread, streamed, download_closed, adopted};

  auto archive = download_latest_release(api_base, settings, &arriving);
  if (!archive) return std::move(archive).error();
  download_closed = true;
  arriving.close();
  stream_thread.reset();

  if (streamed && adopt_streamed(*archive, *streamed)) {
    spdlog::debug("the streamed entry {} stands", display_form(streamed->name));
    adopted = true;
    scan->close_input();
    if (after == ArchiveAfterExtraction::kRemove) ::unlink(archive->c_str());
    auto table = finish_scan(*scan, streamed->out_path);
    if (!table) return std::move(table).error();
    return ScannedArchive{streamed->out_path, std::move(*table)};
  }
  // The stream guessed wrong or gave up: its work goes, and the archive is extracted from the
  // file as if it had never run.
  if (streamed) {
    spdlog::debug("the streamed entry {} is not the archive's dump entry",
                  display_form(streamed->name));
  } else {
    spdlog::debug("the stream could not follow the archive");
  }
  if (streamed) ::unlink(std::exchange(streamed, std::nullopt)->temp_path.c_str());
  scan.reset();
  return extract_and_scan(*archive, after);
}

}  // namespace korvane
