#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/byte_source.h"

namespace korvane {

// Where a stage sends bytes as it produces them.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// A bounded hand-off of bytes from a producing thread to a consuming one: the producer writes
// through ByteSink, the consumer reads the same bytes in order through ByteSource. At most
// `buffers` buffers of `buffer_bytes` are in flight, so a producer that runs ahead waits and
// memory stays flat.
//
// The producer ends with close() (the consumer then reads to the end) or fail() (the
// consumer's next read fails). A consumer that stops early calls stop_reading(): from then on
// writes are dropped, so the producer never waits for it.
class ByteChannel final : public ByteSink, public ByteSource {
 public:
  explicit ByteChannel(size_t buffer_bytes = size_t{1} << 20, size_t buffers = 4);
  ByteChannel(const ByteChannel&) = delete;
  ByteChannel& operator=(const ByteChannel&) = delete;

  // Producer side.
  void write(std::string_view bytes) override;
  void close();
  void fail();

  // Consumer side.
  Result<size_t> read(char* data, size_t size) override;
  void stop_reading();

 private:
  void hand_over(std::unique_lock<std::mutex>& lock);

  const size_t buffer_bytes_;
  const size_t buffers_;
  std::string filling_;  // the producer's own buffer

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> full_;    // handed over, oldest first
  std::vector<std::string> spare_;  // emptied buffers, for reuse
  std::string reading_;             // the consumer's own buffer
  size_t read_pos_ = 0;
  bool closed_ = false;
  bool failed_ = false;
  bool stopped_ = false;
};

}  // namespace korvane
