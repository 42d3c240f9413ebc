#include "output/output_sink.h"

#include <unistd.h>

#include <cstring>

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
  if (buffered_ + data.size() > kBufferLimit) {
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
  if (!replacement_) return {};
  Status s = replacement_->commit();
  replacement_.reset();
  fd_ = -1;
  return s;
}

}  // namespace korvane
