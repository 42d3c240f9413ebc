#include "creatures/scanner.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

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

// The line-reading half of the scan: lines without their "\n" (and a "\r" before it) out of
// a buffer that is refilled by large reads and grows only to fit the longest line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(kInitialBuffer) {}

  // Sets `line` to the next line and returns true, or returns false at the end of the file.
  Result<bool> next(std::string_view* line) {
    for (;;) {
      const char* base = buffer_.data();
      if (const void* nl = std::memchr(base + scanned_, '\n', end_ - scanned_)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        size_t len = at - begin_;
        if (len > 0 && base[at - 1] == '\r') --len;
        *line = std::string_view(base + begin_, len);
        begin_ = scanned_ = at + 1;
        return true;
      }
      scanned_ = end_;
      if (eof_) {
        if (begin_ == end_) return false;
        *line = std::string_view(base + begin_, end_ - begin_);
        begin_ = scanned_ = end_;
        return true;
      }
      if (Status s = refill(); !s) return std::move(s).error();
    }
  }

 private:
  static constexpr size_t kInitialBuffer = size_t{1} << 18;

  Status refill() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::from_errno(errno);
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return {};
    }
  }

  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;    // start of the next line
  size_t scanned_ = 0;  // no "\n" between begin_ and here
  size_t end_ = 0;      // end of the data read
  bool eof_ = false;
};

}  // namespace

Statement find_statement(std::string_view line) {
  Statement found = Statement::kNone;
  size_t from = 0;
  for (;;) {
    // Every text has a back-quote right after "insert into ": look only around those.
    const void* hit = std::memchr(line.data() + from, '`', line.size() - from);
    if (hit == nullptr) return found;
    const size_t tick = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
    from = tick + 1;
    const size_t head = kInsertInto.size() - 1;
    if (tick < head || !starts_with_ignoring_ascii_case(line.substr(tick - head), kInsertInto)) {
      continue;
    }
    const std::string_view after = line.substr(tick + 1);
    if (starts_with_ignoring_ascii_case(after, kWeenie)) {
      return Statement::kWeenie;
    }
    if (found != Statement::kFloat && starts_with_ignoring_ascii_case(after, kFloat)) {
      found = Statement::kFloat;
    } else if (found == Statement::kNone && starts_with_ignoring_ascii_case(after, kInt)) {
      found = Statement::kInt;
    }
  }
}

Status apply_sql_line(const RowPatterns& patterns, std::string_view line, CreatureTable& table) {
  switch (find_statement(line)) {
    case Statement::kWeenie:
      return apply_weenie_rows(patterns, line, table);
    case Statement::kFloat:
      return apply_float_rows(patterns, line, table);
    case Statement::kInt:
      return apply_int_rows(patterns, line, table);
    case Statement::kNone:
      break;
  }
  return {};
}

Result<CreatureTable> parse_sql_file(const std::string& path) {
  eprint("Parsing SQL file: " + display_form(path) + "\n");
  auto file = open_for_reading(path);
  if (!file) return std::move(file).error();
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return Error::from_errno(errno);

  ProgressBar bar(static_cast<uint64_t>(st.st_size),
                  "{spinner:.green} [{elapsed_precise}] [{wide_bar:.magenta/blue}] {percent}% "
                  "Parsing SQL...",
                  "#>-");
  LineReader reader(file->get());
  auto patterns = compile_row_patterns();
  if (!patterns) return std::move(patterns).error();

  CreatureTable table;
  std::string_view line;
  for (;;) {
    auto more = reader.next(&line);
    if (!more) return std::move(more).error();
    if (!*more) break;
    bar.inc(line.size() + 1);
    if (!is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
    if (Status s = apply_sql_line(*patterns, line, table); !s) return std::move(s).error();
  }
  file->reset();
  bar.finish_with_message("Parsing complete");
  return table;
}

}  // namespace korvane
