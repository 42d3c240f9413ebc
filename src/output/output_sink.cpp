#include "output/output_sink.h"

#include <unistd.h>

namespace korvane {

namespace {

constexpr size_t kBufferLimit = 1 << 16;

}  // namespace

Result<OutputSink> open_output_sink(const std::string& path) {
  if (is_stdout_path(path)) return OutputSink(UniqueFd(), STDOUT_FILENO);
  if (auto replacement = ReplacementFile::begin(path)) return OutputSink(std::move(*replacement));
  auto file = create_file(path);
  if (!file) return std::move(file).error();
  const int fd = file->get();
  return OutputSink(std::move(*file), fd);
}

Status OutputSink::write(std::string_view data) {
  if (buffer_.size() + data.size() > kBufferLimit) {
    if (Status s = flush(); !s) return s;
    if (data.size() >= kBufferLimit) return write_all(fd_, data);
  }
  buffer_.append(data);
  return {};
}

Status OutputSink::flush() {
  Status s = write_all(fd_, buffer_);
  buffer_.clear();
  return s;
}

Status OutputSink::finish() {
  if (Status s = flush(); !s) return s;
  if (!replacement_) return {};
  Status s = replacement_->commit();
  replacement_.reset();
  fd_ = -1;
  return s;
}

}  // namespace korvane
