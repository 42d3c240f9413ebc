/*
 * Builds the option specification and turns an argument list into an Args or a cli::Exit. The
 * specification from command() drives cli::parse, whose values are read back by option position;
 * parse_args then moves them into the result.
 */
#include "bin/korvane/args.h"

namespace korvane {

namespace {

// Positions in the option list of command(), used to index the parsed values. An option inserted
// or reordered there without the same change here would put values into the wrong fields.
enum OptionIndex { kOutput, kBinary, kInput, kKeep };

}  // namespace

cli::CommandSpec Args::command() {
  using cli::ValueEncoding;
  return cli::CommandSpec{
      "quarrybell-tools",
      "0.1.0",
      {
          {"output", 'o', "OUTPUT", "Output JSON file path. Use '-' for stdout",
           "creature_resists.json", ValueEncoding::kUtf8},
          {"binary", 'b', "BINARY", "Optional binary output file path (.bin). Use '-' for stdout",
           std::nullopt, ValueEncoding::kUtf8},
          {"input", 'i', "INPUT", "Skip downloading and use a local zip or sql file", std::nullopt,
           ValueEncoding::kAnyBytes},
          {"keep", 'k', "", "Keep the downloaded files", std::nullopt, ValueEncoding::kUtf8},
      }};
}

std::variant<Args, cli::Exit> parse_args(const std::vector<std::string>& argv, cli::Styles styles) {
  const cli::CommandSpec command = Args::command();
  auto parsed = cli::parse(command, argv, styles);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) return std::move(*exit);
  auto& values = std::get<cli::ParsedOptions>(parsed).values;

  // The parser always supplies these two (a default and a flag); guard them all the same.
  if (!values[kOutput]) {
    return cli::usage_error("the following required argument was not provided: output",
                            cli::program_name(command, argv), styles.err);
  }
  Args args;
  args.output = std::move(*values[kOutput]);
  args.binary = std::move(values[kBinary]);
  args.input = std::move(values[kInput]);
  // The flag has no default, so a value being present at all means that it was given.
  args.keep = values[kKeep].has_value();
  return args;
}

}  // namespace korvane
