// The command line: any list of words (the input split at NUL bytes, the program path first)
// parses into Args, or ends in help or version (status 0, standard output) or a usage error
// (status 2, standard error, in the parser's report form). Nothing else, and no crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/korvane/args.h"
#include "fuzz/fuzz_support.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvane::fuzz::check;
  using korvane::fuzz::fail;
  std::vector<std::string> argv;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty()) {
    size_t from = 0;
    for (;;) {
      const size_t nul = input.find('\0', from);
      argv.emplace_back(input.substr(from, nul - from));
      if (nul == std::string_view::npos) break;
      from = nul + 1;
    }
  }

  for (const auto emphasis : {korvane::cli::Emphasis::kPlain, korvane::cli::Emphasis::kStyled}) {
    const auto parsed = korvane::parse_args(argv, korvane::cli::Styles{emphasis, emphasis});
    if (const auto* args = std::get_if<korvane::Args>(&parsed)) {
      check(korvane::is_valid_utf8(args->output), "output is not UTF-8");
      check(!args->binary || korvane::is_valid_utf8(*args->binary), "binary is not UTF-8");
      continue;
    }
    const auto& exit = std::get<korvane::cli::Exit>(parsed);
    if (exit.status == 0) {
      check(exit.stream == korvane::cli::Stream::kStdout, "help or version on standard error");
    } else if (exit.status == 2) {
      check(exit.stream == korvane::cli::Stream::kStderr, "a usage error on standard output");
      if (emphasis == korvane::cli::Emphasis::kPlain) {
        constexpr std::string_view kEnd = "\n\nFor more information, try '--help'.\n";
        const std::string& text = exit.text;
        check(text.rfind("error: ", 0) == 0, "a usage error that does not begin with \"error: \"");
        check(text.size() >= kEnd.size() &&
                  text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) == 0,
              "a usage error without the closing line");
        check(text.find("\n\nUsage: ") != std::string::npos, "a usage error without usage");
      }
    } else {
      fail("exit status " + std::to_string(exit.status));
    }
  }
  return 0;
}
