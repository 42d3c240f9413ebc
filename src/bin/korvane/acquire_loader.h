#pragma once

#include <string>
#include <vector>

#include "acquire/acquire_api.h"
#include "support/error.h"

namespace korvane {

// Loads the module of the download and ZIP roads, once per process, and returns its entry
// points. The module is looked for where the install puts it, relative to the running binary,
// then beside the binary (a build tree). Fails with "cannot load the download and ZIP
// support: <reason>".
Result<const AcquireApi*> load_acquire_api();

// The module's path candidates for a binary in `binary_dir`, in the order they are tried.
std::vector<std::string> acquire_module_candidates(const std::string& binary_dir);

}  // namespace korvane
