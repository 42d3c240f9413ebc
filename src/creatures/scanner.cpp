#include "creatures/scanner.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "creatures/chunk_parser.h"
#include "creatures/creature_updater.h"
#include "support/ascii.h"
#include "support/console.h"
#include "support/file.h"
#include "support/page_buffer.h"
#include "support/progress_bar.h"
#include "support/utf8.h"

namespace korvane {

namespace {

constexpr std::string_view kInsertInto = "insert into `";
constexpr std::string_view kWeenie = "weenie` ";
constexpr std::string_view kFloat = "weenie_properties_float` ";
constexpr std::string_view kInt = "weenie_properties_int` ";

// How often the caller of a threaded scan shows the progress of the chunks applied.
constexpr auto kProgressInterval = std::chrono::milliseconds(20);

// The texts are compared ignoring the case of ASCII letters only. Lower-casing a line in
// full Unicode can only produce them from ASCII letters: the non-ASCII characters that
// lower-case to ASCII (U+212A to "k", U+0130 to "i" plus a combining dot) give a "k", which
// the texts lack, or an "i" that a combining mark follows.

}  // namespace

Statement statement_at(std::string_view line, size_t tick) {
  const size_t head = kInsertInto.size() - 1;
  if (tick < head || !starts_with_ignoring_ascii_case(line.substr(tick - head), kInsertInto)) {
    return Statement::kNone;
  }
  const std::string_view after = line.substr(tick + 1);
  if (starts_with_ignoring_ascii_case(after, kWeenie)) return Statement::kWeenie;
  if (starts_with_ignoring_ascii_case(after, kFloat)) return Statement::kFloat;
  if (starts_with_ignoring_ascii_case(after, kInt)) return Statement::kInt;
  return Statement::kNone;
}

Statement find_statement(std::string_view line) {
  Statement found = Statement::kNone;
  size_t from = 0;
  // Every text has a back-quote right after "insert into ": look only around those.
  while (found != Statement::kWeenie) {
    const void* hit = std::memchr(line.data() + from, '`', line.size() - from);
    if (hit == nullptr) break;
    const size_t tick = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
    from = tick + 1;
    found = stronger_statement(found, statement_at(line, tick));
  }
  return found;
}

Status apply_statement_rows(const RowPatterns& patterns, Statement statement,
                            std::string_view line, RowSink& sink) {
  switch (statement) {
    case Statement::kWeenie:
      return apply_weenie_rows(patterns, line, sink);
    case Statement::kFloat:
      return apply_float_rows(patterns, line, sink);
    case Statement::kInt:
      return apply_int_rows(patterns, line, sink);
    case Statement::kNone:
      break;
  }
  return {};
}

Status apply_sql_line(const RowPatterns& patterns, std::string_view line, RowSink& sink) {
  return apply_statement_rows(patterns, find_statement(line), line, sink);
}

Status apply_sql_line(const RowPatterns& patterns, std::string_view line, CreatureTable& table) {
  TableSink sink(table);
  return apply_sql_line(patterns, line, sink);
}

ScanOptions default_scan_options() {
  ScanOptions options;
  const unsigned cores = std::thread::hardware_concurrency();
  options.parse_threads = cores > 1 ? cores : 0;
  return options;
}

namespace {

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

