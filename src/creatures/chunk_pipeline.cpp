#include "creatures/chunk_pipeline.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "creatures/chunk_parser.h"
#include "creatures/creature_updater.h"
#include "support/file.h"
#include "support/page_buffer.h"

namespace korvane {

size_t FileChunks::read(uint64_t index, uint64_t, char* buffer, size_t size,
                        std::optional<Error>* error) {
  return pread_until_error(fd_, buffer, size, index * size, error);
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
// memory that is allocated once; chunk_pipeline.h lists its stages and every wait. Chunk i is
// read into buffer i % slots. Parsing threads take the chunks in order; each reads its chunk
// and parses the whole lines in it, from where the last line of the chunk before begins (its
// carry), which lies right before it in memory, to its own last line feed. Only where the ring
// wraps around is a carry copied, into the head room before the first buffer. The parsed
// chunks are applied in order, each by the parsing thread that finds it next in line; the
// calling thread only shows the progress.
//
// A line that outgrows a chunk is gathered in a buffer of its own, chunk by chunk in order,
// and swept as it is gathered; the thread of the chunk it ends in parses it like any other
// line. Each such line has a buffer of its own, taken from a pool without waiting, so a chunk
// never waits for a buffer that a line elsewhere in the dump holds.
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
        slots_(scan_ring_slots(options)),
        activity_(size_t{options.parse_threads} + 1),
        updater_(table_) {}

  // Every thread is told to stop and joined, and no byte is written into the buffers any
  // more, before they go: on every path, an exception included.
  ~Scan() {
    if (options_.watch != nullptr) options_.watch->detach();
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

  // A line longer than a chunk. It belongs to one chunk at a time: to each chunk that it goes
  // on into, in turn, then to the chunk that it ends in, until that chunk is applied.
  struct LongLine {
    explicit LongLine(const RowPatterns& patterns) : sweep(patterns) {}
    PageBuffer bytes;
    size_t size = 0;
    LongLineSweep sweep;
  };

  struct Slot {
    uint64_t token = 0;
    bool last = false;  // the dump ends in this chunk (its end, or a read error)
    std::optional<Error> read_error;
    // What this chunk hands to the next: the last `carry_size` bytes of its buffer, or the
    // long line `carry_long`; kEnd when it is the last.
    CarryState carry_state = CarryState::kPending;
    size_t carry_size = 0;
    LongLine* carry_long = nullptr;
    // A long line that ends in this chunk: its rows (long_changes) come before the chunk's own.
    LongLine* ended_long = nullptr;
    LinesOutcome long_outcome;  // its progress, and the error of its UTF-8 or of a field
    RowChanges long_changes;
    ParsedChunk parsed;
    std::optional<Error> failure;  // the long line could not be kept
    std::exception_ptr exception;
    bool processed = false;
    bool pages_ready = false;  // its buffer's pages are set up (kept from chunk to chunk)

    // Ready for the next chunk; the lists of changes keep their memory.
    void reset() {
      token = 0;
      last = false;
      read_error.reset();
      carry_state = CarryState::kPending;
      carry_size = 0;
      carry_long = nullptr;
      ended_long = nullptr;
      long_outcome = LinesOutcome();
      failure.reset();
      exception = nullptr;
      processed = false;
    }
  };

  // What each thread is doing, for a watchdog that must tell why a scan does not end.
  enum class Doing {
    kNotStarted,
    kWaitingForWork,
    kReading,
    kWaitingForCarry,
    kParsing,
    kApplying,
    kShowingProgress,
    kStopped
  };
  struct Activity {
    Doing doing = Doing::kNotStarted;
    uint64_t chunk = 0;
  };

  struct Carry {
    size_t size = 0;                // the last bytes of the buffer before
    LongLine* long_line = nullptr;  // or the long line that goes on
  };

  // Chunk `index`'s buffer. The head room, as large as a chunk, comes before the first one.
  char* buffer(uint64_t index) const {
    return arena_.data() + (1 + index % slots_.size()) * chunk_bytes_;
  }
  Slot& slot(uint64_t index) { return slots_[index % slots_.size()]; }

  void claim_free_slots();
  void process(unsigned worker, uint64_t index);
  void apply_ready(unsigned worker);
  Standing apply(uint64_t index, std::optional<Error>* error);
  void drain_progress();
  void parse_chunk(unsigned worker, uint64_t index, size_t filled, const char* last_lf,
                   bool at_end);
  // The steps of parse_chunk.
  std::optional<Carry> take_carry(unsigned worker, uint64_t index);
  const char* place_carry(uint64_t index, size_t carry_size);
  bool continue_long_line(LongLine& line, uint64_t index, size_t filled, const char* last_lf,
                          bool at_end, const char** text_begin);
  void hand_on_chunk(uint64_t index, size_t filled);
  bool start_long_line(uint64_t index, size_t carry_size, size_t filled);
  void hand_on_long_line(Slot& s, LongLine& line);
  void fail_chunk(Slot& s, Error error);
  LongLine& take_long_line();
  void release_long_line(LongLine& line);
  Status append_to_long_line(LongLine& line, const char* data, size_t size);
  void note_buffers();
  void count_copy(size_t bytes);
  void parse_loop(unsigned worker);
  void start_threads();
  std::string describe();

  ChunkReader& reader_;
  ScanProgress& progress_;
  const RowPatterns& patterns_;
  const ScanOptions& options_;
  const size_t chunk_bytes_;
  PageBuffer arena_;  // the head room and the slots' buffers, side by side
  std::vector<Slot> slots_;
  std::vector<Activity> activity_;  // one per parsing thread, then the caller; under mutex_
  CreatureTable table_;
  CreatureUpdater updater_;

  // Shared with the parsing threads, under mutex_.
  std::mutex mutex_;
  // Each wait has its own condition, so that a change wakes only the threads that wait for it.
  std::condition_variable work_;     // parsing threads: a chunk to take, or stop
  std::condition_variable carries_;  // parsing threads: the carry of the chunk before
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
  bool end_seen_ = false;  // a chunk with the end of the dump has been processed
  bool stopping_ = false;
  // Every long line's buffer made so far, and those free again. Of the free ones only one
  // keeps its memory: lines longer than a chunk mostly come one at a time.
  std::vector<std::unique_ptr<LongLine>> long_lines_;
  std::vector<LongLine*> free_long_lines_;
  size_t long_capacity_ = 0;  // the capacity of all their buffers

  std::vector<std::jthread> threads_;  // last: joined before the rest is destroyed
};

Result<CreatureTable> Scan::run() {
  // Each slot's pages are set up by the thread of its first chunk, so that the threads share
  // the work, rather than the caller alone before any chunk can start.
  if (Status s = arena_.reserve((slots_.size() + 1) * chunk_bytes_, PageBuffer::Pages::kOnFirstUse);
      !s) {
    return std::move(s).error();
  }
  note_buffers();
  if (options_.watch != nullptr) options_.watch->attach([this] { return describe(); });
  {
    std::lock_guard lock(mutex_);
    claim_free_slots();
  }
  start_threads();
  const unsigned caller = options_.parse_threads;
  if (threads_.empty()) {
    // The caller reads, parses and applies every chunk in turn.
    for (uint64_t index = 0;; ++index) {
      {
        std::lock_guard lock(mutex_);
        ++next_process_;
        activity_[caller] = {Doing::kReading, index};
      }
      process(caller, index);
      apply_ready(caller);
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
      activity_[caller] = {Doing::kShowingProgress, next_apply_};
      // Released by the thread that applies the last chunk or meets the first error (or an
      // exception); the time-out only paces the bar.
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
// whichever thread finishes a chunk applies it and any parsed ones that follow. It never
// waits: a chunk that is not parsed yet is applied by the thread that parses it. Sets the
// scan's outcome at the first chunk that holds an error or the end of the dump; nothing is
// applied after that, or once the scan is stopping.
void Scan::apply_ready(unsigned worker) {
  std::unique_lock lock(mutex_);
  while (!applying_ && standing_ == Standing::kGoesOn && !stopping_ && next_apply_ < next_claim_ &&
         slot(next_apply_).processed) {
    applying_ = true;
    const uint64_t index = next_apply_;
    const Activity before = std::exchange(activity_[worker], {Doing::kApplying, index});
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
    activity_[worker] = before;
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
  if (s.ended_long != nullptr) {
    if (s.long_outcome.error) return fail(std::move(*s.long_outcome.error));
    s.long_changes.apply_to(updater_);
    progress = s.long_outcome.progress;
    // The names of its rows are in the table now.
    release_long_line(*std::exchange(s.ended_long, nullptr));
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
    std::function<void()> body = [this, i] { parse_loop(i); };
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
void Scan::parse_loop(unsigned worker) {
  try {
    for (;;) {
      uint64_t index;
      {
        std::unique_lock lock(mutex_);
        activity_[worker] = {Doing::kWaitingForWork, next_process_};
        // Released by claim_free_slots, which the thread that applies a chunk calls: every
        // chunk claimed and not yet taken is parsed by a thread that does not wait here, and
        // once applied it frees a slot. Also released when the scan stops.
        work_.wait(lock, [&] { return stopping_ || next_process_ < next_claim_; });
        if (stopping_) {
          activity_[worker] = {Doing::kStopped, 0};
          return;
        }
        index = next_process_++;
        activity_[worker] = {Doing::kReading, index};
      }
      process(worker, index);
      apply_ready(worker);
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    activity_[worker] = {Doing::kStopped, 0};
    if (standing_ == Standing::kGoesOn) {
      standing_ = Standing::kFailed;
      failure_exception_ = std::current_exception();
    }
    done_.notify_all();
  }
}

void Scan::process(unsigned worker, uint64_t index) {
  Slot& s = slot(index);
  try {
    char* const data = buffer(index);
    if (!s.pages_ready) {
      // The first slot's with the head room before it.
      const size_t offset = static_cast<size_t>(data - arena_.data());
      const size_t head = index % slots_.size() == 0 ? chunk_bytes_ : 0;
      arena_.populate(offset - head, chunk_bytes_ + head);
      s.pages_ready = true;
    }
    std::optional<Error> error;
    // A stream's chunks are read in turn: this waits for the read of the chunk before (a
    // channel's, for its producer to fill it); a file's chunks are read at once.
    const size_t filled = reader_.read(index, s.token, data, chunk_bytes_, &error);
    const bool at_end = filled < chunk_bytes_ || error;
    const auto* last_lf = static_cast<const char*>(memrchr(data, '\n', filled));
    {
      std::lock_guard lock(mutex_);
      activity_[worker] = {Doing::kParsing, index};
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
    parse_chunk(worker, index, filled, last_lf, at_end);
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
void Scan::parse_chunk(unsigned worker, uint64_t index, size_t filled, const char* last_lf,
                       bool at_end) {
  const std::optional<Carry> carry = take_carry(worker, index);
  if (!carry) return;
  Slot& s = slot(index);
  char* const data = buffer(index);
  const bool error = s.read_error.has_value();
  const char* text_begin = data;
  const char* const text_end = at_end && !error     ? data + filled
                               : last_lf != nullptr ? last_lf + 1
                                                    : data;
  if (carry->long_line != nullptr) {
    if (!continue_long_line(*carry->long_line, index, filled, last_lf, at_end, &text_begin)) {
      return;
    }
  } else if (last_lf != nullptr || at_end) {
    // The carry's line ends here, unless a read error cut it short.
    if (last_lf != nullptr || !error) text_begin = place_carry(index, carry->size);
  } else if (carry->size == 0) {
    hand_on_chunk(index, filled);
  } else if (!start_long_line(index, carry->size, filled)) {
    return;
  }
  parse_chunk_text(patterns_,
                   std::string_view(text_begin, static_cast<size_t>(text_end - text_begin)),
                   &s.parsed);
}

// Waits for the chunk before `index` to hand on its carry, and returns it; none when the scan
// is stopping or the dump ended in that chunk (this one then counts for nothing and is the
// last).
std::optional<Scan::Carry> Scan::take_carry(unsigned worker, uint64_t index) {
  if (index == 0) return Carry{};
  Slot& s = slot(index);
  const Slot& before = slot(index - 1);
  std::unique_lock lock(mutex_);
  activity_[worker] = {Doing::kWaitingForCarry, index};
  // Released by the thread of the chunk before, as soon as it has read its chunk (or, when
  // that chunk holds no line feed, has passed its bytes on) or has failed. That chunk was
  // taken before this one and waits only for the chunks before it, never for this one.
  carries_.wait(lock, [&] { return stopping_ || before.carry_state != CarryState::kPending; });
  activity_[worker] = {Doing::kParsing, index};
  if (stopping_) return std::nullopt;
  if (before.carry_state == CarryState::kEnd) {
    // Nothing here counts, and this is never applied.
    s.last = true;
    s.read_error.reset();
    s.carry_state = CarryState::kEnd;
    return std::nullopt;
  }
  return Carry{before.carry_size, before.carry_long};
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

// Chunk `index` continues `line`: its bytes up to its first line feed, or to the end of the
// dump, join the line. Where the line ends, it is parsed, and the chunk's own lines begin
// after it (`*text_begin`); where it goes on, it is handed on to the next chunk; where a read
// error cuts it short, it is dropped. False when the line could not be kept: the chunk has
// failed.
bool Scan::continue_long_line(LongLine& line, uint64_t index, size_t filled, const char* last_lf,
                              bool at_end, const char** text_begin) {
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
  if (Status st = append_to_long_line(line, data, static_cast<size_t>(append_end - data)); !st) {
    fail_chunk(s, std::move(st).error());
    return false;
  }
  if (line_end != nullptr) {
    LinesOutcome outcome = line.sweep.finish(std::string_view(line.bytes.data(), line.size));
    if (!outcome.error) {
      s.long_changes.clear();
      Status handled = apply_statement_rows(patterns_, line.sweep.statement(), line.sweep.text(),
                                            s.long_changes);
      if (!handled) outcome.error = std::move(handled).error();
    }
    s.long_outcome = std::move(outcome);
    s.ended_long = &line;
    *text_begin = line_end;
  } else if (at_end) {
    release_long_line(line);
  } else {
    hand_on_long_line(s, line);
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
// it is gathered in a long line's buffer and handed on. False when the line could not be
// kept: the chunk has failed.
bool Scan::start_long_line(uint64_t index, size_t carry_size, size_t filled) {
  Slot& s = slot(index);
  LongLine& line = take_long_line();
  line.sweep.reset();
  Status st = append_to_long_line(line, buffer(index - 1) + chunk_bytes_ - carry_size, carry_size);
  if (st) st = append_to_long_line(line, buffer(index), filled);
  if (!st) {
    fail_chunk(s, std::move(st).error());
    return false;
  }
  hand_on_long_line(s, line);
  return true;
}

// The next chunk continues `line`.
void Scan::hand_on_long_line(Slot& s, LongLine& line) {
  {
    std::lock_guard lock(mutex_);
    s.carry_long = &line;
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

// An empty long line, from the free ones where there is one: never a wait.
Scan::LongLine& Scan::take_long_line() {
  std::lock_guard lock(mutex_);
  if (!free_long_lines_.empty()) {
    LongLine* line = free_long_lines_.back();
    free_long_lines_.pop_back();
    return *line;
  }
  long_lines_.push_back(std::make_unique<LongLine>(patterns_));
  return *long_lines_.back();
}

// `line` is free again. Of the free lines only the one with the largest buffer keeps it.
void Scan::release_long_line(LongLine& line) {
  std::lock_guard lock(mutex_);
  line.size = 0;
  for (LongLine* free : free_long_lines_) {
    LongLine& smaller = free->bytes.capacity() < line.bytes.capacity() ? *free : line;
    long_capacity_ -= smaller.bytes.capacity();
    smaller.bytes.reset();
  }
  free_long_lines_.push_back(&line);
}

// Appends to `line`, which only the thread of the chunk that continues it touches.
Status Scan::append_to_long_line(LongLine& line, const char* data, size_t size) {
  if (line.size + size > line.bytes.capacity()) {
    // Room for an eighth more and a few chunks, so that a line that goes on grows its buffer
    // a few times only.
    const size_t before = line.bytes.capacity();
    const size_t want = std::max(line.size + size, before + before / 8 + 4 * chunk_bytes_);
    if (Status s = line.bytes.reserve(want); !s) return s;
    {
      std::lock_guard lock(mutex_);
      long_capacity_ += line.bytes.capacity() - before;
    }
    note_buffers();
  }
  std::memcpy(line.bytes.data() + line.size, data, size);
  line.size += size;
  count_copy(size);
  // Swept now, while the bytes just copied are in the cache.
  line.sweep.advance(std::string_view(line.bytes.data(), line.size));
  return {};
}

void Scan::note_buffers() {
  if (options_.stats == nullptr) return;
  std::lock_guard lock(mutex_);
  options_.stats->peak_buffer_bytes =
      std::max(options_.stats->peak_buffer_bytes, arena_.capacity() + long_capacity_);
}

void Scan::count_copy(size_t bytes) {
  if (options_.stats == nullptr) return;
  std::lock_guard lock(mutex_);
  options_.stats->bytes_copied += bytes;
}

// Where each thread and each chunk in flight stands, one line each.
std::string Scan::describe() {
  static const char* const kDoing[] = {"not started",
                                       "waits for a chunk to take",
                                       "reads chunk",
                                       "waits for the carry of the chunk before",
                                       "parses chunk",
                                       "applies chunk",
                                       "shows progress; next to apply is chunk",
                                       "stopped"};
  std::lock_guard lock(mutex_);
  std::string out = "chunks claimed below " + std::to_string(next_claim_) + ", taken below " +
                    std::to_string(next_process_) + ", applied below " +
                    std::to_string(next_apply_) + (applying_ ? " (one being applied)" : "") +
                    (end_seen_ ? ", end seen" : "") + (stopping_ ? ", stopping" : "") + "\n";
  for (size_t i = 0; i < activity_.size(); ++i) {
    const Activity& a = activity_[i];
    out += (i + 1 == activity_.size() ? std::string("caller") : "thread " + std::to_string(i)) +
           ": " + kDoing[static_cast<int>(a.doing)];
    if (a.doing == Doing::kWaitingForCarry) {
      out +=
          " (chunk " + std::to_string(a.chunk - 1) + ", for chunk " + std::to_string(a.chunk) + ")";
    } else if (a.doing != Doing::kNotStarted && a.doing != Doing::kStopped) {
      out += " " + std::to_string(a.chunk);
    }
    out += "\n";
  }
  static const char* const kCarry[] = {"pending", "ready", "end"};
  for (uint64_t i = next_apply_; i < next_claim_; ++i) {
    const Slot& s = slot(i);
    out += "chunk " + std::to_string(i) + ": " + (s.processed ? "processed" : "in work") +
           ", carry " + kCarry[static_cast<int>(s.carry_state)] +
           (s.carry_long != nullptr ? " (a long line)" : "") +
           (s.ended_long != nullptr ? ", ends a long line" : "") + "\n";
  }
  return out;
}

}  // namespace

Result<CreatureTable> scan_dump_chunks(ChunkReader& reader, ScanProgress& progress,
                                       const ScanOptions& options) {
  try {
    auto patterns = compile_row_patterns();
    if (!patterns) return std::move(patterns).error();
    spdlog::debug("the scan runs {} parsing threads over {} chunk buffers of {} bytes",
                  options.parse_threads, scan_ring_slots(options), options.chunk_bytes);
    Scan scan(reader, progress, *patterns, options);
    auto table = scan.run();
    if (table) progress.finish();
    return table;
  } catch (...) {
    // Memory that ran out, on whichever thread, ends the scan as a failed read does.
    return error_or_rethrow(std::current_exception());
  }
}

}  // namespace korvane
