/*
 * Runs a scan on its own thread while the owner feeds it bytes through a channel and may attach a
 * bar later. The thread leaves behind a result or an exception. The owner reads either only after
 * joining.
 */
#include "creatures/scan_stage.h"

namespace korvane {

void LateProgress::advance(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (bar_ != nullptr) {
    bar_->inc(bytes);
  } else {
    pending_ += bytes;
  }
}

void LateProgress::finish() {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [&] { return bar_ != nullptr || abandoned_; });
  if (bar_ != nullptr) bar_->finish_with_message("Parsing complete");
}

void LateProgress::attach(ProgressBar& bar) {
  std::lock_guard lock(mutex_);
  bar_ = &bar;
  // The lock that sets bar_ also covers this, so a concurrent advance() is counted once.
  bar.inc(pending_);
  settled_.notify_all();
}

void LateProgress::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  settled_.notify_all();
}

ScanStage::ScanStage(const ScanOptions& options)
    : thread_([this, options] {
        // Nothing escapes the thread: finish() hands on what it caught.
        try {
          scanned_ = scan_dump_channel(channel_, progress_, options);
        } catch (...) {
          exception_ = std::current_exception();
        }
        // A scan that ended early must not hold up the producer.
        channel_.stop_reading();
      }) {}

ScanStage::~ScanStage() { release(); }

void ScanStage::release() {
  // After finish() has joined, the destructor's call ends here.
  if (!thread_.joinable()) return;
  if (!closed_) channel_.fail();
  // Must precede the join: without a bar, a completed scan waits in LateProgress::finish().
  progress_.abandon();
  thread_.join();
}

void ScanStage::close_input() {
  closed_ = true;
  channel_.close();
}

void ScanStage::show_bar(uint64_t size) {
  bar_ = make_scan_bar(size);
  progress_.attach(*bar_);
}

Result<CreatureTable> ScanStage::finish() {
  release();
  if (exception_) return error_or_rethrow(exception_);
  // With no exception caught, the joined thread has set scanned_.
  return std::move(*scanned_);
}

}  // namespace korvane
