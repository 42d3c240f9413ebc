#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bin/korvane/args.h"
#include "bin/korvane/run.h"
#include "support/console.h"
#include "support/file.h"
#include "support/logger.h"
#include "support/signal_cleanup.h"

int main(int argc, char** argv) {
  using namespace korvane;
  // A closed pipe must fail a write with EPIPE, reported like any error, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  // A run stopped by the user leaves no file of its own making behind.
  remove_held_paths_on_signals();
  install_logger();

  const std::vector<std::string> words(argv, argv + argc);
  const cli::Styles styles{
      is_terminal(STDOUT_FILENO) ? cli::Emphasis::kStyled : cli::Emphasis::kPlain,
      is_terminal(STDERR_FILENO) ? cli::Emphasis::kStyled : cli::Emphasis::kPlain};
  auto parsed = parse_args(words, styles);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
    if (exit->stream == cli::Stream::kStdout) {
      (void)write_all(STDOUT_FILENO, exit->text);
    } else {
      eprint(exit->text);
    }
    return exit->status;
  }

  const Status status = run(std::get<Args>(parsed));
  if (!status) {
    eprint(status.error().report());
    return 1;
  }
  return 0;
}
