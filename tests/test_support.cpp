/*
 * Starts child processes under controlled conditions and gathers what they print and how they end,
 * and gives tests small helpers for files and directories. run_process does the central work: it
 * builds the environment and arguments, forks, applies the options in the child, then reads both
 * pipes in the parent until they close and only then reaps the child. run_korvane and make_zip are
 * thin layers over it. TempDir and ScopedChdir undo their effect in their destructors; the current
 * directory is state of the whole process, so a relative path means something else while a
 * ScopedChdir lives.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace korvane::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports file system errors without throwing, which in a destructor
  // would end the test program.
  std::filesystem::remove_all(path_, ec);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes before addition, so a name given in both unset_env and env ends up set.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argp hold pointers into env_strings and args, so neither may change again before
  // execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original pipe ends at execve; the copies dup2 makes on 1 and 2 don't
  // inherit that flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    // An ignored signal stays ignored across execve, so the disposition chosen here reaches the
    // new program.
    if (options.file_size_limit) {
      const rlimit size_limit{*options.file_size_limit, *options.file_size_limit};
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &size_limit);
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(SIGXFSZ, options.file_size_signal_ignored ? SIG_IGN : SIG_DFL);
    }
    if (options.address_space_limit) {
      const rlimit space_limit{*options.address_space_limit, *options.address_space_limit};
      ::setrlimit(RLIMIT_AS, &space_limit);
    }
    if (!options.cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (const int cpu : options.cpus) CPU_SET(cpu, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(127);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (options.broken_stdout) ::close(out_pipe[0]);

  ProcessResult result;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> stop_at;
  if (options.stop) {
    stop_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options.stop->after_seconds));
  }
  Clock::time_point stopped_at;
  // poll skips a negative descriptor, so a closed or unused slot keeps its index and still matches
  // sinks.
  pollfd fds[2] = {{options.broken_stdout ? -1 : out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = options.broken_stdout ? 1 : 2;
  char buf[65536];
  // Both pipes are drained before waitpid; waiting first could hang with the child blocked on a
  // full pipe. End of file comes only when every holder of a write end has closed it, including
  // any descendants of the child.
  while (open_count > 0) {
    int timeout_ms = -1;
    if (stop_at) {
      const auto now = Clock::now();
      if (now >= *stop_at) {
        // Sent only to a process that has not ended: a zombie is looked at, not reaped.
        siginfo_t info{};
        // With WNOHANG, si_pid stays 0 while the child is still running.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == 0) {
          ::kill(pid, options.stop->signal_number);
          result.stopped = true;
          stopped_at = Clock::now();
        }
        // Cleared whether or not the signal went out, so it is tried once and later polls wait
        // without a limit.
        stop_at.reset();
      } else {
        // Rounded up: 0.4 ms left gives 1, where truncation would give 0 and spin until the
        // deadline.
        timeout_ms =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*stop_at - now).count());
      }
    }
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) sinks[k]->append(buf, static_cast<size_t>(n));
      if (n <= 0) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A child ended by SIGKILL (9) gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (result.stopped) {
    result.seconds_to_end = std::chrono::duration<double>(Clock::now() - stopped_at).count();
  }
  return result;
}

ProcessResult run_korvane(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv = {KORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

void make_zip(const std::string& path, const std::string& spec_json) {
  const std::string spec_path = path + ".spec.json";
  write_file(spec_path, spec_json);
  const auto r = run_process({"/usr/bin/env", "python3",
                              std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/make_zip.py", path,
                              spec_path});
  // Removed before the status check, so a failed script leaves no spec behind either.
  std::filesystem::remove(spec_path);
  if (r.status != 0) throw std::runtime_error("make_zip.py failed: " + r.err);
}

ScopedChdir::ScopedChdir(const std::string& dir) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symbolic link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool gives_unnamed_files(const std::string& dir) {
  // O_TMPFILE creates a file without a name, so the probe leaves nothing to delete.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace korvane::testing
