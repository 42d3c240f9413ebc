#pragma once

#include <string>
#include <string_view>

#include "support/error.h"
#include "support/file.h"

namespace korvane {

// Where a writer puts its bytes: standard output for the path "-", otherwise a file created
// or truncated at the path. Writes are buffered; flush() reports what the buffered writes
// would have. A file is closed when the sink is destroyed; standard output never is.
class OutputSink {
 public:
  OutputSink(OutputSink&&) = default;
  OutputSink& operator=(OutputSink&&) = default;

  bool is_stdout() const { return fd_ == 1; }
  Status write(std::string_view data);
  Status flush();

 private:
  friend Result<OutputSink> open_output_sink(const std::string& path);
  OutputSink(UniqueFd file, int fd) : file_(std::move(file)), fd_(fd) {}

  UniqueFd file_;
  int fd_;
  std::string buffer_;
};

// True for the one path that means standard output.
inline bool is_stdout_path(std::string_view path) { return path == "-"; }

// Opens the sink for `path`; fails with the operating system's error from creating the file.
Result<OutputSink> open_output_sink(const std::string& path);

}  // namespace korvane
