/*
 * Checks the way from command-line words to an Args or a cli::Exit, and how the program name and
 * help are rendered. Two tables do most of the work: word lists that must parse, with the fields
 * they give, and word lists that must end the process, with status and first line. Both go through
 * parse(). The last two tests call the cli functions directly with the specification from
 * Args::command().
 */
#include "bin/korvane/args.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Puts a program path ahead of the words, since parse_args expects one there; its last component
// is the name in the expected usage line.
std::variant<Args, cli::Exit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/korvane");
  return parse_args(words, cli::Styles{});
}

TEST(ParseArgs, AcceptedForms) {
  struct Case {
    std::vector<std::string> words;
    std::string output;
    std::optional<std::string> binary;
    std::optional<std::string> input;
    bool keep;
  };
  // An explicit empty value replaces the default, so "--output=" gives "" and not
  // creature_resists.json. The first '=' separates, so "--binary=a=b" gives "a=b". In "-ki" the
  // flag is followed by an option that takes the next word. The lone byte \xE9 is not UTF-8 but
  // passes, because input is declared kAnyBytes.
  const Case cases[] = {
      {{}, "creature_resists.json", std::nullopt, std::nullopt, false},
      {{"-o", "x.json"}, "x.json", std::nullopt, std::nullopt, false},
      {{"--output", "-"}, "-", std::nullopt, std::nullopt, false},
      {{"--output=-"}, "-", std::nullopt, std::nullopt, false},
      {{"--output="}, "", std::nullopt, std::nullopt, false},
      {{"-o", ""}, "", std::nullopt, std::nullopt, false},
      {{"-ox.json"}, "x.json", std::nullopt, std::nullopt, false},
      {{"-o=x.json"}, "x.json", std::nullopt, std::nullopt, false},
      {{"-o", "-", "-b", "-"}, "-", "-", std::nullopt, false},
      {{"--binary=a=b"}, "creature_resists.json", "a=b", std::nullopt, false},
      {{"-k", "-i", "dump.zip"}, "creature_resists.json", std::nullopt, "dump.zip", true},
      {{"-ki", "dump.sql"}, "creature_resists.json", std::nullopt, "dump.sql", true},
      {{"--input", "caf\xE9.sql"}, "creature_resists.json", std::nullopt, "caf\xE9.sql", false},
      {{"--keep", "--input=./-"}, "creature_resists.json", std::nullopt, "./-", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto result = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << std::get<cli::Exit>(result).text;
    const Args& args = std::get<Args>(result);
    EXPECT_EQ(args.output, c.output);
    EXPECT_EQ(args.binary, c.binary);
    EXPECT_EQ(args.input, c.input);
    EXPECT_EQ(args.keep, c.keep);
  }
}

TEST(ParseArgs, ErrorsAndRequestsDecideInWordOrder) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string first_line;
  };
  // The first word that settles the outcome wins: "-V --bogus" prints the version, "--bogus
  // --help" is an error. In "-kx" the k is accepted and x alone is reported. "-o -k" lacks a value
  // because -k reads as an option, although a lone "-" is accepted as one above.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: korvane [OPTIONS]"},
      {{"-o", "x", "-h"}, 0, "Usage: korvane [OPTIONS]"},
      {{"-V", "--bogus"}, 0, "quarrybell-tools 0.1.0"},
      {{"--bogus", "--help"}, 2, "error: unexpected argument '--bogus' found"},
      {{"dump.sql"}, 2, "error: unexpected argument 'dump.sql' found"},
      {{"-"}, 2, "error: unexpected argument '-' found"},
      {{"-x"}, 2, "error: unexpected argument '-x' found"},
      {{"-kx"}, 2, "error: unexpected argument '-x' found"},
      {{"--", "-k"}, 2, "error: unexpected argument '-k' found"},
      {{"-k", "-k"}, 2, "error: the argument '--keep' cannot be used multiple times"},
      {{"-kk"}, 2, "error: the argument '--keep' cannot be used multiple times"},
      {{"-o", "a", "--output", "a"},
       2,
       "error: the argument '--output <OUTPUT>' cannot be used multiple times"},
      {{"--input"}, 2, "error: a value is required for '--input <INPUT>' but none was supplied"},
      {{"-o", "-k"}, 2, "error: a value is required for '--output <OUTPUT>' but none was supplied"},
      {{"--keep=x"}, 2, "error: unexpected value 'x' for '--keep' found; no more were expected"},
      {{"-k=x"}, 2, "error: unexpected value 'x' for '--keep' found; no more were expected"},
      {{"-o", "bad\xFF"}, 2, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--binary=\xC3"}, 2, "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto result = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<cli::Exit>(result));
    const auto& exit = std::get<cli::Exit>(result);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.stream, c.status == 0 ? cli::Stream::kStdout : cli::Stream::kStderr);
    // If the text has no line feed, find gives npos and substr keeps all of it.
    EXPECT_EQ(exit.text.substr(0, exit.text.find('\n')), c.first_line);
  }
}

TEST(ParseArgs, ProgramNameFallsBackToTheCommandName) {
  const auto spec = Args::command();
  EXPECT_EQ(cli::program_name(spec, {"./build/korvane"}), "korvane");
  // An empty list, an empty path and a file name that is not UTF-8 give no usable name, so the
  // specification's own is expected.
  EXPECT_EQ(cli::program_name(spec, {}), "quarrybell-tools");
  EXPECT_EQ(cli::program_name(spec, {""}), "quarrybell-tools");
  EXPECT_EQ(cli::program_name(spec, {"/opt/k\xFFv"}), "quarrybell-tools");
}

TEST(ParseArgs, StyledOutputOnlyWhenAsked) {
  const auto spec = Args::command();
  const std::string plain = cli::render_help(spec, "korvane", cli::Emphasis::kPlain);
  const std::string styled = cli::render_help(spec, "korvane", cli::Emphasis::kStyled);
  // A single escape byte anywhere would fail the plain form; the styled form must contain the bold
  // sequence.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(styled.find("\x1b[1m"), std::string::npos);
}

}  // namespace
}  // namespace korvane
