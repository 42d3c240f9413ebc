#pragma once

#include <optional>
#include <string>

#include "support/error.h"
#include "support/file.h"

namespace korvane {

// A new file written beside the file it replaces and renamed over it only once it is
// complete, so that a reader of the target sees the old file or the new one, whole, and a
// writer that fails or is killed leaves the old file as it was.
//
// Not copyable. Destroyed without a successful commit(), it removes the new file. A process
// killed before that leaves the new file behind, under a hidden name made of ".", the
// target's name and a random suffix.
class ReplacementFile {
 public:
  // Starts replacing what a write to `path` would reach: a regular file, or nothing yet. A
  // symbolic link is followed, so the file it leads to is replaced and the link stays. The new
  // file gets the permission bits of the file it replaces, and its owner and group where that
  // is allowed; for a new target, 0666 less the umask, as a file created there would.
  //
  // Empty when a replacement is not the right way or not possible, and the caller should
  // write in place: `path` names something else (a device, a FIFO, a directory, standard
  // output through /dev/stdout or /proc/self/fd), the existing file may not be written, or no
  // new file can be made beside it.
  static std::optional<ReplacementFile> begin(const std::string& path);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&& other) noexcept;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Where the bytes go. Valid until commit() or destruction.
  int fd() const { return file_.get(); }

  // The file being replaced, after symbolic links, and the new file's own path.
  const std::string& target() const { return target_; }
  const std::string& temporary_path() const { return temporary_path_; }

  // Closes the new file and renames it over the target. Where the rename is refused (the
  // target is a mount point, or lies in a sticky directory under another owner), the bytes are
  // copied into the target in place instead, as a plain write would have put them. Fails with
  // the operating system's error; the new file is gone afterwards in every case.
  Status commit();

 private:
  ReplacementFile(std::string target, std::string temporary_path, UniqueFd file)
      : target_(std::move(target)),
        temporary_path_(std::move(temporary_path)),
        file_(std::move(file)) {}
  Status copy_in_place();
  void discard();

  std::string target_;
  std::string temporary_path_;  // empty once the new file is renamed or removed
  UniqueFd file_;
};

}  // namespace korvane
