#include "creatures/chunk_pipeline.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "creatures/chunk_parser.h"
#include "creatures/creature_updater.h"
#include "support/page_buffer.h"

namespace korvane {

size_t FileChunks::read(uint64_t index, uint64_t, char* buffer, size_t size,
                        std::optional<Error>* error) {
  const uint64_t offset = index * size;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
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

size_t StreamChunks::read(uint64_t index, uint64_t, char* buffer, size_t size,
                          std::optional<Error>* error) {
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

void StreamChunks::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  turn_changed_.notify_all();
}

namespace {

// How often the caller of a threaded scan shows the progress of the chunks applied.
constexpr auto kProgressInterval = std::chrono::milliseconds(20);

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

  // Where the scan stands once a chunk is applied: it goes on, the dump has ended, or an error
  // (or an exception) has ended it.
  enum class Standing { kGoesOn, kEnded, kFailed };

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
  Standing apply(uint64_t index, std::optional<Error>* error);
  void drain_progress();
  void parse_chunk_lines(uint64_t index, size_t filled, const char* last_lf, bool at_end);
  // The steps of parse_chunk_lines.
  struct Carry {
    size_t size = 0;         // the last bytes of the buffer before
    bool long_line = false;  // the long line instead
  };
  std::optional<Carry> take_carry(uint64_t index, const char* last_lf, bool at_end);
  const char* place_carry(uint64_t index, size_t carry_size);
  bool continue_long_line(uint64_t index, size_t filled, const char* last_lf, bool at_end,
                          const char** text_begin);
  void hand_on_chunk(uint64_t index, size_t filled);
  bool start_long_line(uint64_t index, size_t carry_size, size_t filled);
  void hand_on_long_line(Slot& s);
  void fail_chunk(Slot& s, Error error);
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
  uint64_t next_claim_ = 0;          // chunks below this have had slots
  uint64_t next_process_ = 0;        // the next chunk for a parsing thread
  uint64_t next_apply_ = 0;          // the next chunk to apply: those below it are applied
  bool applying_ = false;            // a thread is applying chunk next_apply_
  // The progress of the chunks applied and not yet shown, and whether there are any.
  uint64_t progress_pending_ = 0;
  bool progress_ready_ = false;
  // How the scan ended: set once, by the thread that applied the last chunk or the first with
  // an error, or that caught an exception. A failure has its error or its exception.
  Standing standing_ = Standing::kGoesOn;
  std::optional<Error> failure_;
  std::exception_ptr failure_exception_;
  bool end_seen_ = false;   // a chunk with the end of the dump has been processed
  bool long_busy_ = false;  // long_line_ holds a line not yet applied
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
      if (standing_ != Standing::kGoesOn) break;
    }
  } else {
    // The parsing threads apply the chunks, in order; the caller shows the progress on a
    // clock of its own. Woken for every chunk instead, it would take a core from a parsing
    // thread hundreds of times a run, to move a bar that redraws 20 times a second at most.
    for (;;) {
      drain_progress();
      std::unique_lock lock(mutex_);
      if (done_.wait_for(lock, kProgressInterval, [&] { return standing_ != Standing::kGoesOn; }))
        break;
    }
  }
  drain_progress();
  std::unique_lock lock(mutex_);
  if (failure_exception_) std::rethrow_exception(failure_exception_);
  if (standing_ == Standing::kFailed) return std::move(*failure_);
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
  while (!applying_ && standing_ == Standing::kGoesOn && !stopping_ && next_apply_ < next_claim_ &&
         slot(next_apply_).processed) {
    applying_ = true;
    const uint64_t index = next_apply_;
    lock.unlock();
    Standing standing = Standing::kFailed;
    std::optional<Error> error;
    std::exception_ptr exception;
    try {
      standing = apply(index, &error);
    } catch (...) {
      exception = std::current_exception();
    }
    lock.lock();
    applying_ = false;
    next_apply_ = index + 1;
    if (standing != Standing::kGoesOn) {
      standing_ = standing;
      failure_ = std::move(error);
      failure_exception_ = exception;
      done_.notify_all();
      return;
    }
    claim_free_slots();
    work_.notify_all();
  }
}

