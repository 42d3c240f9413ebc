#include "acquire/zip_extract.h"

#include "support/console.h"
#include "support/utf8.h"

namespace korvane {

Result<std::string> extract_zip(const std::string& archive_path) {
  eprint("Extracting " + display_form(archive_path) + "...\n");
  return Error("reading ZIP archives is not available yet; extract the .sql file first");
}

}  // namespace korvane
