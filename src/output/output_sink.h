#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/page_buffer.h"
#include "support/replacement_file.h"

namespace korvane {

// Where a writer puts its bytes: standard output for the path "-", otherwise the file at the
// path, written as FileWrite says (support/replacement_file.h): a file of ours, or a path where
// nothing is yet, is replaced whole by a new file that finish() puts in its place; anything
// else (a device, a FIFO, /dev/stdout, another user's file) is created or truncated and written
// in place.
//
// Writes are buffered; finish() reports what the buffered writes would have. A sink dropped
// without a successful finish() leaves a replaced file as it was and removes the new one. A
// file is closed when the sink is destroyed; standard output never is.
class OutputSink {
 public:
  OutputSink(OutputSink&&) = default;
  OutputSink& operator=(OutputSink&&) = default;

  bool is_stdout() const { return fd_ == 1; }
  Status write(std::string_view data);
  // Writes out the buffer and, for a replaced file, puts the new file in the old one's place.
  Status finish();

 private:
  friend Result<OutputSink> open_output_sink(const std::string& path);
  OutputSink() : fd_(STDOUT_FILENO) {}
  explicit OutputSink(FileWrite file) : file_(std::move(file)), fd_(file_->fd()) {}
  Status flush();

  std::optional<FileWrite> file_;
  int fd_;
  // Set up in one step when first needed, instead of being faulted in as it grows.
  PageBuffer buffer_;
  size_t buffered_ = 0;
};

// True for the one path that means standard output.
inline bool is_stdout_path(std::string_view path) { return path == "-"; }

// Opens the sink for `path`; fails with the operating system's error from creating the file.
Result<OutputSink> open_output_sink(const std::string& path);

}  // namespace korvane
