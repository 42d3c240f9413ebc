#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>

#include "support/byte_source.h"

namespace korvane {

// Where a stage sends bytes as it produces them.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string_view bytes) = 0;

  // A producer that can make its bytes in place may ask for room instead of calling write():
  // up to `max` bytes (max > 0) of the sink's own memory to produce into, or none when the
  // sink has none to give (the default). A room that is not empty is ended by commit(n): its
  // first n bytes are then written, as by write(), and the room may no longer be touched.
  // Nothing else may be called on the sink in between, and the producer must not wait for the
  // consumer while it holds a room.
  virtual std::span<char> room(size_t /*max*/) { return {}; }
  virtual void commit(size_t /*n*/) {}
};

// A hand-off of bytes from a producing thread to a consuming one, with one copy: the consumer
// lends buffers of its own, in order, and the producer's writes go straight into them. A
// producer that finds no buffer lent waits for one, so memory is what the consumer lends and
// never grows with the data.
//
// The producer ends with close() (the consumer then reads to the end) or fail() (the
// consumer's next read fails). A consumer that stops early calls stop_reading(): from then on
// writes are dropped, so the producer never waits for it, and no write touches a buffer lent
// before; once it returns, the consumer may free its buffers.
class ByteChannel final : public ByteSink, public ByteSource {
 public:
  ByteChannel() = default;
  ByteChannel(const ByteChannel&) = delete;
  ByteChannel& operator=(const ByteChannel&) = delete;

  // Producer side.
  void write(std::string_view bytes) override;
  // The unfilled part of the oldest buffer lent that is not full, after waiting for one to be
  // lent; none once the reading has stopped. stop_reading() waits for its commit().
  std::span<char> room(size_t max) override;
  void commit(size_t n) override;
  void close();
  void fail();

  // Consumer side, for a reader that keeps several buffers in flight. lend() hands over
  // `size` bytes at `data` (size > 0) and returns a ticket; buffers are filled in the order
  // they were lent, each one full before the next, and each ticket is collected once.
  // collect() waits until its buffer is full or the data has ended, and returns how many bytes
  // it holds (fewer than its size only at the end), or an error once the producer has failed.
  uint64_t lend(char* data, size_t size);
  Result<size_t> collect(uint64_t ticket);

  // One buffer at a time: lend, then collect.
  Result<size_t> read(char* data, size_t size) override;

  void stop_reading();

 private:
  struct Loan {
    char* data;
    size_t size;
    size_t filled = 0;
  };

  std::mutex mutex_;
  // Each side waits on its own condition, so that a write that fills no buffer wakes nobody.
  std::condition_variable lent_;    // the producer: a buffer lent, or the reading stopped
  std::condition_variable filled_;  // consumers: a buffer full, the end, or the copy done
  std::deque<Loan> loans_;     // lent and not collected yet, oldest first
  uint64_t first_ticket_ = 0;  // the ticket of loans_.front()
  size_t filling_ = 0;         // index in loans_ of the first buffer that is not full
  bool copying_ = false;  // the producer is writing into loans_[filling_], unlocked
  bool closed_ = false;
  bool failed_ = false;
  bool stopped_ = false;
};

}  // namespace korvane
