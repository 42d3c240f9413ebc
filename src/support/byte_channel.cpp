#include "support/byte_channel.h"

#include <algorithm>
#include <cstring>

namespace korvane {

ByteChannel::ByteChannel(size_t buffer_bytes, size_t buffers)
    : buffer_bytes_(std::max<size_t>(buffer_bytes, 1)), buffers_(std::max<size_t>(buffers, 1)) {
  filling_.reserve(buffer_bytes_);
}

void ByteChannel::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t take = std::min(bytes.size(), buffer_bytes_ - filling_.size());
    filling_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (filling_.size() == buffer_bytes_) {
      std::unique_lock lock(mutex_);
      hand_over(lock);
    }
  }
}

// Queues the producer's buffer once there is room (or drops it when nobody reads) and takes
// an empty one in exchange.
void ByteChannel::hand_over(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return stopped_ || full_.size() < buffers_; });
  if (stopped_) {
    filling_.clear();
    return;
  }
  full_.push_back(std::move(filling_));
  if (spare_.empty()) {
    filling_ = std::string();
    filling_.reserve(buffer_bytes_);
  } else {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
    filling_.clear();
  }
  changed_.notify_all();
}

void ByteChannel::close() {
  std::unique_lock lock(mutex_);
  if (!filling_.empty()) hand_over(lock);
  closed_ = true;
  changed_.notify_all();
}

void ByteChannel::fail() {
  std::lock_guard lock(mutex_);
  failed_ = true;
  changed_.notify_all();
}

Result<size_t> ByteChannel::read(char* data, size_t size) {
  if (read_pos_ == reading_.size()) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || closed_ || !full_.empty(); });
    if (failed_) return Error("the data ended early: the stage producing it failed");
    if (full_.empty()) return size_t{0};  // closed and drained
    spare_.push_back(std::move(reading_));
    reading_ = std::move(full_.front());
    full_.pop_front();
    read_pos_ = 0;
    changed_.notify_all();
  }
  const size_t n = std::min(size, reading_.size() - read_pos_);
  std::memcpy(data, reading_.data() + read_pos_, n);
  read_pos_ += n;
  return n;
}

void ByteChannel::stop_reading() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  full_.clear();
  changed_.notify_all();
}

}  // namespace korvane