  size_t read(uint64_t index, uint64_t, char* buffer, size_t size,
              std::optional<Error>* error) override {
    const uint64_t offset = index * size;
    size_t done = 0;
    while (done < size) {
      const ssize_t n =
          ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        *error = Error::from_errno(errno);
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  const int fd_;
};

// A stream read front to back: the chunks take turns, in order.
class StreamChunks final : public ChunkReader {
 public:
  explicit StreamChunks(ByteSource& source) : source_(source) {}

  size_t read(uint64_t index, uint64_t, char* buffer, size_t size,
              std::optional<Error>* error) override {
    std::unique_lock lock(mutex_);
    turn_changed_.wait(lock, [&] { return cancelled_ || turn_ == index; });
    size_t done = 0;
    // After its end or an error the stream is not read again.
    while (!cancelled_ && !ended_ && done < size) {
      lock.unlock();
      auto n = source_.read(buffer + done, size - done);
      lock.lock();
      if (!n) {
        *error = std::move(n).error();
        ended_ = true;
      } else if (*n == 0) {
        ended_ = true;
      } else {
        done += *n;
      }
    }
    ++turn_;
    turn_changed_.notify_all();
    return done;
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    turn_changed_.notify_all();
  }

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

// The scan as a pipeline over a fixed ring of chunk buffers, side by side in one block of
// memory that is allocated once. Chunk i is read into buffer i % slots. Parsing threads take
// the chunks in order; each reads its chunk and parses the whole lines in it, from where the
// last line of the chunk before begins (its carry), which lies right before it in memory, to
// its own last line feed. Only where the ring wraps around is a carry copied, into the head
// room before the first buffer. The parsed chunks are applied in order, each by the parsing
// thread that finds it next in line, so that two threads share the cores rather than three;
// the calling thread only shows the progress. A line that outgrows a chunk is gathered in a
// buffer of its own, chunk by chunk in order, and swept as it is gathered; when it is
// applied, its rows go straight into the table.
//
// A slot has one owner at a time, handed over under the mutex. A chunk publishes its carry
// as soon as it is read, so that the next chunk can begin while it parses, and its buffer is
// reused only once the next chunk, whose first line may lie in it, has been applied.
class Scan {
 public:
  Scan(ChunkReader& reader, ScanProgress& progress, const RowPatterns& patterns,
       const ScanOptions& options)
      : reader_(reader),
        progress_(progress),
        patterns_(patterns),
        options_(options),
        chunk_bytes_(std::max<size_t>(options.chunk_bytes, 16)),
        // Two slots per parsing thread keep them busy while the caller applies; one more
        // holds the start of the line that the oldest chunk in flight begins with.
        slots_(options.parse_threads == 0 ? 3 : 2 * size_t{options.parse_threads} + 2),
        updater_(table_),
        long_sweep_(patterns) {}

  // Every thread is told to stop and joined, and no byte is written into the buffers any
  // more, before they go: on every path, an exception included.
  ~Scan() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    carries_.notify_all();
    reader_.cancel();
    threads_.clear();  // joins
  }

  Result<CreatureTable> run();

 private:
  enum class CarryState { kPending, kReady, kEnd };

  struct Slot {
    uint64_t token = 0;
    bool last = false;  // the dump ends in this chunk (its end, or a read error)
    std::optional<Error> read_error;
    // What this chunk hands to the next: the last `carry_size` bytes of its buffer, or the
    // long line when carry_long; kEnd when it is the last.
    CarryState carry_state = CarryState::kPending;
    size_t carry_size = 0;
    bool carry_long = false;
    // A long line ends in this chunk: swept as it was gathered (long_outcome); the applying
    // thread hands it to its handler.
    bool long_head = false;
    LinesOutcome long_outcome;
    ParsedChunk parsed;
    std::optional<Error> failure;  // the long line could not be kept
    std::exception_ptr exception;
    bool processed = false;

    // Ready for the next chunk; the list of changes keeps its memory.
    void reset() {
      token = 0;
      last = false;
      read_error.reset();
      carry_state = CarryState::kPending;
      carry_size = 0;
      carry_long = false;
      long_head = false;
      long_outcome = LinesOutcome();
      failure.reset();
      exception = nullptr;
      processed = false;
    }
  };

  // Chunk `index`'s buffer. The head room, as large as a chunk, comes before the first one.
  char* buffer(uint64_t index) const {
    return arena_.data() + (1 + index % slots_.size()) * chunk_bytes_;
  }
  Slot& slot(uint64_t index) { return slots_[index % slots_.size()]; }

  void claim_free_slots();
  void process(uint64_t index);
  void apply_ready();
  std::optional<std::optional<Error>> apply(uint64_t index);
  void drain_progress();
  void parse_chunk_lines(uint64_t index, size_t filled, const char* last_lf, bool at_end);
  Status append_to_long_line(const char* data, size_t size);
  void note_buffers();
  void count_copy(size_t bytes);
  void parse_loop();
  void start_threads();

  ChunkReader& reader_;
  ScanProgress& progress_;
  const RowPatterns& patterns_;
  const ScanOptions& options_;
  const size_t chunk_bytes_;
  PageBuffer arena_;  // the head room and the slots' buffers, side by side
  std::vector<Slot> slots_;
  CreatureTable table_;
  CreatureUpdater updater_;

  // The line longer than a chunk that is being gathered, or waits to be applied.
  PageBuffer long_line_;
  size_t long_size_ = 0;
  LongLineSweep long_sweep_;

  // Shared with the parsing threads, under mutex_.
  std::mutex mutex_;
  // Each wait has its own condition, so that a change wakes only the threads that wait for it.
  std::condition_variable work_;     // parsing threads: a chunk to take, or stop
  std::condition_variable carries_;  // parsing threads: a carry handed on, the long line free
  std::condition_variable done_;     // the caller: the outcome
  uint64_t next_claim_ = 0;    // chunks below this have had slots
  uint64_t next_process_ = 0;  // the next chunk for a parsing thread
  uint64_t next_apply_ = 0;    // the next chunk to apply: those below it are applied
  bool applying_ = false;      // a thread is applying chunk next_apply_
  // The progress of the chunks applied and not yet shown, and whether there are any.
  uint64_t progress_pending_ = 0;
  bool progress_ready_ = false;
  // How the scan ended: set once, by the thread that applied the last chunk or the first with
  // an error (none: the end of the dump), or with the exception that applying it threw.
  std::optional<std::optional<Error>> outcome_;
  std::exception_ptr outcome_exception_;
  bool end_seen_ = false;      // a chunk with the end of the dump has been processed
  bool long_busy_ = false;     // long_line_ holds a line not yet applied
  bool stopping_ = false;

  std::vector<std::jthread> threads_;  // last: joined before the rest is destroyed
};

Result<CreatureTable> Scan::run() {
  if (Status s = arena_.reserve((slots_.size() + 1) * chunk_bytes_); !s) {
    return std::move(s).error();
  }
  note_buffers();
  {
    std::lock_guard lock(mutex_);
    claim_free_slots();
  }
  start_threads();
  if (threads_.empty()) {
    // The caller reads, parses and applies every chunk in turn.
    for (uint64_t index = 0;; ++index) {
      {
        std::lock_guard lock(mutex_);
        ++next_process_;
      }
      process(index);
      apply_ready();
      drain_progress();
      std::lock_guard lock(mutex_);
      if (outcome_) break;
    }
  } else {
    // The parsing threads apply the chunks, in order; the caller shows the progress on a
    // clock of its own. Woken for every chunk instead, it would take a core from a parsing
    // thread hundreds of times a run, to move a bar that redraws 20 times a second at most.
    for (;;) {
      drain_progress();
      std::unique_lock lock(mutex_);
      if (done_.wait_for(lock, kProgressInterval, [&] { return outcome_.has_value(); })) break;
    }
  }
  drain_progress();
  std::unique_lock lock(mutex_);
  if (outcome_exception_) std::rethrow_exception(outcome_exception_);
  if (*outcome_) return std::move(**outcome_);
  return std::move(table_);
}

// Advances the progress by what the applied chunks added; on the calling thread only.
void Scan::drain_progress() {
  uint64_t bytes;
  {
    std::lock_guard lock(mutex_);
    if (!std::exchange(progress_ready_, false)) return;
    bytes = std::exchange(progress_pending_, 0);
  }
  progress_.advance(bytes);
}

// Applies the chunks that are parsed and next in order, unless another thread already does:
// whichever thread finishes a chunk applies it and any parsed ones that follow. Sets the
// scan's outcome at the first chunk that holds an error or the end of the dump; nothing is
// applied after that, or once the scan is stopping.
void Scan::apply_ready() {
  std::unique_lock lock(mutex_);
  while (!applying_ && !outcome_ && !stopping_ && next_apply_ < next_claim_ &&
         slot(next_apply_).processed) {
    applying_ = true;
    const uint64_t index = next_apply_;
    lock.unlock();
    std::optional<std::optional<Error>> ended;
    std::exception_ptr exception;
    try {
      ended = apply(index);
    } catch (...) {
      exception = std::current_exception();
    }
    lock.lock();
    applying_ = false;
    next_apply_ = index + 1;
    if (exception || ended) {
      outcome_ = ended ? std::move(*ended) : std::optional<Error>();
      outcome_exception_ = exception;
      done_.notify_all();
      return;
    }
    claim_free_slots();
    work_.notify_all();
  }
}

// Applies chunk `index` to the table. Returns the scan's outcome when the chunk ends it: an
// error, or none at the end of the dump; nullopt when the scan goes on.
std::optional<std::optional<Error>> Scan::apply(uint64_t index) {
  Slot& s = slot(index);
  if (s.exception) std::rethrow_exception(s.exception);
  if (s.failure) return std::optional<Error>(std::move(*s.failure));
  uint64_t progress = 0;
  if (s.long_head) {
    // The line is UTF-8 or not, as its sweep found; its rows go straight into the table.
    Status handled;
    if (s.long_outcome.error) {
      handled = std::move(*s.long_outcome.error);
    } else {
      handled = apply_statement_rows(patterns_, long_sweep_.statement(), long_sweep_.text(),
                                     updater_);
    }
    {
      std::lock_guard lock(mutex_);
      long_size_ = 0;
      long_busy_ = false;
    }
    carries_.notify_all();
    if (!handled) return std::optional<Error>(std::move(handled).error());
    progress = s.long_outcome.progress;
  }
  if (s.parsed.error) return std::optional<Error>(std::move(*s.parsed.error));
  {
    std::lock_guard lock(mutex_);
    progress_pending_ += progress + s.parsed.progress;
    progress_ready_ = true;
  }
  s.parsed.changes.apply_to(updater_);
  if (s.read_error) return std::optional<Error>(std::move(*s.read_error));
  if (s.last) return std::optional<Error>();
  return std::nullopt;
}

void Scan::start_threads() {
  threads_.reserve(options_.parse_threads);
  for (unsigned i = 0; i < options_.parse_threads; ++i) {
    std::function<void()> body = [this] { parse_loop(); };
    try {
      threads_.push_back(options_.start_thread ? options_.start_thread(std::move(body))
                                               : std::jthread(std::move(body)));
    } catch (const std::system_error&) {
      break;  // the threads that started are enough; with none, the caller parses
    }
  }
}

// Gives each free slot, in order, the next chunk. The slot of chunk i - slots is free once
// chunk i - slots + 1, which may begin with a line that starts in it, is applied. Under mutex_.
void Scan::claim_free_slots() {
  while (!end_seen_ && !stopping_ &&
         (next_claim_ < slots_.size() || next_claim_ - slots_.size() + 2 <= next_apply_)) {
    slot(next_claim_).reset();
    slot(next_claim_).token = reader_.lend(buffer(next_claim_), chunk_bytes_);
    ++next_claim_;
  }
}

// The body of a parsing thread. Nothing escapes it: an exception that the steps of a chunk do
// not keep (lending the next buffers ran out of memory, say) ends the scan, and the caller
// raises it.
void Scan::parse_loop() {
  try {
    for (;;) {
      uint64_t index;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || next_process_ < next_claim_; });
        if (stopping_) return;
        index = next_process_++;
      }
      process(index);
      apply_ready();
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (!outcome_) {
      outcome_.emplace();
      outcome_exception_ = std::current_exception();
    }
    done_.notify_all();
  }
}

void Scan::process(uint64_t index) {
  Slot& s = slot(index);
  try {
    char* const data = buffer(index);
    std::optional<Error> error;
    const size_t filled = reader_.read(index, s.token, data, chunk_bytes_, &error);
    const bool at_end = filled < chunk_bytes_ || error;
    const auto* last_lf = static_cast<const char*>(memrchr(data, '\n', filled));
    {
      std::lock_guard lock(mutex_);
      s.last = at_end;
      s.read_error = std::move(error);
      if (at_end) {
        s.carry_state = CarryState::kEnd;
      } else if (last_lf != nullptr) {
        // The next chunk may start on its first line at once.
        s.carry_size = static_cast<size_t>(data + filled - (last_lf + 1));
        s.carry_state = CarryState::kReady;
      }
    }
    carries_.notify_all();
    parse_chunk_lines(index, filled, last_lf, at_end);
  } catch (...) {
    s.exception = std::current_exception();
  }
  bool ended;
  {
    std::lock_guard lock(mutex_);
    if (s.exception && s.carry_state == CarryState::kPending) s.carry_state = CarryState::kEnd;
    if (s.last || s.exception) end_seen_ = true;
    s.processed = true;
    ended = s.carry_state == CarryState::kEnd;
  }
  if (ended) carries_.notify_all();
}

// Parses the whole lines of chunk `index`: from where the carry of the chunk before begins
// to the last line feed, or to the end of the dump (a read error cuts the line it falls in
// short, and that line is never parsed). `last_lf` is the last line feed among the `filled`
// bytes read, if any.
void Scan::parse_chunk_lines(uint64_t index, size_t filled, const char* last_lf, bool at_end) {
  Slot& s = slot(index);
  char* const data = buffer(index);
  const char* const read_end = data + filled;
  const bool error = s.read_error.has_value();
  size_t carry_size = 0;
  bool carry_long = false;
  if (index > 0) {
    Slot& before = slot(index - 1);
    std::unique_lock lock(mutex_);
    carries_.wait(lock, [&] { return stopping_ || before.carry_state != CarryState::kPending; });
    if (stopping_) return;
    if (before.carry_state == CarryState::kEnd) {
      // The dump ended in the chunk before: nothing here counts, and this is never applied.
      s.last = true;
      s.read_error.reset();
      s.carry_state = CarryState::kEnd;
      return;
    }
    carry_size = before.carry_size;
    carry_long = before.carry_long;
    if (!carry_long && last_lf == nullptr && !at_end && carry_size > 0) {
      // The line goes on past this chunk: it becomes a long line, once the buffer is free.
      carries_.wait(lock, [&] { return stopping_ || !long_busy_; });
      if (stopping_) return;
      long_busy_ = true;
    }
  }
  const auto publish_long = [&] {
    {
      std::lock_guard lock(mutex_);
      s.carry_long = true;
      s.carry_state = CarryState::kReady;
    }
    carries_.notify_all();
  };
  const auto fail = [&](Error e) {
    std::lock_guard lock(mutex_);
    s.failure = std::move(e);
    s.last = true;
    if (s.carry_state == CarryState::kPending) s.carry_state = CarryState::kEnd;
  };
  const char* text_begin = data;
  const char* text_end = at_end && !error ? read_end : last_lf != nullptr ? last_lf + 1 : data;

  if (carry_long) {
    const char* line_end = nullptr;  // the long line ends right before this
    if (last_lf != nullptr) {
      line_end = static_cast<const char*>(std::memchr(data, '\n', filled)) + 1;
    } else if (at_end && !error) {
      line_end = read_end;
    }
    const char* append_end = line_end != nullptr ? line_end : at_end ? data : read_end;
    if (Status st = append_to_long_line(data, static_cast<size_t>(append_end - data)); !st) {
      return fail(std::move(st).error());
    }
    if (line_end != nullptr) {
      s.long_head = true;
      s.long_outcome = long_sweep_.finish(std::string_view(long_line_.data(), long_size_));
      text_begin = line_end;
    } else if (at_end) {
      // A read error ends the dump inside the long line: it is never parsed.
      std::lock_guard lock(mutex_);
      long_size_ = 0;
      long_busy_ = false;
    } else {
      publish_long();
    }
  } else if (last_lf != nullptr || at_end) {
    if (last_lf == nullptr && error) {
      // Nothing whole to parse: a read error cut the carry's line short.
    } else if (index % slots_.size() != 0) {
      text_begin = data - carry_size;  // the end of the buffer before
    } else if (carry_size > 0) {
      // Where the ring wraps around, the carry is put into the head room.
      const char* carry = buffer(index - 1) + chunk_bytes_ - carry_size;
      std::memcpy(data - carry_size, carry, carry_size);
      text_begin = data - carry_size;
      count_copy(carry_size);
    }
  } else if (carry_size == 0) {
    // This chunk starts a line that goes on past it: the whole chunk is the carry.
    {
      std::lock_guard lock(mutex_);
      s.carry_size = filled;
      s.carry_state = CarryState::kReady;
    }
    carries_.notify_all();
  } else {
    // The carry and this whole chunk are one line that goes on: gather it on its own.
    long_sweep_.reset();
    Status st = append_to_long_line(buffer(index - 1) + chunk_bytes_ - carry_size, carry_size);
    if (st) st = append_to_long_line(data, filled);
    if (!st) return fail(std::move(st).error());
    publish_long();
  }
  parse_chunk(patterns_, std::string_view(text_begin, static_cast<size_t>(text_end - text_begin)),
              &s.parsed);
}

// Appends to the long line, which only the thread of the chunk that continues it touches.
Status Scan::append_to_long_line(const char* data, size_t size) {
  if (long_size_ + size > long_line_.capacity()) {
    // Room for an eighth more and a few chunks, so that a line that goes on grows its buffer
    // a few times only.
    const size_t want = std::max(long_size_ + size, long_line_.capacity() +
                                                        long_line_.capacity() / 8 +
                                                        4 * chunk_bytes_);
    if (Status s = long_line_.reserve(want); !s) return s;
    note_buffers();
  }
  std::memcpy(long_line_.data() + long_size_, data, size);
  long_size_ += size;
  count_copy(size);
  // Swept now, while the bytes just copied are in the cache.
  long_sweep_.advance(std::string_view(long_line_.data(), long_size_));
  return {};
}

void Scan::note_buffers() {
  if (options_.stats == nullptr) return;
  std::lock_guard lock(mutex_);
  options_.stats->peak_buffer_bytes =
      std::max(options_.stats->peak_buffer_bytes, arena_.capacity() + long_line_.capacity());
}

void Scan::count_copy(size_t bytes) {
  if (options_.stats == nullptr) return;
  std::lock_guard lock(mutex_);
  options_.stats->bytes_copied += bytes;
}

}  // namespace

