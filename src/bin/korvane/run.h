#pragma once

#include <optional>
#include <string>

#include "bin/korvane/args.h"
#include "support/error.h"

namespace korvane {

enum class InputMode { kNetwork, kLocalArchive, kLocalSql };

// No input: download. An input whose file name's extension is exactly "zip": a local
// archive. Anything else: an SQL file. The file's content is never examined.
InputMode choose_input_mode(const std::optional<std::string>& input);

// Runs the stages in order: obtain the dump, scan, filter, write, remove the working files
// of the download road. Any stage's error ends the run at once and is returned unchanged;
// nothing is removed then. Memory that runs out in a stage (or a thread that cannot start)
// is such an error: the system's own.
Status run(const Args& args);

}  // namespace korvane
