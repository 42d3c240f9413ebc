#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/cli.h"

namespace korvane {

// The parsed command line; read only by the run driver.
struct Args {
  std::string output;                 // "-" is standard output
  std::optional<std::string> binary;  // absent: no compact binary table
  std::optional<std::string> input;   // raw bytes of a path; absent: download the dump
  bool keep = false;

  // The command definition the arguments are parsed against.
  static cli::CommandSpec command();
};

// Parses the process's argument list (program path first) into Args, or decides that the
// process ends: help and version (status 0) or a usage error (status 2).
std::variant<Args, cli::Exit> parse_args(const std::vector<std::string>& argv, cli::Styles styles);

}  // namespace korvane
