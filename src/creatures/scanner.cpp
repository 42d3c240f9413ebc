#include "creatures/scanner.h"

#include "support/console.h"
#include "support/utf8.h"

namespace korvane {

Result<CreatureTable> parse_sql_file(const std::string& path) {
  eprint("Parsing SQL file: " + display_form(path) + "\n");
  return Error("scanning SQL dumps is not available yet");
}

}  // namespace korvane
