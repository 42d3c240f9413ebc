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
// creature table: what scan_dump_stream, scan_dump_channel and scan_dump_fd do once they know
// where the bytes come from.
//
// The pipeline. The dump is cut into chunks of one size; chunk i goes into slot i % slots of a
// fixed ring of buffers. Each chunk passes through these steps, on whichever parsing thread
// takes it (on the caller, when there are none):
//
//   claim    the chunk gets its slot (and a channel its buffer to fill), in chunk order, once
//            the chunk that the slot last held is no longer needed
//   take     a parsing thread takes the next claimed chunk, in chunk order
//   read     its bytes come in; its carry (the bytes after its last line feed) is handed on
//   carry    it receives the carry of the chunk before: a few bytes, or a line longer than a
//            chunk that goes on into it
//   parse    its whole lines become a list of table changes; a long line that ends in it is
//            parsed there too
//   apply    its changes go into the table, in chunk order, by the thread that finds it next
//
// Every wait, what releases it, and why the release never depends on the waiter:
//
//   1. A parsing thread waits for a chunk to take (claimed and not yet taken). Released when a
//      chunk is applied, which frees a slot, or when the scan stops. Every claimed chunk is
//      taken by a thread that does not wait here, and it goes on to its apply without waiting
//      for any chunk after it (waits 2 and 3 look only backwards), so a slot always comes free.
//   2. A chunk waits for the carry of the chunk before it. Released by that chunk's thread as
//      soon as its bytes are read, or, when it holds no line feed, once it has passed its
//      bytes on; also when it fails or the scan stops. That chunk was taken first and waits
//      only for chunks before it, never for a later one.
//   3. Reading: a stream's chunks are read in turn, so a read waits for the read of the chunk
//      before (StreamChunks); a channel's read waits for its producer to fill the buffer,
//      which was lent to it when the chunk was claimed, in order (ChannelChunks). A file's
//      chunks are read at once, without waiting.
//   4. The caller waits for the outcome. Released by the thread that applies the last chunk,
//      or the first that fails, or that catches an exception; the wait has a time-out only to
//      redraw the progress.
//
// Nothing else waits. Applying never blocks: a chunk not parsed yet is applied by the thread
// that parses it. A line longer than a chunk has a buffer of its own, taken without waiting,
// which it keeps until the chunk that it ends in is applied; no chunk waits for a buffer that
// another line holds. Memory: the ring, the lists of changes, and the long lines in flight,
// which are the line that the oldest chunk in flight belongs to and lines within the ring.
Result<CreatureTable> scan_dump_chunks(ChunkReader& reader, ScanProgress& progress,
                                       const ScanOptions& options);

}  // namespace korvane
