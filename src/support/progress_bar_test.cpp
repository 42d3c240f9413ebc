/*
 * Tests the progress bar both as text and as bytes written to a descriptor. Rendering is checked
 * with drawing turned off, since render() needs no target. Drawing is checked through a
 * pseudo-terminal, and silence through non-blocking pipes, where an empty pipe answers a read with
 * an error instead of waiting.
 */
#include "support/progress_bar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

namespace korvane {
namespace {

const char kTemplate[] =
    "{spinner:.green} [{elapsed_precise}] [{wide_bar:.magenta/blue}] {percent}% Parsing SQL...";

std::string strip_ansi(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && !std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
      // The index is on the letter that ends the sequence; the loop's own increment steps over it.
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(ProgressBar, RendersTheTemplateToTheGivenWidth) {
  ProgressBar bar(200, kTemplate, "#>-", {.fd = -1, .enabled = false, .width = 0});
  bar.inc(50);
  // Stripping the colours leaves the spinner's multi-byte frame in front, so the comparison starts
  // at the first " [".
  const std::string line = strip_ansi(bar.render(60));
  // spinner, space, [00:00:00], space, [bar], " 25% Parsing SQL..."
  // 60 columns less 34 for the other fields leave 26 for the bar, a quarter of it done.
  EXPECT_EQ(line.substr(line.find(" [")),
            " [00:00:00] [######>-------------------] 25% Parsing SQL...");

  ProgressBar bytes(3 * 1024 * 1024, "{bytes}/{total_bytes} ({eta})", "#>-",
                    {.fd = -1, .enabled = false, .width = 0});
  bytes.inc(1536);
  // Only the first 17 characters are compared, because the time left after them depends on the
  // clock.
  EXPECT_EQ(bytes.render(80).substr(0, 17), "1.50 KiB/3.00 MiB");
  EXPECT_EQ(human_bytes(512), "512 B");

  ProgressBar empty(0, "[{wide_bar}] {percent}%", "#>-", {.fd = -1, .enabled = false, .width = 0});
  // The other text takes 7 of the 12 columns, which leaves 5 for the bar.
  EXPECT_EQ(empty.render(12), "[#####] 100%");
}

TEST(ProgressBar, DrawsOnATerminalAndLeavesTheFinishedBar) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    ProgressBar bar(100, kTemplate, "#>-", {.fd = slave, .enabled = true, .width = 50});
    // How many of these steps are drawn depends on timing, so the checks below look only at the
    // start and end of the output.
    for (int i = 0; i < 10; ++i) bar.inc(5);
    bar.finish_with_message("Parsing complete");
  }
  ::close(slave);
  // With the slave end closed, the loop reads what was buffered and then stops on the error or end
  // of file.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(master);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), '\r');
  EXPECT_NE(out.find("\x1b[35m"), std::string::npos) << "done part in magenta";
  // The last drawing is the full bar, followed by a line break.
  const std::string last = strip_ansi(out.substr(out.rfind('\r', out.size() - 3)));
  // At 100% the other fields take 35 of the 50 columns, leaving 15. The search for the last
  // carriage return starts before the final CRLF, so it finds the one that opens the drawing.
  EXPECT_NE(last.find("[###############] 100% Parsing SQL..."), std::string::npos)
      << ::testing::PrintToString(out);
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n") << "the pty turns the final newline into CRLF";
}

TEST(ProgressBar, DrawsNothingWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  {
    ProgressBar bar(100, kTemplate, "#>-", {.fd = fds[1], .enabled = false, .width = 50});
    bar.inc(100);
    bar.finish_with_message("done");
    EXPECT_EQ(bar.position(), 100u);
  }
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), -1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ProgressBar, DrawsNothingMoreOnceAWriteFails) {
  // A full non-blocking pipe refuses the first drawing; once it has room again, the bar must
  // not come back with the rest of a line it could not finish.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  // Fills the pipe until a write is refused, so that the constructor's drawing fails.
  while (::write(fds[1], block.data(), block.size()) > 0) {
  }
  {
    ProgressBar bar(100, kTemplate, "#>-", {.fd = fds[1], .enabled = true, .width = 50});
    char buf[4096];
    // Empties the pipe, so later writes would succeed if the bar tried them.
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    for (int i = 0; i < 10; ++i) bar.inc(5);
    bar.finish_with_message("Parsing complete");
    EXPECT_EQ(bar.position(), 100u);
  }
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), -1);
  // EAGAIN shows the pipe is empty with its write end still open: nothing was written after the
  // failure.
  EXPECT_EQ(errno, EAGAIN);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace korvane
