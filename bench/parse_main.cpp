// The row readers alone, in memory, on one core: takes the statement lines of the three tables
// out of each DUMP, then times the row handlers on them line after line (apply_statement_rows
// into a list of changes, cleared after each line as a chunk's list is), and the scan's floor
// sweep on the same bytes. Prints, per statement and in all, the bytes of its lines, GB/s of
// the readers and of the floor (the best of the runs), how many times the floor is faster,
// and how many changes the lines gave (so that nothing can be left out, and as a check that
// two builds read the same).
//
// Usage: korvane_parse_bench [--runs N] [--only weenie|float|int] DUMP...   (default: 7 runs)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "creatures/chunk_parser.h"
#include "creatures/row_patterns.h"
#include "creatures/scanner.h"
#include "creatures/statement.h"
#include "floor_sweep.h"

namespace {

using korvane::Statement;

constexpr std::string_view kStatementNames[] = {"weenie", "float", "int"};
static_assert(std::size(kStatementNames) == static_cast<size_t>(Statement::kNone));

// The lines of one statement, one after another, each ending in "\n", and where each lies.
struct StatementLines {
  std::string text;
  std::vector<std::string_view> lines;
};

bool read_file(const char* path, std::string* out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

void split_statements(std::string_view dump, StatementLines (&out)[3]) {
  for (StatementLines& s : out) {
    s.text.clear();
    s.lines.clear();
  }
  std::vector<std::pair<size_t, size_t>> places[3];
  while (!dump.empty()) {
    const size_t lf = dump.find('\n');
    std::string_view line = dump.substr(0, lf);
    dump.remove_prefix(lf == std::string_view::npos ? dump.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const Statement statement = korvane::find_statement(line);
    if (statement == Statement::kNone) continue;
    StatementLines& s = out[static_cast<size_t>(statement)];
    places[static_cast<size_t>(statement)].emplace_back(s.text.size(), line.size());
    s.text.append(line);
    s.text.push_back('\n');
  }
  for (size_t i = 0; i < 3; ++i) {
    for (const auto& [at, size] : places[i])
      out[i].lines.emplace_back(out[i].text.data() + at, size);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
  uint64_t bytes = 0;
  double rows_s = 0;
  double floor_s = 0;
  uint64_t changes = 0;
};

void print_row(const char* dump, std::string_view what, const Figures& f) {
  std::printf("%-28s %-7.*s %9.1f %9.2f %9.2f %8.2f %10llu\n", dump, static_cast<int>(what.size()),
              what.data(), f.bytes / 1e6, f.bytes / 1e9 / f.rows_s, f.bytes / 1e9 / f.floor_s,
              f.rows_s / f.floor_s, static_cast<unsigned long long>(f.changes));
}

}  // namespace

int main(int argc, char** argv) {
  const auto usage = [] {
    std::fprintf(stderr,
                 "usage: korvane_parse_bench [--runs N] [--only weenie|float|int] DUMP...\n");
    return 2;
  };
  int runs = 7;
  int only = -1;
  std::vector<const char*> dumps;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      const std::string_view name = argv[++i];
      const auto* hit = std::find(std::begin(kStatementNames), std::end(kStatementNames), name);
      if (hit == std::end(kStatementNames)) return usage();
      only = static_cast<int>(hit - std::begin(kStatementNames));
    } else {
      dumps.push_back(argv[i]);
    }
  }
  if (dumps.empty()) return usage();
  auto patterns = korvane::compile_row_patterns();
  if (!patterns) {
    std::fprintf(stderr, "%s\n", patterns.error().message().c_str());
    return 1;
  }
  std::printf("%-28s %-7s %9s %9s %9s %8s %10s\n", "dump", "rows", "MB", "rows_GBps", "floor_GBps",
              "vs_floor", "changes");
  std::string dump;
  StatementLines statements[3];
  korvane::RowChanges changes;
  for (const char* path : dumps) {
    if (!read_file(path, &dump)) {
      std::perror(path);
      return 1;
    }
    split_statements(dump, statements);
    const char* name = std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path;
    Figures all;
    for (size_t s = 0; s < 3; ++s) {
      if (only >= 0 && static_cast<size_t>(only) != s) continue;
      const StatementLines& lines = statements[s];
      if (lines.lines.empty()) continue;
      Figures f;
      f.bytes = lines.text.size();
      f.rows_s = f.floor_s = 1e30;
      for (int run = 0; run < runs; ++run) {
        uint64_t count = 0;
        auto start = std::chrono::steady_clock::now();
        for (const std::string_view line : lines.lines) {
          changes.clear();
          const korvane::Status status =
              korvane::apply_statement_rows(*patterns, static_cast<Statement>(s), line, changes);
          if (!status) {
            std::fprintf(stderr, "%s: %s\n", path, status.error().message().c_str());
            return 1;
          }
          count += changes.size();
        }
        f.rows_s = std::min(f.rows_s, seconds_since(start));
        f.changes = count;
        korvane::bench::SweepCounts counts;
        start = std::chrono::steady_clock::now();
        korvane::bench::floor_sweep(lines.text.data(), lines.text.size(), counts);
        f.floor_s = std::min(f.floor_s, seconds_since(start));
        // The counts are part of the output so that the sweep cannot be left out.
        if (counts.line_feeds != lines.lines.size()) {
          std::fprintf(stderr, "%s: the sweep lost a line\n", path);
          return 1;
        }
      }
      print_row(name, kStatementNames[s], f);
      all.bytes += f.bytes;
      all.rows_s += f.rows_s;
      all.floor_s += f.floor_s;
      all.changes += f.changes;
    }
    if (all.bytes > 0) print_row(name, "all", all);
  }
  return 0;
}
