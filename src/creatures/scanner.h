#pragma once

// The scan, from the whole dump down to one line. A scan_dump_ function gives a creature table
// and is named after what it reads; a parse_ function gives the table changes of a text.
//
// | Function             | Takes                                       | Lives in       |
// |----------------------|---------------------------------------------|----------------|
// | parse_sql_file       | the path of a dump (prints, draws the bar)  | here           |
// | scan_dump_fd         | a regular file open at a descriptor         | here           |
// | scan_dump_stream     | a ByteSource, read front to back            | here           |
// | scan_dump_channel    | a ByteChannel that another thread fills     | here           |
// | scan_dump_chunks     | a ChunkReader, which the three above make   | chunk_pipeline |
// | parse_chunk_text     | the text of a chunk's whole lines           | chunk_parser   |
// | parse_lines_into     | whole lines, sending changes to a RowSink   | chunk_parser   |
// | LongLineSweep        | one line longer than a chunk, as it arrives | chunk_parser   |
// | apply_statement_rows | one line whose statement is known           | here           |

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "creatures/creature_table.h"
#include "creatures/row_patterns.h"
#include "creatures/statement.h"
#include "support/byte_channel.h"
#include "support/byte_source.h"
#include "support/error.h"
#include "support/progress_bar.h"

namespace korvane {

// Which handler a line belongs to: of the statements of kStatements whose text
// "insert into `<table>` " occurs anywhere in the line, ignoring the case of ASCII letters, the
// one whose row comes first (stronger_statement).
Statement find_statement(std::string_view line);

// The statement whose text has its first back-quote at `tick` of `line`, if any: the text may
// begin no earlier than `line` does, and its end is sought in whatever follows.
Statement statement_at(std::string_view line, size_t tick);

// Hands `line` to the row handler of `statement`; nothing for kNone.
Status apply_statement_rows(const RowPatterns& patterns, Statement statement, std::string_view line,
                            RowSink& sink);

// How a scan shows its progress: advanced as lines are applied, by each line's length
// (without its line end) plus one, and finished once the whole dump is in the table. Called
// only on the thread that started the scan.
class ScanProgress {
 public:
  virtual ~ScanProgress() = default;
  virtual void advance(uint64_t bytes) = 0;
  virtual void finish() = 0;
};

// The scan's bar over a dump of `length` bytes: "{spinner:.green} [{elapsed_precise}]
// [{wide_bar:.magenta/blue}] {percent}% Parsing SQL...", drawn on standard error when it is a
// terminal.
std::unique_ptr<ProgressBar> make_scan_bar(uint64_t length);

// A ScanProgress that advances a bar and finishes it with "Parsing complete".
class BarProgress final : public ScanProgress {
 public:
  explicit BarProgress(ProgressBar& bar) : bar_(bar) {}
  void advance(uint64_t bytes) override { bar_.inc(bytes); }
  void finish() override { bar_.finish_with_message("Parsing complete"); }

 private:
  ProgressBar& bar_;
};

// The line a scan of `path` starts with: "Parsing SQL file: <path>".
void print_scan_start(const std::string& path);

// Figures about a scan's buffers, for tests.
struct ScanStats {
  // The most bytes that the chunk buffers and the buffer of a line longer than a chunk held
  // at once (their capacity).
  size_t peak_buffer_bytes = 0;
  // Bytes copied from one buffer to another: the part of a line that a chunk carries over to
  // the next, and the lines longer than a chunk gathered in a buffer of their own.
  uint64_t bytes_copied = 0;
};

// Tells a watchdog what each thread of a running scan does or waits for, so that a scan that
// does not end can say why. The scan attaches itself while it runs.
class ScanWatch {
 public:
  // One line for the chunks in flight, one per thread and one per chunk; empty when no scan
  // runs under this watch. Safe on any thread while the scan runs.
  std::string describe() const {
    std::lock_guard lock(mutex_);
    return describe_ ? describe_() : std::string();
  }
  void attach(std::function<std::string()> describe) {
    std::lock_guard lock(mutex_);
    describe_ = std::move(describe);
  }
  // Once this returns, describe() no longer calls into the scan.
  void detach() {
    std::lock_guard lock(mutex_);
    describe_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::function<std::string()> describe_;
};

struct ScanOptions {
  // Threads that read and parse besides the calling thread, which applies. With none, the
  // caller does everything; the outcome is the same either way.
  unsigned parse_threads = 0;
  // Bytes read at a time, into each of a fixed set of buffers that the scan keeps for its
  // whole run. A line longer than that is gathered in a buffer of its own, which grows with
  // the line. A dump's statements run to about a megabyte; half as much again holds any of
  // them whole, with the lines around it.
  size_t chunk_bytes = size_t{3} << 19;
  // Starts a parsing thread running `body`. Empty: a plain std::jthread. When a start fails
  // with std::system_error, the scan goes on with the threads that did start.
  std::function<std::jthread(std::function<void()> body)> start_thread;
  // Chunk buffers in the ring; 0 for as many as keep the parsing threads busy.
  unsigned ring_slots = 0;
  // When set, receives figures about the buffers.
  ScanStats* stats = nullptr;
  // When set, the scan tells it where it stands while it runs.
  ScanWatch* watch = nullptr;
};

// One parsing thread per CPU that the process may use (its affinity mask and its cgroup's CPU
// quota) when there are several, none when there is one; chunks of 1 to 1.5 MiB, in a ring
// that takes 18 MiB at the most, however many threads there are.
ScanOptions default_scan_options();

// How many chunk buffers a scan with `options` keeps.
size_t scan_ring_slots(const ScanOptions& options);

// Scans the dump that `source` yields into a creature table, advancing `progress` chunk by
// chunk and finishing it at the end (never after an error). Chunks are read in turn, parsed
// (on `options.parse_threads` threads) and their changes applied to the table in file order,
// so the table and the first error in file order are those of a line-by-line scan. Memory
// holds a fixed number of chunks and the longest line, never the dump. Memory that runs out,
// on any of its threads, ends the scan with the system's error, as a failed read does. Every
// thread is stopped and joined before it returns, also when it ends with an exception.
Result<CreatureTable> scan_dump_stream(ByteSource& source, ScanProgress& progress,
                                       const ScanOptions& options);

// The same over a channel: the producer writes straight into the scan's chunk buffers.
Result<CreatureTable> scan_dump_channel(ByteChannel& channel, ScanProgress& progress,
                                        const ScanOptions& options);

// The same over a regular file open at `fd`: each parsing thread reads its own chunks at
// their offsets, so the copying out of the page cache runs on every core. The file's size is
// where the reads end, not what its metadata said.
Result<CreatureTable> scan_dump_fd(int fd, ScanProgress& progress, const ScanOptions& options);

// Scans the SQL dump at `path` line by line into a creature table, after printing
// "Parsing SQL file: <path>" and with a progress bar on a terminal. Fails on the first
// unreadable file, invalid UTF-8 line or unreadable field; the partly filled table is then
// discarded. Memory holds a few chunks and the longest line at a time, never the file.
Result<CreatureTable> parse_sql_file(const std::string& path);

}  // namespace korvane
