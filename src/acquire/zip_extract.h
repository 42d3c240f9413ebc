#pragma once

#include <string>

#include "support/error.h"

namespace korvane {

// Extracts the first entry whose name ends in ".sql" (and is a plain relative path) into the
// current directory, after printing "Extracting <archive>...". Returns the written file's
// absolute path.
Result<std::string> extract_zip(const std::string& archive_path);

}  // namespace korvane
