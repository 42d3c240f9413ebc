#pragma once

#include "support/error.h"
#include "support/file.h"

namespace korvane {

// The working files of a run (the downloaded archive and the extracted dump) live in the
// current directory under names that every run there shares. Two runs that wrote them at once
// would truncate, replace or remove each other's files, so a run that writes them first takes
// the current directory for itself: an advisory lock (flock) on the directory, held until the
// run ends, which the kernel lets go however the process ends. No file is made for it.
class WorkingFilesLock {
 public:
  WorkingFilesLock() = default;

 private:
  friend Result<WorkingFilesLock> lock_working_files();
  explicit WorkingFilesLock(UniqueFd directory) : directory_(std::move(directory)) {}

  UniqueFd directory_;
};

// Takes the current directory for this run's working files, without waiting. Fails at once,
// before any file is touched, with "the working files in <directory> are in use by another
// run" where another run holds it. Where the directory cannot be opened or locked at all (a
// file system without locks), the run goes on without the lock, as it always has.
Result<WorkingFilesLock> lock_working_files();

}  // namespace korvane
