#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "creatures/creature_table.h"
#include "creatures/scanner.h"
#include "support/byte_channel.h"
#include "support/byte_source.h"
#include "support/error.h"

namespace korvane {

// Where the scan's chunks come from. Chunk i holds the dump's bytes from i * size on, where
// size is the same for every chunk.
class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  // The next chunk is given `buffer` of `size` bytes; called in chunk order, before its
  // read(). Returns a token that read() gets back.
  virtual uint64_t lend(char* /*buffer*/, size_t /*size*/) { return 0; }
  // Reads chunk `index` into its buffer and returns how many bytes it holds: fewer than
  // `size` only at the end of the dump, or when `*error` is set, and then the bytes before the
  // error are good. May run on several threads at once, for different chunks.
  virtual size_t read(uint64_t index, uint64_t token, char* buffer, size_t size,
                      std::optional<Error>* error) = 0;
  // The scan is ending: a read that waits for bytes no one needs returns soon, and no byte
  // is written into a lent buffer any more.
  virtual void cancel() {}
};

// A regular file, read at each chunk's offset: the threads read their chunks at once.
class FileChunks final : public ChunkReader {
 public:
  explicit FileChunks(int fd) : fd_(fd) {}

  size_t read(uint64_t index, uint64_t token, char* buffer, size_t size,
              std::optional<Error>* error) override;

 private:
  const int fd_;
};

// A stream read front to back: the chunks take turns, in order.
class StreamChunks final : public ChunkReader {
 public:
  explicit StreamChunks(ByteSource& source) : source_(source) {}

  size_t read(uint64_t index, uint64_t token, char* buffer, size_t size,
              std::optional<Error>* error) override;

  void cancel() override;

 private:
  ByteSource& source_;
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  uint64_t turn_ = 0;
  bool ended_ = false;
  bool cancelled_ = false;
};

// Bytes that another thread produces: the chunk buffers are lent to the producer in order.
class ChannelChunks final : public ChunkReader {
 public:
  explicit ChannelChunks(ByteChannel& channel) : channel_(channel) {}

  uint64_t lend(char* buffer, size_t size) override { return channel_.lend(buffer, size); }
  size_t read(uint64_t, uint64_t token, char*, size_t, std::optional<Error>* error) override {
    auto n = channel_.collect(token);
    if (!n) {
      *error = std::move(n).error();
      return 0;
    }
    return *n;
  }
  void cancel() override { channel_.stop_reading(); }

 private:
  ByteChannel& channel_;
};

// The scan of the chunks that `reader` gives, on the threads that `options` asks for, into a
// creature table: what scan_sql and scan_sql_file do once they know where the bytes come from.
Result<CreatureTable> scan_chunks(ChunkReader& reader, ScanProgress& progress,
                                  const ScanOptions& options);

}  // namespace korvane
