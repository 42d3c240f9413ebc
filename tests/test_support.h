#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  // With ProcessOptions::stop: whether the signal was sent while the process ran, and the
  // seconds from then until it ended.
  bool stopped = false;
  double seconds_to_end = 0;
};

struct ProcessOptions {
  std::string cwd;                         // empty: inherit
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;      // removed from the environment
  bool broken_stdout = false;              // stdout is a pipe whose reader has gone
  // When set, a write that would take a file past this many bytes kills the process with
  // SIGXFSZ (no core file), or fails with EFBIG when `file_size_signal_ignored`.
  std::optional<uint64_t> file_size_limit;
  bool file_size_signal_ignored = false;
  // When set, the process's address space is limited to this many bytes (RLIMIT_AS).
  std::optional<uint64_t> address_space_limit;
  // When set, the process may run only on these CPUs (its affinity mask, as taskset sets it).
  std::vector<int> cpus;
  // When set, the process is sent this signal once this many seconds have passed.
  struct Stop {
    double after_seconds;
    int signal_number;
  };
  std::optional<Stop> stop;
};

inline ProcessOptions in_dir(const std::string& cwd) {
  ProcessOptions options;
  options.cwd = cwd;
  return options;
}

// Runs `argv` (argv[0] is the executable's path) and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs the built korvane with `args`.
ProcessResult run_korvane(const std::vector<std::string>& args, const ProcessOptions& options = {});

// Writes a ZIP archive described by `spec_json` (see tests/fixtures/make_zip.py).
void make_zip(const std::string& path, const std::string& spec_json);

// Changes the current directory for the life of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string previous_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);  // sorted names
// Whether the file system of `dir` gives unnamed files (O_TMPFILE).
bool gives_unnamed_files(const std::string& dir);

// What lstat says of `path` (a symbolic link itself, not what it leads to); a failure fails
// the test.
struct stat stat_of(const std::string& path);

}  // namespace korvane::testing
