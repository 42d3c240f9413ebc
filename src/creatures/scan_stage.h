#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "creatures/creature_table.h"
#include "creatures/scanner.h"
#include "support/byte_channel.h"
#include "support/error.h"
#include "support/progress_bar.h"

namespace korvane {

// The progress of a scan that starts before its bar may be shown: what it advances is kept
// until the bar is attached, and finishing waits until the bar is there or will never be. The
// bar is touched only under the mutex, so the scanning thread and the one that attaches it
// never draw at the same time.
class LateProgress final : public ScanProgress {
 public:
  void advance(uint64_t bytes) override;
  void finish() override;
  void attach(ProgressBar& bar);
  // The bar will never come: a waiting finish() returns at once.
  void abandon();

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  ProgressBar* bar_ = nullptr;
  uint64_t pending_ = 0;
  bool abandoned_ = false;
};

// A scan of bytes that another stage produces, on a thread of its own: the producer writes
// into input() and ends with close_input(); the owner shows the bar once the console has
// reached the scan's line, and takes the table with finish().
//
// Whoever goes away first releases the other: a scan that stops early stops reading, so the
// producer never waits for it; and destroying the stage, on any path and by any exception,
// fails the input unless it was closed, gives up on the bar and joins the thread. No caller
// has a release to remember.
class ScanStage {
 public:
  explicit ScanStage(const ScanOptions& options = default_scan_options());
  ~ScanStage();
  ScanStage(const ScanStage&) = delete;
  ScanStage& operator=(const ScanStage&) = delete;

  FileSink& input() { return channel_; }
  void close_input();

  // Shows the scan's bar for a dump of `size` bytes, with what the scan has read so far.
  void show_bar(uint64_t size);

  // Waits for the scan and returns its outcome; call once. Memory that ran out on the scan's
  // thread is the system's error; any other exception the thread caught is raised here.
  Result<CreatureTable> finish();

 private:
  void release();

  ByteChannel channel_;
  LateProgress progress_;
  std::unique_ptr<ProgressBar> bar_;
  std::optional<Result<CreatureTable>> scanned_;
  std::exception_ptr exception_;  // what the scan's thread caught instead
  bool closed_ = false;
  std::thread thread_;  // last: it starts once everything it uses exists
};

}  // namespace korvane