namespace {

Result<CreatureTable> scan_chunks(ChunkReader& reader, ScanProgress& progress,
                                  const ScanOptions& options) {
  try {
    auto patterns = compile_row_patterns();
    if (!patterns) return std::move(patterns).error();
    Scan scan(reader, progress, *patterns, options);
    auto table = scan.run();
    if (table) progress.finish();
    return table;
  } catch (...) {
    // Memory that ran out, on whichever thread, ends the scan as a failed read does.
    if (auto error = system_failure_of(std::current_exception())) return std::move(*error);
    throw;
  }
}

}  // namespace

Result<CreatureTable> scan_sql(ByteSource& source, ScanProgress& progress,
                               const ScanOptions& options) {
  StreamChunks reader(source);
  return scan_chunks(reader, progress, options);
}

Result<CreatureTable> scan_sql(ByteChannel& channel, ScanProgress& progress,
                               const ScanOptions& options) {
  ChannelChunks reader(channel);
  return scan_chunks(reader, progress, options);
}

Result<CreatureTable> scan_sql_file(int fd, ScanProgress& progress, const ScanOptions& options) {
  FileChunks reader(fd);
  return scan_chunks(reader, progress, options);
}

std::unique_ptr<ProgressBar> make_scan_bar(uint64_t length) {
  return std::make_unique<ProgressBar>(
      length,
      "{spinner:.green} [{elapsed_precise}] [{wide_bar:.magenta/blue}] {percent}% "
      "Parsing SQL...",
      "#>-");
}

void print_scan_start(const std::string& path) {
  eprint("Parsing SQL file: " + display_form(path) + "\n");
}

Result<CreatureTable> parse_sql_file(const std::string& path) {
  print_scan_start(path);
  auto file = open_for_reading(path);
  if (!file) return std::move(file).error();
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return Error::from_errno(errno);

  const auto bar = make_scan_bar(static_cast<uint64_t>(st.st_size));
  BarProgress progress(*bar);
  // A regular file is read at offsets, by all the parsing threads at once; anything else (a
  // pipe, a device) is read front to back.
  if (S_ISREG(st.st_mode)) return scan_sql_file(file->get(), progress, default_scan_options());
  FdByteSource source(file->get());
  return scan_sql(source, progress, default_scan_options());
}

}  // namespace korvane
