#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "bin/korvane/args.h"
#include "bin/korvane/run.h"
#include "support/console.h"
#include "support/error.h"
#include "support/file.h"
#include "support/logger.h"
#include "support/signal_cleanup.h"

namespace {

using namespace korvane;

int run_main(int argc, char** argv) {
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

// The report of a failure of the system that reached main as an exception: memory ran out
// outside the stages, or while the report of an error was being made. Should there be no
// memory for the report either, it is made without any.
void report_system_failure(int errnum) noexcept {
  try {
    eprint(Error::from_errno(errnum).report());
  } catch (...) {
    char text[256];
    char line[320];
    const int n = std::snprintf(line, sizeof line, "Error: %s (os error %d)\n",
                                strerror_r(errnum, text, sizeof text), errnum);
    if (n > 0) eprint(std::string_view(line, std::min(static_cast<size_t>(n), sizeof line - 1)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must fail a write with EPIPE, reported like any error, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  // A run stopped by the user leaves no file of its own making behind.
  korvane::remove_held_paths_on_signals();
  try {
    return run_main(argc, argv);
  } catch (const std::bad_alloc&) {
    report_system_failure(ENOMEM);
  } catch (const std::system_error& e) {
    // The same reading as every stage gives it: an operating-system error by its number,
    // any other category by its own words.
    const std::error_category& category = e.code().category();
    if (category == std::system_category() || category == std::generic_category()) {
      report_system_failure(e.code().value());
    } else {
      // Written without allocating, as a report made where memory may have run out.
      for (const std::string_view part : {std::string_view("Error: "), std::string_view(e.what()),
                                          std::string_view("\n")}) {
        if (::write(STDERR_FILENO, part.data(), part.size()) < 0) break;
      }
    }
  }
  return 1;
}
