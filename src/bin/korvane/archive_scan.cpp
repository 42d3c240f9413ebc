#include "bin/korvane/archive_scan.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "acquire/zip/zip_extract.h"
#include "creatures/scanner.h"
#include "support/byte_channel.h"
#include "support/file.h"
#include "support/progress_bar.h"

namespace korvane {

namespace {

// The progress of a scan that starts before its bar may be shown: what it advances is kept
// until the bar is attached, and finishing waits until the bar is there (or will never be).
// The bar is touched only under the mutex, so the scanning thread and the one that attaches
// it never draw at the same time.
class LateProgress final : public ScanProgress {
 public:
  void advance(uint64_t bytes) override {
    std::lock_guard lock(mutex_);
    if (bar_ != nullptr) {
      bar_->inc(bytes);
    } else {
      pending_ += bytes;
    }
  }

  void finish() override {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return bar_ != nullptr || abandoned_; });
    if (bar_ != nullptr) bar_->finish_with_message("Parsing complete");
  }

  void attach(ProgressBar& bar) {
    std::lock_guard lock(mutex_);
    bar_ = &bar;
    bar.inc(pending_);
    settled_.notify_all();
  }

  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    settled_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  ProgressBar* bar_ = nullptr;
  uint64_t pending_ = 0;
  bool abandoned_ = false;
};

}  // namespace

Result<ScannedArchive> extract_and_scan(const std::string& archive_path,
                                        ArchiveAfterExtraction after) {
  ByteChannel channel;
  LateProgress progress;
  std::unique_ptr<ProgressBar> bar;
  std::optional<Result<CreatureTable>> scanned;
  std::jthread scan_thread([&] {
    scanned = scan_sql(channel, progress, default_scan_options());
    // A scan that ended early must not hold up the extraction.
    channel.stop_reading();
  });
  // Every path below joins the scan thread before the channel, the progress and the bar go.
  struct Join {
    std::jthread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{scan_thread};

  auto extracted = extract_zip(archive_path, &channel);
  if (!extracted) {
    channel.fail();
    progress.abandon();
    return std::move(extracted).error();
  }
  channel.close();
  if (after == ArchiveAfterExtraction::kRemove) ::unlink(archive_path.c_str());

  print_scan_start(*extracted);
  auto file = open_for_reading(*extracted);
  if (!file) {
    progress.abandon();
    return std::move(file).error();
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) {
    const int err = errno;
    progress.abandon();
    return Error::from_errno(err);
  }
  file->reset();
  bar = make_scan_bar(static_cast<uint64_t>(st.st_size));
  progress.attach(*bar);
  scan_thread.join();
  if (!*scanned) return std::move(*scanned).error();
  return ScannedArchive{std::move(*extracted), std::move(scanned->value())};
}

}  // namespace korvane
