#include "creatures/scanner.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "creatures/chunk_parser.h"
#include "creatures/creature_updater.h"
#include "support/ascii.h"
#include "support/console.h"
#include "support/file.h"
#include "support/progress_bar.h"
#include "support/utf8.h"

namespace korvane {

namespace {

constexpr std::string_view kInsertInto = "insert into `";
constexpr std::string_view kWeenie = "weenie` ";
constexpr std::string_view kFloat = "weenie_properties_float` ";
constexpr std::string_view kInt = "weenie_properties_int` ";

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

// The scan as a pipeline. The calling thread reads the dump into a ring of chunk slots, each
// cut after its last line feed (the partial line after it starts the next slot); parsing
// threads take filled slots in order; the calling thread applies parsed slots in order and
// refills them. A slot has one owner at a time, handed over under the mutex.
class Scan {
 public:
  // `mapped`, when given, is the whole dump in memory (a mapped file): chunks are then cut
  // from it in place and nothing is read from `source`.
  Scan(ByteSource* source, const std::string_view* mapped, ScanProgress& progress,
       const RowPatterns& patterns, const ScanOptions& options)
      : source_(source),
        mapped_(mapped != nullptr ? *mapped : std::string_view()),
        is_mapped_(mapped != nullptr),
        progress_(progress),
        patterns_(patterns),
        chunk_bytes_(std::max<size_t>(options.chunk_bytes, 64)),
        // Two slots per parsing thread keep them busy while the reader fills and applies.
        slots_(options.parse_threads == 0 ? 2 : 2 * size_t{options.parse_threads} + 1),
        updater_(table_) {
    for (unsigned i = 0; i < options.parse_threads; ++i)
      threads_.emplace_back([this] { parse_loop(); });
  }

  ~Scan() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    threads_.clear();  // joins
  }

  Result<CreatureTable> run();

 private:
  struct Slot {
    std::vector<char> buffer;
    size_t filled = 0;       // bytes of `buffer` read
    std::string_view chunk;  // whole lines: the start of `buffer`, or a piece of the mapped dump
    ParsedChunk parsed;
    bool parsed_done = false;
  };

  void fill(Slot& slot, std::string_view carry);
  void cut(Slot& slot);
  void release(std::string_view chunk);
  Status apply_next();
  void parse_loop();

  ByteSource* const source_;
  const std::string_view mapped_;
  const bool is_mapped_;
  size_t mapped_pos_ = 0;
  ScanProgress& progress_;
  const RowPatterns& patterns_;
  const size_t chunk_bytes_;
  std::vector<Slot> slots_;
  CreatureTable table_;
  CreatureUpdater updater_;

  bool at_end_ = false;
  std::optional<Error> read_error_;

  // Shared with the parsing threads, under mutex_ (next_apply_ is the reading thread's alone).
  std::mutex mutex_;
  std::condition_variable queued_;  // a slot was filled, or the scan stops
  std::condition_variable parsed_;  // a slot was parsed
  uint64_t next_fill_ = 0;          // slots [next_apply_, next_fill_) are in flight
  uint64_t next_parse_ = 0;
  uint64_t next_apply_ = 0;
  bool stopping_ = false;

  std::vector<std::jthread> threads_;  // last: joined before the rest is destroyed
};

Result<CreatureTable> Scan::run() {
  std::string_view carry;
  while (!at_end_ && !read_error_) {
    if (next_fill_ - next_apply_ == slots_.size()) {
      if (Status s = apply_next(); !s) return std::move(s).error();
    }
    Slot& slot = slots_[next_fill_ % slots_.size()];
    if (is_mapped_) {
      cut(slot);
    } else {
      fill(slot, carry);
      const size_t used = slot.chunk.size();
      carry = std::string_view(slot.buffer.data() + used, slot.filled - used);
    }
    if (threads_.empty()) {
      parse_chunk(patterns_, slot.chunk, &slot.parsed);
      slot.parsed_done = true;
      ++next_fill_;
    } else {
      {
        std::lock_guard lock(mutex_);
        slot.parsed_done = false;
        ++next_fill_;
      }
      queued_.notify_one();
    }
  }
  // The lines before a read error are parsed first: an error among them comes earlier.
  while (next_apply_ != next_fill_) {
    if (Status s = apply_next(); !s) return std::move(s).error();
  }
  if (read_error_) return std::move(*read_error_);
  return std::move(table_);
}

// Fills `slot` with `carry` (the partial line that ended the previous slot) and what follows,
// up to the last line feed; at the end of the dump, up to the end. A line longer than the
// buffer grows it. After a read error the slot holds the whole lines read before it.
void Scan::fill(Slot& slot, std::string_view carry) {
  if (slot.buffer.size() < std::max(chunk_bytes_, 2 * carry.size())) {
    slot.buffer.resize(std::max(chunk_bytes_, 2 * carry.size()));
  }
  if (!carry.empty()) std::memcpy(slot.buffer.data(), carry.data(), carry.size());
  size_t filled = carry.size();
  size_t searched = filled;  // the carry holds no line feed
  for (;;) {
    while (filled < slot.buffer.size()) {
      auto n = source_->read(slot.buffer.data() + filled, slot.buffer.size() - filled);
      if (!n) {
        read_error_ = std::move(n).error();
        break;
      }
      if (*n == 0) {
        at_end_ = true;
        break;
      }
      filled += *n;
    }
    slot.filled = filled;
    if (at_end_) {
      slot.chunk = std::string_view(slot.buffer.data(), filled);
      return;
    }
    const void* nl = memrchr(slot.buffer.data() + searched, '\n', filled - searched);
    if (nl != nullptr || read_error_) {
      slot.chunk = std::string_view(
          slot.buffer.data(),
          nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - slot.buffer.data()) + 1
                        : 0);
      return;
    }
    searched = filled;
    slot.buffer.resize(slot.buffer.size() * 2);
  }
}

