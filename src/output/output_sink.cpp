/*
 * Gathers small writes in a 64 KiB buffer in front of a descriptor, which is standard output or
 * belongs to a FileWrite. A failure to write buffered bytes surfaces in a later write() or in
 * finish(), which flushes before it commits the file.
 */
#include "output/output_sink.h"

#include <unistd.h>

#include <cstring>

namespace korvane {

namespace {

constexpr size_t kBufferLimit = 1 << 16;

}  // namespace

Result<OutputSink> open_output_sink(const std::string& path) {
  if (is_stdout_path(path)) return OutputSink();
  auto file = FileWrite::open(path);
  if (!file) return std::move(file).error();
  return OutputSink(std::move(*file));
}

Status OutputSink::write(std::string_view data) {
  if (buffered_ + data.size() > kBufferLimit) {
    // Earlier bytes go out first to keep the order; 65536 bytes or more then skip the copy.
    if (Status s = flush(); !s) return s;
    if (data.size() >= kBufferLimit) return write_all(fd_, data);
  }
  if (Status s = buffer_.reserve(kBufferLimit); !s) return s;
  std::memcpy(buffer_.data() + buffered_, data.data(), data.size());
  buffered_ += data.size();
  return {};
}

Status OutputSink::flush() {
  Status s = write_all(fd_, std::string_view(buffer_.data(), buffered_));
  buffered_ = 0;
  return s;
}

Status OutputSink::finish() {
  if (Status s = flush(); !s) return s;
  if (!file_) return {};
  Status s = file_->commit();
  file_.reset();
  fd_ = -1;
  return s;
}

}  // namespace korvane
