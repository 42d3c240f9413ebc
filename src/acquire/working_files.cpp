/*
 * Locks the current directory through a descriptor that the returned WorkingFilesLock then owns,
 * so the caller must keep that object for as long as it writes.
 */
#include "acquire/working_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "support/utf8.h"

namespace korvane {

Result<WorkingFilesLock> lock_working_files() {
  UniqueFd directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return WorkingFilesLock();
  int locked;
  do {
    locked = ::flock(directory.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return WorkingFilesLock(std::move(directory));
  // Only EWOULDBLOCK means another holder; other failures give an empty lock.
  if (errno != EWOULDBLOCK) return WorkingFilesLock();
  auto cwd = current_directory();
  return Error("the working files in " + (cwd ? display_form(*cwd) : std::string(".")) +
               " are in use by another run");
}

}  // namespace korvane
