#include "creatures/scanner.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "reference_scan.h"
#include "support/file.h"
#include "support/utf8.h"
#include "test_support.h"

namespace korvane {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

TEST(FindStatement, FirstTextInOrderWins) {
  struct Case {
    std::string line;
    Statement statement;
  };
  const Case cases[] = {
      {"INSERT INTO `weenie` VALUES (1,'a',10,'b');", Statement::kWeenie},
      {"insert into `WEENIE` values", Statement::kWeenie},
      {"InSeRt InTo `Weenie_Properties_Float` VALUES", Statement::kWeeniePropertiesFloat},
      {"INSERT INTO `weenie_properties_int` VALUES", Statement::kWeeniePropertiesInt},
      {"INSERT INTO `weenie`VALUES (1,'a',10,'b');", Statement::kNone},
      {"INSERT INTO `weenie_properties_int64` VALUES", Statement::kNone},
      {"INSERT INTO  `weenie` VALUES", Statement::kNone},
      {"INSERT INTO `landblock_instance` VALUES (1,'`weenie` ')", Statement::kNone},
      {"/* insert into `weenie` */", Statement::kWeenie},
      {"INSERT INTO `weenie_properties_int` (1,1,2,3) insert into `weenie` ", Statement::kWeenie},
      {"INSERT INTO `weenie_properties_int` x INSERT INTO `weenie_properties_float` y",
       Statement::kWeeniePropertiesFloat},
      {"INSERT INTO `weenie_properties_float` x INSERT INTO `weenie_properties_int` y",
       Statement::kWeeniePropertiesFloat},
      {"INSERT \xE2\x84\xAA INTO `weenie` ", Statement::kNone},  // KELVIN SIGN
      {"\xC4\xB0NSERT INTO `weenie` ", Statement::kNone},        // dotted capital I
      {"`", Statement::kNone},
      {"", Statement::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(find_statement(c.line), c.statement);
  }
}

TEST(ParseSqlFile, ReadsLinesInEveryLayout) {
  TempDir dir;
  const std::string path = dir.file("dump.sql");
  write_file(
      path,
      "-- header\r\n"
      "INSERT INTO `weenie_properties_float` VALUES (1,5,64,0.25);\r\n"  // before its creature
      "insert into `Weenie` VALUES (5,'Alpha',10,'x'),(6,'Beta',10,'x');\r\n"
      "INSERT INTO `weenie_properties_float` VALUES\r\n"
      "(2,6,64,0.5);\r\n"  // continuation line
      "INSERT INTO `weenie_properties_float` VALUES (3,5,67,0.75);\r\n"
      "INSERT INTO `weenie_properties_int` VALUES (1,5,2,31)");  // no final newline
  auto table = parse_sql_file(path);
  ASSERT_TRUE(table.ok()) << table.error().message();
  ASSERT_EQ(table->size(), 2u);
  auto& alpha = (*table)[5];
  EXPECT_EQ(alpha.resists.find(DamageType::kSlash), std::nullopt);
  EXPECT_EQ(alpha.resists.find(DamageType::kFire), 0.75);
  EXPECT_EQ(alpha.creature_type, 31u);
  EXPECT_TRUE((*table)[6].resists.empty());

  write_file(path, "");
  auto empty = parse_sql_file(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ParseSqlFile, LongLinesAcrossBufferRefills) {
  TempDir dir;
  const std::string path = dir.file("dump.sql");
  std::string weenies = "INSERT INTO `weenie` VALUES ";
  std::string floats = "INSERT INTO `weenie_properties_float` VALUES ";
  for (uint32_t id = 1; id <= 40000; ++id) {
    weenies += "(" + std::to_string(id) + ",'creature_" + std::to_string(id) + "',10,'x'),";
    floats += "(" + std::to_string(id) + "," + std::to_string(id) + ",64,0.5),";
  }
  write_file(path, std::string(300000, 'z') + "\n" + weenies + ";\n" + floats + ";\n");
  auto table = parse_sql_file(path);
  ASSERT_TRUE(table.ok()) << table.error().message();
  ASSERT_EQ(table->size(), 40000u);
  EXPECT_EQ((*table)[40000].name, "creature_40000");
  EXPECT_EQ((*table)[1].resists.find(DamageType::kSlash), 0.5);
  EXPECT_EQ((*table)[40000].resists.find(DamageType::kSlash), 0.5);
}

TEST(ParseSqlFile, Errors) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"INSERT INTO `weenie` VALUES (5,'A',10,'x');\nbad \xFF byte\n",
       "stream did not contain valid UTF-8"},
      {"INSERT INTO `weenie_properties_int` VALUES (1,2,3,4294967296);\n",
       "number too large to fit in target type"},
      {"INSERT INTO `weenie` VALUES (\xDB\xB5,'A',10,'x');\n", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(dir.file("dump.sql"), c.content);
    auto table = parse_sql_file(dir.file("dump.sql"));
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().message(), c.error);
  }
  auto missing = parse_sql_file(dir.file("missing.sql"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// Hands out a string in pieces of random size, and can fail once a given offset is reached.
class PieceSource final : public ByteSource {
 public:
  PieceSource(std::string data, uint32_t seed, size_t fail_at = std::string::npos)
      : data_(std::move(data)), rng_(seed), fail_at_(fail_at) {}
  Result<size_t> read(char* out, size_t size) override {
    if (pos_ >= fail_at_) return Error("Input/output error (os error 5)");
    size = std::min({size, data_.size() - pos_, fail_at_ - pos_,
                     std::uniform_int_distribution<size_t>(1, 5000)(rng_)});
    data_.copy(out, size, pos_);
    pos_ += size;
    return size;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::mt19937 rng_;
  size_t fail_at_;
};

ScanOptions options(unsigned threads, size_t chunk_bytes) {
  ScanOptions o;
  o.parse_threads = threads;
  o.chunk_bytes = chunk_bytes;
  return o;
}

struct CountingProgress final : ScanProgress {
  void advance(uint64_t bytes) override { position += bytes; }
  void finish() override { finished = true; }
  uint64_t position = 0;
  bool finished = false;
};

uint64_t expected_progress(std::string_view dump) {
  uint64_t total = 0;
  while (!dump.empty()) {
    const size_t nl = dump.find('\n');
    const bool crlf = nl != std::string_view::npos && nl > 0 && dump[nl - 1] == '\r';
    total += (nl == std::string_view::npos ? dump.size() : nl - crlf) + 1;
    dump.remove_prefix(nl == std::string_view::npos ? dump.size() : nl + 1);
  }
  return total;
}

// A table, or the error that ended the scan, as text that compares whole.
std::string outcome(const Result<CreatureTable>& result) {
  if (!result) return "error: " + result.error().message();
  const std::map<uint32_t, CreatureResists> sorted(result.value().begin(), result.value().end());
  std::ostringstream out;
  for (const auto& [id, c] : sorted) {
    out << id << " " << c.name << " " << c.creature_type;
    for (size_t t = 0; t < kDamageTypeCount; ++t) {
      if (const auto v = c.resists.find(static_cast<DamageType>(t))) out << " " << t << "=" << *v;
    }
    out << "\n";
  }
  return out.str();
}

// The scan done the plain way, line by line on one thread with the regular-expression engine
// alone, for comparison.
Result<CreatureTable> scan_line_by_line(std::string_view dump) {
  auto patterns = compile_row_patterns(Matcher::kRegexOnly);
  if (!patterns) return std::move(patterns).error();
  CreatureTable table;
  while (!dump.empty()) {
    const size_t nl = dump.find('\n');
    std::string_view line = dump.substr(0, nl);
    dump.remove_prefix(nl == std::string_view::npos ? dump.size() : nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
    if (Status s = testing::apply_sql_line(*patterns, line, table); !s) return std::move(s).error();
  }
  return table;
}

// Text that the sweep over a line has to look at closely: characters of every length, the
// statement texts anywhere, and now and then a sequence that is not UTF-8.
std::string noisy_text(const std::function<uint32_t(uint32_t)>& below, int pieces) {
  static const char* const kValid[] = {"caf\xC3\xA9",
                                       "\xC2\xA0",
                                       "\xDF\xBF",
                                       "\xE2\x82\xAC",
                                       "\xEF\xBF\xBF",
                                       "\xF0\x9F\x92\x85",
                                       "\xF4\x8F\xBF\xBF",
                                       "`",
                                       "``",
                                       "\r",
                                       " insert into `weenie` (7,'q',10,'z') ",
                                       "INSERT INTO `WEENIE_PROPERTIES_INT` (1,7,2,5)",
                                       "insert into `weenie`",
                                       "weenie_properties_float` ",
                                       "(3,7,64,0.5)",
                                       "abcdefghijklmnopqrstuvwxyz"};
  static const char* const kInvalid[] = {
      "\xC3",         "\x80",     "\xE2\x82",         "\xC0\xAF",
      "\xED\xA0\x80", "\xF5\x80", "\xF4\x90\x80\x80", "\xC3\xC3\xA9"};
  std::string text;
  for (int i = 0; i < pieces; ++i) {
    text +=
        below(400) == 0 ? kInvalid[below(std::size(kInvalid))] : kValid[below(std::size(kValid))];
    text += std::string(below(3) == 0 ? below(90) : 0, 'y');
  }
  return text;
}

// Dumps made of the three tables' lines and others, with CRLF and LF ends, statements that
// re-add creatures, lines of every length (some longer than a chunk), characters of every
// length and the statement texts where the sweep meets them, and now and then a field that
// overflows or a byte that is not UTF-8.
std::string random_dump(std::mt19937& rng) {
  const std::function<uint32_t(uint32_t)> below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  };
  std::string dump;
  for (int n = static_cast<int>(below(60)); n > 0; --n) {
    std::string line;
    switch (below(7)) {
      case 0:
        line = "INSERT INTO `weenie` VALUES ";
        for (int t = static_cast<int>(below(8)); t >= 0; --t) {
          line += "(" + std::to_string(below(40)) + ",'name" + std::to_string(below(1000)) + "'," +
                  (below(3) == 0 ? "6" : "10") + ",'x'),";
        }
        break;
      case 1:
        line = "INSERT INTO `weenie_properties_float` VALUES ";
        for (int t = static_cast<int>(below(40)); t >= 0; --t) {
          line += "(" + std::to_string(below(100000)) + "," + std::to_string(below(40)) + "," +
                  std::to_string(64 + below(8)) + "," + std::to_string(below(300)) + "." +
                  std::to_string(below(100)) + "),";
        }
        break;
      case 2:
        line = "insert into `weenie_properties_int` values ";
        for (int t = static_cast<int>(below(40)); t >= 0; --t) {
          line += "(" + std::to_string(below(1000)) + "," + std::to_string(below(40)) + "," +
                  std::to_string(below(3)) + "," + std::to_string(below(50)) + "),";
        }
        break;
      case 3:
        line = "INSERT INTO `recipe` VALUES (1,'caf\xC3\xA9',2)," + std::string(below(3000), 'z');
        break;
      case 4:
        line = noisy_text(below, static_cast<int>(below(40)));
        break;
      case 5:
        // A statement whose text stands late in the line, after its tuples.
        line = "(5,'late',10,'x'),(6,7,2,8)," + noisy_text(below, static_cast<int>(below(6))) +
               (below(2) == 0 ? "insert into `weenie` " : "insert into `weenie_properties_int` ");
        break;
      default:
        line = "-- comment";
    }
    if (below(150) == 0) line.insert(below(static_cast<uint32_t>(line.size())), "\xFF");
    if (below(150) == 0) line += "(1,2,2,4294967296)";
    dump += line + (below(2) == 0 ? "\r\n" : "\n");
  }
  if (below(2) == 0 && !dump.empty()) dump.pop_back();  // a last line without its line feed
  return dump;
}

// The dump of `data` written into a channel by another thread, in pieces of random size.
Result<CreatureTable> scan_through_channel(const std::string& data, uint32_t seed,
                                           CountingProgress& progress, const ScanOptions& options) {
  ByteChannel channel;
  std::jthread producer([&] {
    std::mt19937 rng(seed);
    for (size_t at = 0; at < data.size();) {
      const size_t n =
          std::min(data.size() - at, std::uniform_int_distribution<size_t>(1, 5000)(rng));
      channel.write(std::string_view(data).substr(at, n));
      at += n;
    }
    channel.close();
  });
  auto result = scan_dump_channel(channel, progress, options);
  channel.stop_reading();
  return result;
}

enum class Road { kStream, kFile, kChannel };

const char* road_name(Road road) {
  return road == Road::kStream ? "stream" : road == Road::kFile ? "file" : "channel";
}

TEST(ScanDump, ChunksAndThreadsGiveTheLineByLineOutcome) {
  const ScanOptions variants[] = {options(0, 64), options(2, 64), options(1, 300), options(3, 4096),
                                  default_scan_options()};
  std::mt19937 rng(8);
  TempDir dir;
  size_t errors = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string dump = i == 0 ? std::string() : random_dump(rng);
    const std::string expected = outcome(scan_line_by_line(dump));
    if (expected.rfind("error: ", 0) == 0) ++errors;
    write_file(dir.file("dump.sql"), dump);
    auto file = open_for_reading(dir.file("dump.sql"));
    ASSERT_TRUE(file.ok());
    for (const Road road : {Road::kStream, Road::kFile, Road::kChannel}) {
      for (const ScanOptions& options : variants) {
        SCOPED_TRACE("dump " + std::to_string(i) + ", road " +
                     std::to_string(static_cast<int>(road)) + ", threads " +
                     std::to_string(options.parse_threads) + ", chunk " +
                     std::to_string(options.chunk_bytes));
        CountingProgress progress;
        Result<CreatureTable> result = Error("not scanned");
        if (road == Road::kStream) {
          PieceSource source(dump, static_cast<uint32_t>(i));
          result = scan_dump_stream(source, progress, options);
        } else if (road == Road::kFile) {
          result = scan_dump_fd(file->get(), progress, options);
        } else {
          result = scan_through_channel(dump, static_cast<uint32_t>(i), progress, options);
        }
        ASSERT_EQ(outcome(result), expected);
        // Every line moves the bar by its length without its end, plus one; an error leaves
        // it unfinished.
        EXPECT_EQ(progress.finished, result.ok());
        if (result.ok()) {
          EXPECT_EQ(progress.position, expected_progress(dump));
        }
      }
    }
  }
  EXPECT_GT(errors, 20u);
  EXPECT_LT(errors, 200u);
}

// A dump of exactly `size` bytes: a creature, comment lines that fill it up, and `last` as
// its last line, without a line feed.
std::string dump_of_size(size_t size, const std::string& last) {
  std::string dump = "INSERT INTO `weenie` VALUES (7,'Rat',10,'x');\n";
  while (dump.size() + last.size() < size) {
    const size_t room = size - dump.size() - last.size();
    // A comment line of 2 to 41 bytes; the last one takes what is left (at least 2).
    const size_t line = room <= 41 ? room : std::min<size_t>(41, room - 2);
    dump += "-" + std::string(line - 2, 'x') + "\n";
  }
  return dump + last;
}

// The dump read from a pipe, which another thread fills and closes: the writer waits for the
// scan whenever the pipe's buffer is full.
Result<CreatureTable> scan_through_pipe(const std::string& data, CountingProgress& progress,
                                        const ScanOptions& options) {
  int fds[2];
  if (::pipe(fds) != 0) return Error::from_errno(errno);
  std::jthread writer([&] {
    // A scan that fails stops reading: the write then fails with EPIPE, and the signal that
    // comes with it stays blocked on this thread.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    (void)write_all(fds[1], data);
    ::close(fds[1]);
  });
  FdByteSource source(fds[0]);
  auto result = scan_dump_stream(source, progress, options);
  ::close(fds[0]);
  writer.join();
  return result;
}

// The last line, without its line feed, where the dump ends one byte before the end of a
// chunk, at its end or one byte after it: in each case the line is parsed. A chunk ending
// right at the end of the dump is followed by an empty read, which is no read error.
TEST(ScanDump, LastLineWithoutLineFeedAtTheEndOfAChunk) {
  struct Case {
    std::string last;
    std::string outcome;
  };
  const Case cases[] = {
      {"INSERT INTO `weenie_properties_float` VALUES (1,7,64,0.5)", "7 Rat 0 0=0.5\n"},
      {"INSERT INTO `weenie_properties_float` VALUES (1,7,64,0.5) -- \xFF",
       "error: stream did not contain valid UTF-8"},
      {"-- \xFF", "error: stream did not contain valid UTF-8"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Chunks shorter than the last line, longer than it, and as long as the whole dump.
    for (const size_t chunk : {16u, 64u, 256u}) {
      for (const int offset : {-1, 0, 1}) {
        const std::string dump = dump_of_size(256 + offset, c.last);
        ASSERT_EQ(dump.size(), 256 + offset);
        write_file(dir.file("dump.sql"), dump);
        auto file = open_for_reading(dir.file("dump.sql"));
        ASSERT_TRUE(file.ok());
        for (const Road road : {Road::kFile, Road::kStream, Road::kChannel}) {
          for (const unsigned threads : {0u, 2u}) {
            SCOPED_TRACE(c.last + ", chunk " + std::to_string(chunk) + ", size " +
                         std::to_string(dump.size()) + ", road " +
                         std::to_string(static_cast<int>(road)) + ", threads " +
                         std::to_string(threads));
            CountingProgress progress;
            Result<CreatureTable> result = Error("not scanned");
            if (road == Road::kFile) {
              result = scan_dump_fd(file->get(), progress, options(threads, chunk));
            } else if (road == Road::kStream) {
              result = scan_through_pipe(dump, progress, options(threads, chunk));
            } else {
              result = scan_through_channel(dump, 2, progress, options(threads, chunk));
            }
            EXPECT_EQ(outcome(result), c.outcome);
            if (result.ok()) {
              EXPECT_EQ(progress.position, dump.size() + 1);
            }
          }
        }
      }
    }
  }
}

TEST(ScanDump, ReadErrorComesAfterTheErrorsOfEarlierLines) {
  const std::string good = "INSERT INTO `weenie` VALUES (5,'A',10,'x');\n";
  const std::string bad = "INSERT INTO `weenie_properties_int` VALUES (1,5,2,4294967296);\n";
  struct Case {
    std::string dump;
    size_t fail_at;
    std::string error;
  };
  const Case cases[] = {
      {good + good + good, good.size() + 3, "Input/output error (os error 5)"},
      {good + bad + good, good.size() + bad.size() + 3, "number too large to fit in target type"},
      // The line that the error cuts short is not read whole, so it is never parsed.
      {good + bad + good, good.size() + 3, "Input/output error (os error 5)"},
      {good + bad + good, good.size() + bad.size() - 2, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    for (const unsigned threads : {0u, 2u}) {
      // Chunks shorter than a line, and one chunk for the whole dump.
      for (const size_t chunk : {16u, 4096u}) {
        SCOPED_TRACE(c.error + ", threads " + std::to_string(threads) + ", chunk " +
                     std::to_string(chunk));
        PieceSource source(c.dump, 1, c.fail_at);
        CountingProgress progress;
        const auto result = scan_dump_stream(source, progress, options(threads, chunk));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.error);
      }
    }
  }
}

// Dumps whose one line is many chunks long, as a statement with all its tuples on one line
// makes it: a statement the scan reads, and one it skips.
std::string one_line_dump(bool statement, size_t bytes) {
  std::string line = statement ? "INSERT INTO `weenie` VALUES " : "INSERT INTO `recipe` VALUES ";
  for (uint32_t id = 1; line.size() < bytes; ++id) {
    line += "(" + std::to_string(id) + ",'c" + std::to_string(id) + "'," +
            (id % 3 == 0 ? "10" : "6") + ",'2021-11-01 00:00:00'),";
  }
  return "-- one line\n" + line + ";\r\n";
}

TEST(ScanDump, LongLinesCostTheirSizeOnce) {
  TempDir dir;
  constexpr size_t kChunk = 4096;
  for (const bool statement : {true, false}) {
    const std::string dump = one_line_dump(statement, size_t{3} << 20);
    const std::string expected = outcome(scan_line_by_line(dump));
    ASSERT_EQ(expected.empty(), !statement);
    write_file(dir.file("dump.sql"), dump);
    auto file = open_for_reading(dir.file("dump.sql"));
    ASSERT_TRUE(file.ok());
    for (const Road road : {Road::kStream, Road::kFile, Road::kChannel}) {
      for (const unsigned threads : {0u, 2u}) {
        SCOPED_TRACE(std::string(statement ? "statement" : "skipped") + ", road " +
                     std::to_string(static_cast<int>(road)) + ", threads " +
                     std::to_string(threads));
        ScanStats stats;
        ScanOptions o = options(threads, kChunk);
        o.stats = &stats;
        CountingProgress progress;
        Result<CreatureTable> result = Error("not scanned");
        if (road == Road::kStream) {
          PieceSource source(dump, 3);
          result = scan_dump_stream(source, progress, o);
        } else if (road == Road::kFile) {
          result = scan_dump_fd(file->get(), progress, o);
        } else {
          result = scan_through_channel(dump, 3, progress, o);
        }
        ASSERT_EQ(outcome(result), expected);
        EXPECT_EQ(progress.position, expected_progress(dump));
        // The line is held once, with room for an eighth more and a few chunks, beside the
        // fixed chunk buffers; each of its bytes is copied once.
        const size_t chunk_buffers = (scan_ring_slots(o) + 1) * kChunk;
        EXPECT_LE(stats.peak_buffer_bytes, chunk_buffers + dump.size() * 5 / 4);
        EXPECT_LE(stats.bytes_copied, dump.size() + 2 * kChunk);
      }
    }
  }
}

// Starts threads that count how many started and how many ended, and fails to start the
// `fail_at`th one (from 1) with `failure`.
struct CountingStarter {
  template <typename Failure>
  std::function<std::jthread(std::function<void()>)> make(unsigned fail_at, Failure failure) {
    return [this, fail_at, failure](std::function<void()> body) {
      if (++attempts == fail_at) throw failure;
      return std::jthread([this, body = std::move(body)] {
        ++started;
        body();
        ++ended;
      });
    };
  }
  unsigned attempts = 0;
  std::atomic<unsigned> started{0};
  std::atomic<unsigned> ended{0};
};

TEST(ScanDump, ThreadsThatFailToStartLeaveNoThreadBehind) {
  std::mt19937 rng(4);
  std::string dump;
  while (dump.size() < 20000) dump += random_dump(rng);
  const std::string expected = outcome(scan_line_by_line(dump));
  for (const unsigned fail_at : {1u, 2u, 3u}) {
    SCOPED_TRACE(fail_at);
    // A thread that cannot start (the system is out of threads): the scan goes on with the
    // ones that did, or with none.
    {
      CountingStarter starter;
      ScanOptions o = options(3, 64);
      o.start_thread = starter.make(fail_at, std::system_error(EAGAIN, std::generic_category()));
      PieceSource source(dump, 1);
      CountingProgress progress;
      EXPECT_EQ(outcome(scan_dump_stream(source, progress, o)), expected);
      EXPECT_EQ(starter.started, fail_at - 1);
      EXPECT_EQ(starter.ended, starter.started.load());
    }
    // Any other failure ends the scan with it, once every thread that started has stopped.
    {
      CountingStarter starter;
      ScanOptions o = options(3, 64);
      o.start_thread = starter.make(fail_at, std::runtime_error("no thread"));
      PieceSource source(dump, 1);
      CountingProgress progress;
      EXPECT_THROW((void)scan_dump_stream(source, progress, o), std::runtime_error);
      EXPECT_EQ(starter.ended, starter.started.load());
    }
  }
}

// Memory that runs out on a thread of the scan ends it with the system's error, as a failed
// read does.
TEST(ScanDump, MemoryThatRunsOutIsTheSystemsError) {
  struct StarvedSource final : ByteSource {
    Result<size_t> read(char*, size_t) override { throw std::bad_alloc(); }
  };
  for (const unsigned threads : {0u, 2u}) {
    SCOPED_TRACE(threads);
    StarvedSource source;
    CountingProgress progress;
    EXPECT_EQ(outcome(scan_dump_stream(source, progress, options(threads, 64))),
              "error: Cannot allocate memory (os error 12)");
    EXPECT_FALSE(progress.finished);
  }
}

TEST(ScanDump, ExceptionWhileApplyingStopsEveryThread) {
  struct ThrowingProgress final : ScanProgress {
    void advance(uint64_t) override { throw std::runtime_error("no progress"); }
    void finish() override {}
  };
  std::mt19937 rng(5);
  std::string dump;
  while (dump.size() < 20000) dump += random_dump(rng);
  for (const Road road : {Road::kStream, Road::kChannel}) {
    SCOPED_TRACE(static_cast<int>(road));
    CountingStarter starter;
    ScanOptions o = options(2, 64);
    o.start_thread = starter.make(0, std::runtime_error("unused"));
    ThrowingProgress progress;
    if (road == Road::kStream) {
      PieceSource source(dump, 1);
      EXPECT_THROW((void)scan_dump_stream(source, progress, o), std::runtime_error);
    } else {
      ByteChannel channel;
      // The producer stops writing a little way in, and never closes: a thread that waits
      // for the rest must be woken.
      std::jthread producer([&] { channel.write(std::string_view(dump).substr(0, 100)); });
      EXPECT_THROW((void)scan_dump_channel(channel, progress, o), std::runtime_error);
    }
    EXPECT_EQ(starter.started, 2u);
    EXPECT_EQ(starter.ended, 2u);
  }
}

// Runs `scan` under a watchdog: a scan that has not ended after `limit` ends the test binary at
// once, printing what each thread of the scan waits for, instead of hanging until ctest's limit.
Result<CreatureTable> watched(
    const std::string& what, std::chrono::seconds limit, ScanOptions options,
    const std::function<Result<CreatureTable>(const ScanOptions&)>& scan) {
  ScanWatch watch;
  options.watch = &watch;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::jthread dog([&] {
    std::unique_lock lock(mutex);
    // Released when the scan returns, below; the time-out is the failure.
    if (ended.wait_for(lock, limit, [&] { return done; })) return;
    std::fprintf(stderr, "%s: the scan did not end within %lld s\n%s", what.c_str(),
                 static_cast<long long>(limit.count()), watch.describe().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  });
  Result<CreatureTable> result = scan(options);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  return result;
}

// The dump scanned on `road`, under a watchdog.
Result<CreatureTable> watched_scan(Road road, const std::string& dump, int fd, uint32_t seed,
                                   const ScanOptions& options, const std::string& what,
                                   std::chrono::seconds limit, CountingProgress& progress) {
  return watched(what, limit, options, [&](const ScanOptions& o) -> Result<CreatureTable> {
    switch (road) {
      case Road::kFile:
        return scan_dump_fd(fd, progress, o);
      case Road::kStream:
        return scan_through_pipe(dump, progress, o);
      case Road::kChannel:
        break;
    }
    return scan_through_channel(dump, seed, progress, o);
  });
}

// Lines of 150,000 and 300,000 tuples, each several chunks long, one after another: the
// statements of a dump written with a large network buffer. Each must end with the outcome of
// the line-by-line scan, on every road and with many threads.
TEST(ScanDump, StatementsLongerThanAChunkInARow) {
  const auto statement = [](const char* table, int tuples, bool weenie) {
    std::string line = std::string("INSERT INTO `") + table + "` VALUES ";
    for (int id = 1; id <= tuples; ++id) {
      const std::string n = std::to_string(id);
      line += weenie ? "(" + n + ",'creature" + n + "',10,'x'),"
                     : "(" + n + "," + n + ",64,0." + std::to_string(id % 9 + 1) + "),";
    }
    line.back() = ';';
    return line;
  };
  const std::string weenies = statement("weenie", 150000, true);
  const std::string floats = statement("weenie_properties_float", 150000, false);
  const std::string more_weenies = statement("weenie", 300000, true);
  const std::string more_floats = statement("weenie_properties_float", 300000, false);
  const struct {
    const char* name;
    std::string dump;
  } dumps[] = {
      {"two lines, CR LF", weenies + "\r\n" + floats + "\r\n"},
      {"four lines, LF",
       more_weenies + "\n" + more_floats + "\n" + more_weenies + "\n" + more_floats + "\n"},
  };
  TempDir dir;
  for (const auto& d : dumps) {
    const std::string expected = outcome(scan_line_by_line(d.dump));
    write_file(dir.file("dump.sql"), d.dump);
    auto file = open_for_reading(dir.file("dump.sql"));
    ASSERT_TRUE(file.ok());
    // The file road, where the chunks are read at once, with few threads and many; the others
    // with many.
    const std::pair<Road, unsigned> runs[] = {{Road::kFile, 2},
                                              {Road::kFile, 15},
                                              {Road::kFile, 32},
                                              {Road::kStream, 15},
                                              {Road::kChannel, 15}};
    for (const auto& [road, threads] : runs) {
      const std::string what = std::string(d.name) + ", road " + road_name(road) + ", threads " +
                               std::to_string(threads);
      SCOPED_TRACE(what);
      ScanOptions o;
      o.parse_threads = threads;
      CountingProgress progress;
      const auto result =
          watched_scan(road, d.dump, file->get(), 1, o, what, std::chrono::seconds(60), progress);
      ASSERT_EQ(outcome(result), expected);
      EXPECT_EQ(progress.position, expected_progress(d.dump));
    }
  }
}

// A line of `length` bytes with its line end (CR LF when `crlf`): a statement of one of the
// three tables with as many tuples as fit, or a line of another table, padded with a comment;
// a line too short for a statement is a comment alone. Now and then a byte that is not UTF-8.
std::string line_of_length(std::mt19937& rng, size_t length, bool crlf) {
  const auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  };
  const size_t end = crlf ? 2 : 1;
  std::string line;
  if (length >= 48 + end) {
    switch (below(4)) {
      case 0:
        line = "INSERT INTO `weenie` VALUES ";
        break;
      case 1:
        line = "INSERT INTO `weenie_properties_float` VALUES ";
        break;
      case 2:
        line = "INSERT INTO `weenie_properties_int` VALUES ";
        break;
      default:
        line = "INSERT INTO `recipe` VALUES ";
    }
    const bool weenie = line[13] == 'w' && line[19] == '`';
    const bool floats = line.find("float") != std::string::npos;
    for (;;) {
      const std::string id = std::to_string(below(300));
      const std::string tuple =
          weenie ? "(" + id + ",'n" + std::to_string(below(99)) + "'," +
                       (below(3) == 0 ? "6" : "10") + ",'x'),"
          : floats ? "(" + id + "," + id + "," + std::to_string(64 + below(8)) + ",0." +
                         std::to_string(below(99)) + "),"
                   : "(" + id + "," + id + ",2," + std::to_string(below(50)) + "),";
      if (line.size() + tuple.size() + 3 + end > length) break;
      line += tuple;
    }
    line += "-- ";
  } else {
    line = "-";
  }
  line.resize(length - end, 'z');
  if (below(200) == 0) line[below(static_cast<uint32_t>(line.size()))] = '\xFF';
  return line + (crlf ? "\r\n" : "\n");
}

// A dump for chunks of `chunk` bytes: lines shorter than a chunk, as long as one (one byte
// less and more too), and several times longer, these alone and in runs of two and more.
std::string dump_around_chunks(std::mt19937& rng, size_t chunk, int lines) {
  const auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  };
  std::string dump;
  while (lines > 0) {
    const bool crlf = below(2) == 0;
    const uint32_t kind = below(10);
    if (kind < 5) {
      dump += line_of_length(rng, 2 + below(static_cast<uint32_t>(chunk - 2)), crlf);
      --lines;
    } else if (kind < 7) {
      dump += line_of_length(rng, chunk - 1 + below(3), crlf);
      --lines;
    } else {
      const int run = static_cast<int>(std::array<uint32_t, 5>{1, 1, 2, 3, 6}[below(5)]);
      for (int i = 0; i < run; ++i) {
        dump += line_of_length(rng, chunk + 1 + below(static_cast<uint32_t>(5 * chunk)), crlf);
      }
      lines -= run;
    }
  }
  if (below(3) == 0) dump.pop_back();  // the last line without its line feed
  return dump;
}

// Many more threads than cores, small chunks and rings of every size, over dumps whose lines
// are shorter than a chunk, as long as one and several times longer, on every road: each scan
// ends within its watchdog, with the outcome of the line-by-line scan.
TEST(ScanDump, ManyThreadsSmallChunksAndLongLines) {
  struct Variant {
    unsigned threads;
    size_t chunk;
    unsigned slots;
  };
  const Variant variants[] = {{16, 16, 0},   {32, 17, 2},   {16, 64, 3}, {24, 100, 0},
                              {16, 1000, 2}, {32, 4096, 0}, {1, 16, 2},  {0, 64, 0}};
  TempDir dir;
  for (const Variant& v : variants) {
    for (uint32_t seed = 0; seed < 6; ++seed) {
      std::mt19937 rng(seed * 131 + static_cast<uint32_t>(v.chunk));
      const std::string dump = dump_around_chunks(rng, v.chunk, 60);
      const std::string expected = outcome(scan_line_by_line(dump));
      write_file(dir.file("dump.sql"), dump);
      auto file = open_for_reading(dir.file("dump.sql"));
      ASSERT_TRUE(file.ok());
      for (const Road road : {Road::kFile, Road::kStream, Road::kChannel}) {
        const std::string what = "threads " + std::to_string(v.threads) + ", chunk " +
                                 std::to_string(v.chunk) + ", slots " + std::to_string(v.slots) +
                                 ", seed " + std::to_string(seed) + ", road " + road_name(road);
        SCOPED_TRACE(what);
        ScanOptions o = options(v.threads, v.chunk);
        o.ring_slots = v.slots;
        CountingProgress progress;
        const auto result = watched_scan(road, dump, file->get(), seed, o, what,
                                         std::chrono::seconds(10), progress);
        ASSERT_EQ(outcome(result), expected);
        EXPECT_EQ(progress.finished, result.ok());
        if (result.ok()) {
          EXPECT_EQ(progress.position, expected_progress(dump));
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvane
