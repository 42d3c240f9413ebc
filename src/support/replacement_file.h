#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>

#include "support/error.h"
#include "support/file.h"
#include "support/signal_cleanup.h"

namespace korvane {

// How a file the tool writes at a path takes the place of what is there: the outputs, the dump
// extracted from an archive file and the dump streamed out of a download all follow these
// rules, and only here are they decided.
//
// What a write to the path reaches is found by following symbolic links (never those in
// /proc, which name open files). It is replaced when it is nothing yet, or a regular file that
// belongs to the effective user, has no other name, may be written, and whose group the new
// file can be given. Anything else is written in place, created or truncated as a plain write
// would: a device, a FIFO, a directory, /dev/stdout, a file of another user (whom a new file
// would take it from), a file with other names (which would go on showing the old one), a file
// we may not write (where the plain write fails as it always has), a name in a directory where
// no new file can be made.
//
// A replaced file keeps its owner and group, which are set before its permission bits (a change
// of owner clears the set-ID bits); the set-ID bits are dropped should the owner or group
// differ all the same. A new target gets 0666 less the umask, as a file created there would.
//
// The new file is made in the target's directory, so that it can take the target's place in
// one rename. While it is written it has no name where the file system allows (O_TMPFILE:
// ext4, xfs, btrfs, tmpfs), so that no kill, not even SIGKILL, leaves it behind; elsewhere it
// has a hidden name, "." + the target's name + "." + a random suffix, which SIGINT, SIGTERM and
// SIGHUP remove (see signal_cleanup.h) and which a kill -9 leaves.
//
// Linux has no call that names an unnamed file over an existing one, so an existing target is
// replaced in two steps: the new file is named beside it (see waiting_name) and renamed over
// it. A kill -9 in the instant between leaves the new file under that name; the next
// replacement of the same target removes it.
//
// A working file, one the tool can make again (the dump extracted from an archive), is
// replaced differently where it exists: the old file goes at begin(), as a plain write would
// truncate it, and the new one is named at commit() in the name now free. So no rename goes
// over an existing file, which on ext4 would start writing the new file to the disk at once,
// and the old file's pages are freed on a thread of their own meanwhile: for a dump of 150 MB,
// each of those would cost about a fifth of the extraction. A stopped run then leaves neither.
enum class ReplacementKind { kOutput, kWorkingFile };

// The name beside `target` under which the whole new file on `fd` waits for the rename over
// `target`: "." + the target's name + "." + ten letters and digits made from the file's inode,
// size and modification time. The suffix tells a later run that a file left under such a name
// is one of ours, untouched since: a file that merely looks like it keeps its name. Empty
// where the file cannot be looked at.
std::optional<std::string> waiting_name(const std::string& target, int fd);

class ReplacementFile {
 public:
  // Starts replacing what a write to `path` reaches; empty when the rules above say the path
  // is written in place.
  static std::optional<ReplacementFile> begin(const std::string& path,
                                              ReplacementKind kind = ReplacementKind::kOutput);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&& other) noexcept;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Without a successful commit(), the new file goes and the target stays as it was.
  ~ReplacementFile() { discard(); }

  // Where the bytes go, opened for reading and writing. Valid until commit() or destruction.
  int fd() const { return file_.get(); }

  // The file being replaced, after symbolic links.
  const std::string& target() const { return target_; }

  // Puts the new file in the target's place. The rules are applied again to what is there
  // now: where it may no longer be replaced, or the rename is refused (the target is a mount
  // point, or lies in a sticky directory under another owner), the bytes are copied into the
  // target in place, as a plain write would have put them. Fails with the operating system's
  // error; the new file has gone, or become the target, in every case.
  Status commit();

 private:
  ReplacementFile(std::string target, std::string temporary_path, UniqueFd file)
      : target_(std::move(target)),
        temporary_path_(std::move(temporary_path)),
        held_(temporary_path_.empty() ? RemovedOnSignal() : RemovedOnSignal(temporary_path_)),
        file_(std::move(file)) {}
  Status put_in_place();
  Status link_unnamed_file(bool target_exists);
  void remove_old(const struct stat& old);
  Status copy_in_place();
  void discard();

  std::string target_;
  std::string temporary_path_;  // the hidden name, where the file system gives no unnamed file
  RemovedOnSignal held_;        // the hidden name, removed on a signal
  UniqueFd file_;
  std::jthread freeing_;  // closes the old working file, freeing its pages
};

// A file written at a path of the user's or of our own: through a ReplacementFile where the
// rules above allow, otherwise created or truncated in place.
class FileWrite {
 public:
  // Fails with the operating system's error from creating the file in place.
  static Result<FileWrite> open(const std::string& path,
                                ReplacementKind kind = ReplacementKind::kOutput);

  int fd() const { return replacement_ ? replacement_->fd() : file_.get(); }

  // Puts a replacement in place, or closes a file written in place; reports a failure of
  // either as the operating system's error. Call once; dropped without it, a replacement
  // leaves the target as it was, and a file written in place keeps what was written.
  Status commit();

 private:
  explicit FileWrite(ReplacementFile replacement) : replacement_(std::move(replacement)) {}
  explicit FileWrite(UniqueFd file) : file_(std::move(file)) {}

  std::optional<ReplacementFile> replacement_;
  UniqueFd file_;
};

}  // namespace korvane
