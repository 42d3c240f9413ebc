// The command line as a user meets it: exact bytes on each stream and the exit status.
#include <gtest/gtest.h>

#include "test_support.h"

namespace korvane::testing {
namespace {

const char kHelp[] =
    "Usage: korvane [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -o, --output <OUTPUT>  Output JSON file path. Use '-' for stdout [default: "
    "creature_resists.json]\n"
    "  -b, --binary <BINARY>  Optional binary output file path (.bin). Use '-' for stdout\n"
    "  -i, --input <INPUT>    Skip downloading and use a local zip or sql file\n"
    "  -k, --keep             Keep the downloaded files\n"
    "  -h, --help             Print help\n"
    "  -V, --version          Print version\n";

std::string usage_error(const std::string& message, const std::string& tip = "") {
  std::string text = "error: " + message + "\n";
  if (!tip.empty()) text += "\n  tip: " + tip + "\n";
  return text + "\nUsage: korvane [OPTIONS]\n\nFor more information, try '--help'.\n";
}

TEST(CommandLine, HelpAndVersionGoToStdout) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--help"}, kHelp},
      {{"-h"}, kHelp},
      {{"-o", "x.json", "-k", "--help"}, kHelp},
      {{"--version"}, "quarrybell-tools 0.1.0\n"},
      {{"-V"}, "quarrybell-tools 0.1.0\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = run_korvane(c.args, in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(list_dir(dir.path()).empty()) << "help and version must not run anything";
}

TEST(CommandLine, MalformedCommandLinesExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"dump.sql"}, usage_error("unexpected argument 'dump.sql' found")},
      {{"--outpt", "x"},
       usage_error("unexpected argument '--outpt' found", "a similar argument exists: '--output'")},
      {{"--inptu=a.zip"},
       usage_error("unexpected argument '--inptu' found", "a similar argument exists: '--input'")},
      {{"--zzz"}, usage_error("unexpected argument '--zzz' found")},
      {{"--input"}, usage_error("a value is required for '--input <INPUT>' but none was supplied")},
      {{"-b", "--keep"},
       usage_error("a value is required for '--binary <BINARY>' but none was supplied")},
      {{"-k", "-k"}, usage_error("the argument '--keep' cannot be used multiple times")},
      {{"-o", "a", "-o", "a"},
       usage_error("the argument '--output <OUTPUT>' cannot be used multiple times")},
      {{"--keep=yes"},
       usage_error("unexpected value 'yes' for '--keep' found; no more were expected")},
      {{"-o", "\xFF.json"}, usage_error("invalid UTF-8 was detected in one or more arguments")},
      {{"--bogus", "--help"}, usage_error("unexpected argument '--bogus' found")},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = run_korvane(c.args, in_dir(dir.path()));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

}  // namespace
}  // namespace korvane::testing
