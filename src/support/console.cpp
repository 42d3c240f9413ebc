/*
 * Writes text straight to a file descriptor, with no buffer between; eprint goes through
 * write_text and drops its result.
 */
#include "support/console.h"

#include <errno.h>
#include <unistd.h>

namespace korvane {

void eprint(std::string_view text) { write_text(STDERR_FILENO, text); }

bool write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A bad descriptor also gives false, since isatty returns 0 for it.
bool is_terminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace korvane
