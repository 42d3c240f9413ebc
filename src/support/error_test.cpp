/*
 * Pins down the exact text of error reports and of system errors, and which exceptions turn into
 * error values. The report tests compare literal strings, so a change in spacing, numbering or
 * blank lines shows up here. The exception tests pass ready-made exception pointers to
 * error_or_rethrow, so nothing has to fail for real.
 */
#include "support/error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <new>
#include <stdexcept>
#include <system_error>

namespace korvane {
namespace {

// Covers the three layouts: no causes, a single cause without a number, and several causes
// numbered from 0. A cause of two lines appears in both cause layouts, because its second line is
// indented by 4 columns in one and by 7 in the other.
TEST(ErrorReport, RendersCauseChains) {
  struct Case {
    Error error;
    std::string expected;
  };
  const Case cases[] = {
      {Error("No SQL file found in zip"), "Error: No SQL file found in zip\n"},
      {Error("decoding failed", {"expected value at line 1 column 1"}),
       "Error: decoding failed\n\nCaused by:\n    expected value at line 1 column 1\n"},
      {Error("request failed", {"outer", "middle", "inner"}),
       "Error: request failed\n\nCaused by:\n    0: outer\n    1: middle\n    2: inner\n"},
      {Error("top", {"first line\nsecond line"}),
       "Error: top\n\nCaused by:\n    first line\n    second line\n"},
      {Error("top", {"a\nb", "c"}), "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
      // An error within another: its message, then its causes, under the new message.
      {Error("cannot load libz.so.1", {"file too short"}).within("cannot set up"),
       "Error: cannot set up\n\nCaused by:\n    0: cannot load libz.so.1\n    1: file too short\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.error.report(), c.expected);
  }
}

TEST(ErrorReport, NumbersPastNineStayRightAligned) {
  // Eleven causes are numbered 0 to 10, so the last is the first with two digits; it takes one
  // space less in front, and the colons stay in line.
  std::vector<std::string> causes(11, "x");
  const std::string report = Error("m", causes).report();
  EXPECT_NE(report.find("\n    9: x\n   10: x\n"), std::string::npos) << report;
}

TEST(ErrorReport, OperatingSystemErrorsCarryTheirNumber) {
  // The wording comes from the C library, the number in brackets from the caller.
  EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_errno(EPIPE).message(), "Broken pipe (os error 32)");
  EXPECT_TRUE(Error::from_errno(ENOENT).causes().empty());
}

// A failure of the system becomes its error; a bug is thrown again, unchanged.
TEST(ErrorOrRethrow, GivesTheSystemsFailuresAndThrowsBugsAgain) {
  // The code of a future belongs to a category that is neither the system nor the generic one,
  // which leads to the branch that keeps what().
  const std::system_error other_category(make_error_code(std::future_errc::no_state));
  const struct {
    std::exception_ptr thrown;
    std::string error;
  } cases[] = {
      {std::make_exception_ptr(std::bad_alloc()), "Cannot allocate memory (os error 12)"},
      {std::make_exception_ptr(std::system_error(EAGAIN, std::system_category(), "thread")),
       "Resource temporarily unavailable (os error 11)"},
      {std::make_exception_ptr(std::system_error(EMFILE, std::generic_category())),
       "Too many open files (os error 24)"},
      // An error of another category has no errno: it keeps its own words.
      {std::make_exception_ptr(other_category), other_category.what()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Error error = error_or_rethrow(c.thrown);
    EXPECT_EQ(error.message(), c.error);
    EXPECT_TRUE(error.causes().empty());
  }
  // Returning at all is the failure here, hence the ADD_FAILURE after the call. The text is
  // compared to show that the same exception came through.
  try {
    (void)error_or_rethrow(std::make_exception_ptr(std::logic_error("a bug")));
    ADD_FAILURE() << "a bug became an error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "a bug");
  }
}

}  // namespace
}  // namespace korvane