// Applies chunk `index` to the table and tells where that leaves the scan; an error that ends
// it goes to `*error`.
Scan::Standing Scan::apply(uint64_t index, std::optional<Error>* error) {
  const auto fail = [&](Error e) {
    *error = std::move(e);
    return Standing::kFailed;
  };
  Slot& s = slot(index);
  if (s.exception) std::rethrow_exception(s.exception);
  if (s.failure) return fail(std::move(*s.failure));
  uint64_t progress = 0;
  if (s.long_head) {
    // The line is UTF-8 or not, as its sweep found; its rows go straight into the table.
    Status handled;
    if (s.long_outcome.error) {
      handled = std::move(*s.long_outcome.error);
    } else {
      handled =
          apply_statement_rows(patterns_, long_sweep_.statement(), long_sweep_.text(), updater_);
    }
    {
      std::lock_guard lock(mutex_);
      long_size_ = 0;
      long_busy_ = false;
    }
    carries_.notify_all();
    if (!handled) return fail(std::move(handled).error());
    progress = s.long_outcome.progress;
  }
  if (s.parsed.error) return fail(std::move(*s.parsed.error));
  {
    std::lock_guard lock(mutex_);
    progress_pending_ += progress + s.parsed.progress;
    progress_ready_ = true;
  }
  s.parsed.changes.apply_to(updater_);
  if (s.read_error) return fail(std::move(*s.read_error));
  return s.last ? Standing::kEnded : Standing::kGoesOn;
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
    if (standing_ == Standing::kGoesOn) {
      standing_ = Standing::kFailed;
      failure_exception_ = std::current_exception();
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
// bytes read, if any. A line that outgrows the chunk is handed on to the next one instead.
void Scan::parse_chunk_lines(uint64_t index, size_t filled, const char* last_lf, bool at_end) {
  const std::optional<Carry> carry = take_carry(index, last_lf, at_end);
  if (!carry) return;
  Slot& s = slot(index);
  char* const data = buffer(index);
  const bool error = s.read_error.has_value();
  const char* text_begin = data;
  const char* const text_end = at_end && !error     ? data + filled
                               : last_lf != nullptr ? last_lf + 1
                                                    : data;
  if (carry->long_line) {
    if (!continue_long_line(index, filled, last_lf, at_end, &text_begin)) return;
  } else if (last_lf != nullptr || at_end) {
    // The carry's line ends here, unless a read error cut it short.
    if (last_lf != nullptr || !error) text_begin = place_carry(index, carry->size);
  } else if (carry->size == 0) {
    hand_on_chunk(index, filled);
  } else if (!start_long_line(index, carry->size, filled)) {
    return;
  }
  parse_chunk(patterns_, std::string_view(text_begin, static_cast<size_t>(text_end - text_begin)),
              &s.parsed);
}

// Waits for the chunk before `index` to hand on its carry, and returns it; none when the scan
// is stopping or the dump ended in that chunk (this one then counts for nothing and is the
// last). When the carry and this whole chunk are one line that goes on, the long line's buffer
// is taken for it first, once it is free.
std::optional<Scan::Carry> Scan::take_carry(uint64_t index, const char* last_lf, bool at_end) {
  if (index == 0) return Carry{};
  Slot& s = slot(index);
  const Slot& before = slot(index - 1);
  std::unique_lock lock(mutex_);
  carries_.wait(lock, [&] { return stopping_ || before.carry_state != CarryState::kPending; });
  if (stopping_) return std::nullopt;
  if (before.carry_state == CarryState::kEnd) {
    // Nothing here counts, and this is never applied.
    s.last = true;
    s.read_error.reset();
    s.carry_state = CarryState::kEnd;
    return std::nullopt;
  }
  const Carry carry{before.carry_size, before.carry_long};
  if (!carry.long_line && last_lf == nullptr && !at_end && carry.size > 0) {
    carries_.wait(lock, [&] { return stopping_ || !long_busy_; });
    if (stopping_) return std::nullopt;
    long_busy_ = true;
  }
  return carry;
}

// Where the whole lines of chunk `index` begin: at the carry of `carry_size` bytes, which lies
// right before the chunk's buffer, except where the ring wraps around: there it is copied into
// the head room first.
const char* Scan::place_carry(uint64_t index, size_t carry_size) {
  char* const data = buffer(index);
  if (index % slots_.size() == 0 && carry_size > 0) {
    const char* carry = buffer(index - 1) + chunk_bytes_ - carry_size;
    std::memcpy(data - carry_size, carry, carry_size);
    count_copy(carry_size);
  }
  return data - carry_size;
}

// Chunk `index` continues the long line: its bytes up to its first line feed, or to the end of
// the dump, join the line. Where the line ends, its sweep is finished and the chunk's own lines
// begin after it (`*text_begin`); where it goes on, it is handed on to the next chunk; where a
// read error cuts it short, it is dropped. False when the line could not be kept: the chunk
// has failed.
bool Scan::continue_long_line(uint64_t index, size_t filled, const char* last_lf, bool at_end,
                              const char** text_begin) {
  Slot& s = slot(index);
  char* const data = buffer(index);
  const char* const read_end = data + filled;
  const bool error = s.read_error.has_value();
  const char* line_end = nullptr;  // the long line ends right before this
  if (last_lf != nullptr) {
    line_end = static_cast<const char*>(std::memchr(data, '\n', filled)) + 1;
  } else if (at_end && !error) {
    line_end = read_end;
  }
  const char* append_end = line_end != nullptr ? line_end : at_end ? data : read_end;
  if (Status st = append_to_long_line(data, static_cast<size_t>(append_end - data)); !st) {
    fail_chunk(s, std::move(st).error());
    return false;
  }
  if (line_end != nullptr) {
    s.long_head = true;
    s.long_outcome = long_sweep_.finish(std::string_view(long_line_.data(), long_size_));
    *text_begin = line_end;
  } else if (at_end) {
    std::lock_guard lock(mutex_);
    long_size_ = 0;
    long_busy_ = false;
  } else {
    hand_on_long_line(s);
  }
  return true;
}

// Chunk `index` starts a line that goes on past it: the whole chunk is the carry.
void Scan::hand_on_chunk(uint64_t index, size_t filled) {
  {
    std::lock_guard lock(mutex_);
    slot(index).carry_size = filled;
    slot(index).carry_state = CarryState::kReady;
  }
  carries_.notify_all();
}

// The carry of `carry_size` bytes and the whole of chunk `index` are one line that goes on:
// it is gathered in the long line's buffer and handed on. False when the line could not be
// kept: the chunk has failed.
bool Scan::start_long_line(uint64_t index, size_t carry_size, size_t filled) {
  Slot& s = slot(index);
  long_sweep_.reset();
  Status st = append_to_long_line(buffer(index - 1) + chunk_bytes_ - carry_size, carry_size);
  if (st) st = append_to_long_line(buffer(index), filled);
  if (!st) {
    fail_chunk(s, std::move(st).error());
    return false;
  }
  hand_on_long_line(s);
  return true;
}

// The next chunk continues the long line.
void Scan::hand_on_long_line(Slot& s) {
  {
    std::lock_guard lock(mutex_);
    s.carry_long = true;
    s.carry_state = CarryState::kReady;
  }
  carries_.notify_all();
}

// The chunk ends the scan with `error`.
void Scan::fail_chunk(Slot& s, Error error) {
  std::lock_guard lock(mutex_);
  s.failure = std::move(error);
  s.last = true;
  if (s.carry_state == CarryState::kPending) s.carry_state = CarryState::kEnd;
}

// Appends to the long line, which only the thread of the chunk that continues it touches.
Status Scan::append_to_long_line(const char* data, size_t size) {
  if (long_size_ + size > long_line_.capacity()) {
    // Room for an eighth more and a few chunks, so that a line that goes on grows its buffer
    // a few times only.
    const size_t want = std::max(
        long_size_ + size, long_line_.capacity() + long_line_.capacity() / 8 + 4 * chunk_bytes_);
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

}  // namespace korvane
