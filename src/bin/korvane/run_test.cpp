/*
 * Checks that the input mode follows from the spelling of the path alone, so none of the named
 * files need exist.
 */
#include "bin/korvane/run.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(InputMode, ExtensionMustBeExactlyZip) {
  struct Case {
    std::optional<std::string> input;
    InputMode mode;
  };
  // The last extension counts, so "a.tar.zip" is an archive and "dump.zip.sql" is not. A trailing
  // slash is ignored, and the leading dot of ".zip" begins a name, not an extension.
  const Case cases[] = {
      {std::nullopt, InputMode::kNetwork},
      {"dump.zip", InputMode::kLocalArchive},
      {"a.tar.zip", InputMode::kLocalArchive},
      {"dir/dump.zip", InputMode::kLocalArchive},
      {"dump.zip/", InputMode::kLocalArchive},
      {"dump.ZIP", InputMode::kLocalSql},
      {"dump.zip.sql", InputMode::kLocalSql},
      {".zip", InputMode::kLocalSql},
      {"dir/.zip", InputMode::kLocalSql},
      {"dump", InputMode::kLocalSql},
      {"..", InputMode::kLocalSql},
      {"dump.zipx", InputMode::kLocalSql},
      {"", InputMode::kLocalSql},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("(none)"));
    EXPECT_EQ(choose_input_mode(c.input), c.mode);
  }
}

}  // namespace
}  // namespace korvane
