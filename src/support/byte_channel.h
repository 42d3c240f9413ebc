#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "support/byte_source.h"
#include "support/error.h"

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

// A sink whose bytes are also a file's content, and that writes the file itself: every byte
// sent between start_file() and end_file() is written there, at its place from the file's
// start on, and no one else writes the file meanwhile. The producer calls end_file() once it
// has sent its last byte, on every path, before the file is closed.
class FileSink : public ByteSink {
 public:
  // The file, open on `fd`, that the bytes sent from now on are written to; call before the
  // first byte.
  virtual void start_file(int fd) = 0;
  // Every byte sent is in the file once this returns; the first write to it that failed is
  // returned. The sink no longer touches the file.
  virtual Status end_file() = 0;
};

// A FileSink with no one behind it: each byte is written as it is sent, on the producer's
// thread. Once a write has failed, the bytes after it are dropped.
class FileOnlySink final : public FileSink {
 public:
  void write(std::string_view bytes) override;
  void start_file(int fd) override;
  Status end_file() override;

 private:
  int fd_ = -1;
  uint64_t offset_ = 0;
  int error_ = 0;  // the first failed write, as write_error() takes it
};

// A hand-off of bytes from a producing thread to a consuming one, with one copy: the consumer
// lends buffers of its own, in order, and the producer's writes go straight into them. A
// producer that finds no buffer lent waits for one, so memory is what the consumer lends and
// never grows with the data.
//
// The producer ends with close() (the consumer then reads to the end) or fail() (the
// consumer's next read fails). A consumer that stops early calls stop_reading(): from then on
// writes reach no consumer, so the producer never waits for it, and no write touches a buffer
// lent before; once it returns, the consumer may free its buffers.
//
// With start_file(), the channel writes the file, mostly on the consumers' threads: collect()
// writes its buffer's bytes to the file before it returns them, so that every byte is in the
// file before it is read, and the writes run beside the producer's work. What no consumer
// writes is written by whichever side ends first: stop_reading() writes the bytes committed
// and not yet written, and from then on write() writes its bytes as they come; end_file()
// writes those of buffers that no consumer has collected.
class ByteChannel final : public FileSink, public ByteSource {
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
  void start_file(int fd) override;
  Status end_file() override;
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
    uint64_t offset;  // in the file: every buffer lent before this one is full
    size_t filled = 0;
    bool writing = false;  // its bytes are being written to the file, unlocked
    bool written = false;  // its bytes are in the file: no more come to it
  };

  // Writes the bytes of the loan with `ticket` to the file, unless they are there or another
  // thread is writing them. Under `lock`, which it releases meanwhile.
  void write_to_file(std::unique_lock<std::mutex>& lock, uint64_t ticket);
  // Writes every loan that holds bytes not in the file, then waits for the writes of other
  // threads. Under `lock`, which it releases meanwhile.
  void write_all_to_file(std::unique_lock<std::mutex>& lock);
  // Writes bytes that no buffer will take, the reading having stopped, at their place in the
  // file.
  void write_unread(std::string_view bytes);

  std::mutex mutex_;
  // Each side waits on its own condition, so that a write that fills no buffer wakes nobody.
  std::condition_variable lent_;  // the producer: a buffer lent, or the reading stopped
  // Consumers: a buffer full, the end, or the copy done; and a write to the file done.
  std::condition_variable filled_;
  std::deque<Loan> loans_;     // lent and not collected yet, oldest first
  uint64_t first_ticket_ = 0;  // the ticket of loans_.front()
  size_t filling_ = 0;         // index in loans_ of the first buffer that is not full
  bool copying_ = false;       // the producer is writing into loans_[filling_], unlocked
  bool closed_ = false;
  bool failed_ = false;
  bool stopped_ = false;
  int file_ = -1;            // the file the channel writes, from start_file()
  uint64_t lent_bytes_ = 0;  // the size of every buffer lent so far
  uint64_t sent_ = 0;        // every byte committed or written so far: where the next one goes
  int file_error_ = 0;       // the first failed write, as write_error() takes it
};

// Reads a channel with `buffers` buffers of `buffer_bytes` each lent at once, so that the
// producer goes on filling them while the reader works on what it has, instead of waiting for
// each read. Destroying the reader stops the reading: no write touches its buffers afterwards,
// and the producer never waits for it again.
class LendingReader final : public ByteSource {
 public:
  LendingReader(ByteChannel& channel, size_t buffer_bytes, size_t buffers);
  ~LendingReader() { channel_.stop_reading(); }
  LendingReader(const LendingReader&) = delete;
  LendingReader& operator=(const LendingReader&) = delete;

  Result<size_t> read(char* data, size_t size) override;

 private:
  void lend(size_t index);

  ByteChannel& channel_;
  const size_t buffer_bytes_;
  std::vector<char> storage_;
  std::deque<std::pair<uint64_t, size_t>> lent_;  // tickets in the order lent, with their buffer
  std::optional<size_t> current_;                 // the buffer being read
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace korvane
