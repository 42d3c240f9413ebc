#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>

#include "support/error.h"
#include "support/file.h"
#include "support/signal_cleanup.h"

namespace korvane {

// How a file the tool writes at a path takes the place of what is there: the outputs, the
// downloaded archive, the dump extracted from an archive file and the dump streamed out of a
// download all follow these rules, and only here are they decided.
//
// The kernel decides what a write to the path may reach: where a name is there, the path is
// opened for writing (created if need be, never truncated), exactly as a plain write by the same
// user would open it, so that its permissions and its rules for links and files in sticky
// folders (fs.protected_symlinks, fs.protected_regular) apply. A path that the kernel refuses
// fails with its error and changes nothing. What it reached is then replaced when it is a
// regular file that belongs to the effective user, has no other name, may be written, and whose
// group the new file can be given, and when following the links of the path's last component
// from its folder finds that very file. Anything else is written in place, through the
// descriptor the kernel gave, truncated as a plain write would: a device, a FIFO, /dev/stdout,
// a file of another user (whom a new file would take it from), a file with other names (which
// would go on showing the old one). A path with no name yet is created by the replacement.
//
// Working files, the archive and the dump in the current directory, take names that come from
// outside. Their path is resolved beneath the current directory: no component, link or ".."
// may lead out of it (the kernel's RESOLVE_BENEATH, or a walk that follows no link where the
// kernel has none). And nothing found in a working file's place is opened and waited on: a
// FIFO, a socket or a device there is replaced, not written; a link that leads to one fails.
//
// A replaced file keeps its owner and group, which are set before its permission bits (a change
// of owner clears the set-ID bits); the set-ID bits are dropped should the owner or group
// differ all the same. A new target gets 0666 less the umask, as a file created there would.
// While it is written, the new file has mode 0600; it takes its final mode once complete.
//
// The new file is made in the target's folder, so that it can take the target's place in one
// rename. While it is written it has no name where the file system allows (O_TMPFILE: ext4,
// xfs, btrfs, tmpfs), so that no kill, not even SIGKILL, leaves it behind; elsewhere it has a
// hidden name, "." + the target's name + "." + a random suffix, made with O_EXCL, which SIGINT,
// SIGTERM and SIGHUP remove (see signal_cleanup.h) and which a kill -9 leaves.
//
// Linux has no call that names an unnamed file over an existing one, so an existing target is
// replaced in two steps: the new file is named beside it (see waiting_name) and renamed over
// it. A kill -9 in the instant between leaves the new file under that name; the next
// replacement of the same target removes it.
//
// commit() never opens the target's name: it links or renames the new file over whatever holds
// the name then, or, where the target found at the start has since gained another name or
// cannot be renamed over (a mount point), copies the bytes into it through the descriptor the
// kernel gave at the start. Otherwise it fails with the rename's error.
//
// A working file is replaced differently where it exists: the old file goes at begin(), as a
// plain write would truncate it, and the new one is named at commit() in the name now free. So
// no rename goes over an existing file, which on ext4 would start writing the new file to the
// disk at once, and the old file's pages are freed on a thread of their own meanwhile: for a
// dump of 150 MB, each of those would cost about a fifth of the extraction. A stopped run then
// leaves neither. The dump streamed out of a download is a working file whose old copy stays
// until the new one is confirmed: should the download fail, the old one is the only dump the
// user has.
enum class ReplacementKind { kOutput, kWorkingFile, kWorkingFileKeptUntilCommit };

// The name beside `target` under which the whole new file on `fd` waits for the rename over
// `target`: "." + the target's name + "." + ten letters and digits made from the file's inode,
// size and modification time. The suffix tells a later run that a file left under such a name
// is one of ours, untouched since: a file that merely looks like it keeps its name. Empty
// where the file cannot be looked at.
std::optional<std::string> waiting_name(const std::string& target, int fd);

class ReplacementFile {
 public:
  // Starts replacing what a write to `path` reaches; empty when the rules above say the path
  // is written in place, or refused.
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

  // Puts the new file in the target's place, as the rules above say. Fails with the operating
  // system's error; the new file has gone, or become the target, in every case.
  Status commit();
  // As commit(), and hands back the file, open for reading, as it stands in the target's place
  // (or the target written in place), on success and failure alike. Empty only where no file
  // could be kept.
  Status commit_keeping(UniqueFd* kept);

 private:
  friend class FileWrite;
  struct Opened;
  static Result<Opened> open(const std::string& path, ReplacementKind kind, bool open_in_place);

  ReplacementFile(UniqueFd dir, std::string name, std::string target, std::string hidden_name,
                  std::string held_path, UniqueFd file, UniqueFd in_place, mode_t final_mode);
  Status put_in_place(UniqueFd* kept);
  Status name_unnamed_file(bool target_exists);
  Status rename_hidden_file();
  Status rename_failed(int error);
  Status give_hidden_name();
  void remove_old(const struct stat& old);
  Status copy_into_target();
  void discard();

  UniqueFd dir_;                // the target's folder
  std::string name_;            // the target's name in it
  std::string target_;          // the target's path, for what the code shows of it
  std::string hidden_name_;     // in dir_, where the file system gives no unnamed file
  RemovedOnSignal held_;        // the hidden name, removed on a signal
  UniqueFd file_;
  UniqueFd in_place_;           // the target as the kernel opened it at the start, if any
  mode_t final_mode_ = 0600;    // the mode the new file takes where it names no old file
  std::jthread freeing_;        // closes the old working file, freeing its pages
};

// A file written at a path of the user's or of our own: through a ReplacementFile where the
// rules above allow, otherwise written in place through the descriptor that opening the path
// as a plain write does gave.
class FileWrite {
 public:
  // Fails with the operating system's error from opening the path as a plain write would, or
  // from resolving a working file's path beneath the current directory.
  static Result<FileWrite> open(const std::string& path,
                                ReplacementKind kind = ReplacementKind::kOutput);

  int fd() const { return replacement_ ? replacement_->fd() : file_.get(); }

  // Puts a replacement in place, or closes a file written in place; reports a failure of
  // either as the operating system's error. Call once; dropped without it, a replacement
  // leaves the target as it was, and a file written in place keeps what was written.
  Status commit();
  // As commit(), and hands back the file written, open for reading (see
  // ReplacementFile::commit_keeping).
  Status commit_keeping(UniqueFd* kept);

 private:
  explicit FileWrite(ReplacementFile replacement) : replacement_(std::move(replacement)) {}
  explicit FileWrite(UniqueFd file) : file_(std::move(file)) {}

  std::optional<ReplacementFile> replacement_;
  UniqueFd file_;
};

}  // namespace korvane
