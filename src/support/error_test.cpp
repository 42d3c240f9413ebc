#include "support/error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace korvane {
namespace {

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
  std::vector<std::string> causes(11, "x");
  const std::string report = Error("m", causes).report();
  EXPECT_NE(report.find("\n    9: x\n   10: x\n"), std::string::npos) << report;
}

TEST(ErrorReport, OperatingSystemErrorsCarryTheirNumber) {
  EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_errno(EPIPE).message(), "Broken pipe (os error 32)");
  EXPECT_TRUE(Error::from_errno(ENOENT).causes().empty());
}

}  // namespace
}  // namespace korvane
