#include "creatures/scanner.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>

#include "creatures/chunk_pipeline.h"
#include "support/ascii.h"
#include "support/console.h"
#include "support/cpus.h"
#include "support/file.h"
#include "support/progress_bar.h"
#include "support/utf8.h"

namespace korvane {

namespace {

constexpr std::string_view kInsertInto = "insert into `";
// What follows a statement's table in its text.
constexpr std::string_view kAfterTable = "` ";

// The texts are compared ignoring the case of ASCII letters only. Lower-casing a line in
// full Unicode can only produce them from ASCII letters: the non-ASCII characters that
// lower-case to ASCII (U+212A to "k", U+0130 to "i" plus a combining dot) give a "k", which
// the texts lack, or an "i" that a combining mark follows. So a table's name may hold
// lower-case ASCII letters but "k", digits and underscores.
static_assert(std::none_of(std::begin(kStatements), std::end(kStatements),
                           [](const StatementFacts& s) {
                             return s.table.find_first_not_of(
                                        "abcdefghijlmnopqrstuvwxyz_0123456789") !=
                                    std::string_view::npos;
                           }),
              "a table's name may hold lower-case ASCII letters but \"k\", digits and \"_\"");

}  // namespace

Statement statement_at(std::string_view line, size_t tick) {
  const size_t head = kInsertInto.size() - 1;
  if (tick < head || !starts_with_ignoring_ascii_case(line.substr(tick - head), kInsertInto)) {
    return Statement::kNone;
  }
  const std::string_view after = line.substr(tick + 1);
  for (const StatementFacts& facts : kStatements) {
    if (starts_with_ignoring_ascii_case(after, facts.table) &&
        after.substr(facts.table.size(), kAfterTable.size()) == kAfterTable) {
      return facts.statement;
    }
  }
  return Statement::kNone;
}

Statement find_statement(std::string_view line) {
  Statement found = Statement::kNone;
  size_t from = 0;
  // Every text has a back-quote right after "insert into ": look only around those.
  while (found != kStrongestStatement) {
    const void* hit = std::memchr(line.data() + from, '`', line.size() - from);
    if (hit == nullptr) break;
    const size_t tick = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
    from = tick + 1;
    found = stronger_statement(found, statement_at(line, tick));
  }
  return found;
}

Status apply_statement_rows(const RowPatterns& patterns, Statement statement, std::string_view line,
                            RowSink& sink) {
  switch (statement) {
    case Statement::kWeenie:
      return apply_weenie_rows(patterns, line, sink);
    case Statement::kWeeniePropertiesFloat:
      return apply_float_rows(patterns, line, sink);
    case Statement::kWeeniePropertiesInt:
      return apply_int_rows(patterns, line, sink);
    case Statement::kNone:
      break;
  }
  return {};
}

namespace {

// The chunk buffers take at most this much memory, whatever the number of threads: with more
// threads than the ring can keep busy, the others wait for a chunk.
constexpr size_t kRingBytes = size_t{18} << 20;
// A dump's statements run to about a megabyte: a chunk this long holds any of them whole, and
// half as much again holds it with the lines around it.
constexpr size_t kShortestChunk = size_t{1} << 20;
constexpr size_t kLongestChunk = size_t{3} << 19;

}  // namespace

ScanOptions default_scan_options() {
  ScanOptions options;
  const unsigned cpus = usable_cpus();
  options.parse_threads = cpus > 1 ? cpus : 0;
  // The ring and the head room before it share kRingBytes.
  const size_t buffers = scan_ring_slots(options) + 1;
  options.chunk_bytes =
      std::clamp(kRingBytes / buffers / 4096 * 4096, kShortestChunk, kLongestChunk);
  return options;
}

size_t scan_ring_slots(const ScanOptions& options) {
  if (options.ring_slots != 0) return std::max(options.ring_slots, 2u);
  // Two slots per parsing thread keep them busy while chunks wait to be applied in order; one
  // more holds the start of the line that the oldest chunk in flight begins with. No more
  // than the ring's memory holds at the shortest chunk.
  if (options.parse_threads == 0) return 3;
  return std::min(2 * size_t{options.parse_threads} + 2, kRingBytes / kShortestChunk - 1);
}

Result<CreatureTable> scan_dump_stream(ByteSource& source, ScanProgress& progress,
                                       const ScanOptions& options) {
  StreamChunks reader(source);
  return scan_dump_chunks(reader, progress, options);
}

Result<CreatureTable> scan_dump_channel(ByteChannel& channel, ScanProgress& progress,
                                        const ScanOptions& options) {
  ChannelChunks reader(channel);
  return scan_dump_chunks(reader, progress, options);
}

Result<CreatureTable> scan_dump_fd(int fd, ScanProgress& progress, const ScanOptions& options) {
  FileChunks reader(fd);
  return scan_dump_chunks(reader, progress, options);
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
  if (S_ISREG(st.st_mode)) return scan_dump_fd(file->get(), progress, default_scan_options());
  FdByteSource source(file->get());
  return scan_dump_stream(source, progress, default_scan_options());
}

}  // namespace korvane