// Cuts the next chunk from the mapped dump: about chunk_bytes_ up to a line feed, or the one
// line that is longer, or the rest of the dump.
void Scan::cut(Slot& slot) {
  const size_t begin = mapped_pos_;
  const size_t rest = mapped_.size() - begin;
  size_t end = mapped_.size();
  if (rest > chunk_bytes_) {
    const char* base = mapped_.data();
    if (const void* nl = memrchr(base + begin, '\n', chunk_bytes_)) {
      end = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
    } else if (const void* next =
                   std::memchr(base + begin + chunk_bytes_, '\n', rest - chunk_bytes_)) {
      end = static_cast<size_t>(static_cast<const char*>(next) - base) + 1;
    }
  }
  slot.chunk = mapped_.substr(begin, end - begin);
  mapped_pos_ = end;
  at_end_ = end == mapped_.size();
}

// Gives the pages wholly inside an applied chunk of the mapped dump back to the system, so
// that the pages in memory are those of the chunks in flight, not all that was read. They
// stay in the page cache, and a page touched again is simply mapped again.
void Scan::release(std::string_view chunk) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<uintptr_t>(chunk.data()) + page - 1) / page * page;
  const auto last = (reinterpret_cast<uintptr_t>(chunk.data()) + chunk.size()) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

Status Scan::apply_next() {
  Slot& slot = slots_[next_apply_ % slots_.size()];
  if (!threads_.empty()) {
    std::unique_lock lock(mutex_);
    parsed_.wait(lock, [&] { return slot.parsed_done; });
  }
  if (slot.parsed.error) return std::move(*slot.parsed.error);
  progress_.advance(slot.parsed.progress);
  slot.parsed.changes.apply_to(updater_);
  if (is_mapped_) release(slot.chunk);
  ++next_apply_;
  return {};
}

void Scan::parse_loop() {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return stopping_ || next_parse_ != next_fill_; });
      if (stopping_) return;
      slot = &slots_[next_parse_++ % slots_.size()];
    }
    parse_chunk(patterns_, slot->chunk, &slot->parsed);
    {
      std::lock_guard lock(mutex_);
      slot->parsed_done = true;
    }
    parsed_.notify_one();
  }
}

}  // namespace

Result<CreatureTable> scan_sql(ByteSource& source, ScanProgress& progress,
                               const ScanOptions& options) {
  auto patterns = compile_row_patterns();
  if (!patterns) return std::move(patterns).error();
  Scan scan(&source, nullptr, progress, *patterns, options);
  auto table = scan.run();
  if (table) progress.finish();
  return table;
}

Result<CreatureTable> scan_sql(const MappedFile& dump, ScanProgress& progress,
                               const ScanOptions& options) {
  auto patterns = compile_row_patterns();
  if (!patterns) return std::move(patterns).error();
  const std::string_view bytes = dump.bytes();
  Scan scan(nullptr, &bytes, progress, *patterns, options);
  auto table = scan.run();
  if (table) progress.finish();
  return table;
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
  // A regular file is scanned where it lies in the page cache, mapped, instead of being copied
  // out by reads; anything else (a pipe, a device), or a file that does not map, is read.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (auto mapped = MappedFile::map(file->get(), static_cast<size_t>(st.st_size))) {
      return scan_sql(*mapped, progress, default_scan_options());
    }
  }
  FdByteSource source(file->get());
  return scan_sql(source, progress, default_scan_options());
}

}  // namespace korvane
