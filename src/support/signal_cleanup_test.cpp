#include "support/signal_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace korvane {
namespace {

using korvane::testing::list_dir;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// In a child process: the handlers are installed (with `ignored` ignored before), "held" is
// held and "let go" was held and let go; then the child raises `signal_number` and, if it
// lives on, exits with 0.
int raise_in_child(const TempDir& dir, int signal_number, int ignored) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ignored != 0) ::signal(ignored, SIG_IGN);
    remove_held_paths_on_signals();
    RemovedOnSignal held(dir.file("held"));
    { RemovedOnSignal let_go(dir.file("let go")); }
    RemovedOnSignal released(dir.file("released"));
    released.release();
    ::raise(signal_number);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(RemovedOnSignal, TheSignalRemovesWhatIsHeldAndEndsTheProcess) {
  const struct {
    int signal_number;
    int ignored;  // at the start
    int status;
    std::vector<std::string> left;
  } cases[] = {
      {SIGINT, 0, 128 + SIGINT, {"let go", "released"}},
      {SIGTERM, 0, 128 + SIGTERM, {"let go", "released"}},
      {SIGHUP, 0, 128 + SIGHUP, {"let go", "released"}},
      {SIGHUP, SIGHUP, 0, {"held", "let go", "released"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal_number) + std::string(c.ignored ? ", ignored" : ""));
    TempDir dir;
    for (const char* name : {"held", "let go", "released"}) write_file(dir.file(name), "x");
    EXPECT_EQ(raise_in_child(dir, c.signal_number, c.ignored), c.status);
    EXPECT_EQ(list_dir(dir.path()), c.left);
  }
}

}  // namespace
}  // namespace korvane
