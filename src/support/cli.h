#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::cli {

enum class ValueEncoding { kUtf8, kAnyBytes };

// One option of a command. An empty value_name makes it a flag that takes no value.
struct OptionSpec {
  std::string long_name;  // without the leading "--"
  char short_name = 0;
  std::string value_name;
  std::string help;
  std::optional<std::string> default_value;
  ValueEncoding encoding = ValueEncoding::kUtf8;
};

// A command: its name and version (for the version line) and its options in display order.
// The parser adds --help/-h and --version/-V itself.
struct CommandSpec {
  std::string name;
  std::string version;
  std::vector<OptionSpec> options;
};

// Parsed values, indexed like CommandSpec::options. A flag that was given holds "", a value
// option its value or its default; an option neither given nor defaulted holds nothing.
struct ParsedOptions {
  std::vector<std::optional<std::string>> values;
};

enum class Stream { kStdout, kStderr };

// The parser's decision to end the process: help, version or a usage error.
struct Exit {
  int status;
  Stream stream;
  std::string text;
};

enum class Emphasis { kPlain, kStyled };

// Whether each output stream may carry bold, underline and colour (terminals only).
struct Styles {
  Emphasis out = Emphasis::kPlain;
  Emphasis err = Emphasis::kPlain;
};

// Parses argv (program path first) against the command. Words are taken in order: the first
// error, help or version request met decides the outcome.
std::variant<ParsedOptions, Exit> parse(const CommandSpec& command,
                                        const std::vector<std::string>& argv, Styles styles);

// The program name shown in usage lines: the last component of argv[0], or the command's
// name when argv[0] is missing, has no file name or is not UTF-8.
std::string program_name(const CommandSpec& command, const std::vector<std::string>& argv);

std::string render_help(const CommandSpec& command, const std::string& program, Emphasis emphasis);

// A usage error in the parser's report format, ending the process with status 2.
Exit usage_error(const std::string& message, const std::string& program, Emphasis emphasis,
                 const std::optional<std::string>& tip = std::nullopt);

}  // namespace korvane::cli
