#include "support/replacement_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane {

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;
constexpr int kNameAttempts = 100;
constexpr size_t kSuffixLength = 6;
constexpr size_t kTagLength = 10;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint64_t kAlphabetSize = sizeof kAlphabet - 1;

// The directory part of `path` with its trailing "/", or "" for a bare name.
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The links in /proc/<pid>/fd (where /dev/stdout and /dev/fd/N lead) name open files, not
// paths: what they read as may be a pipe, a deleted file or another process's view. Writes
// through them go where the descriptor points, so they are never resolved.
bool on_procfs(const std::string& directory) {
  struct statfs fs {};
  return ::statfs(directory.empty() ? "." : directory.c_str(), &fs) == 0 &&
         fs.f_type == PROC_SUPER_MAGIC;
}

std::optional<std::string> read_link(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

struct Target {
  std::string path;
  std::optional<struct stat> existing;
};

// Follows `path` through symbolic links to what a write would reach: an existing regular
// file, or a name where nothing is yet. Empty for anything else.
std::optional<Target> resolve_target(std::string path) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    const std::string name = base_name_of(path);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Target{path, std::nullopt};
      return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) return Target{path, st};
    if (!S_ISLNK(st.st_mode) || on_procfs(directory_of(path))) return std::nullopt;
    auto link = read_link(path);
    if (!link || link->empty()) return std::nullopt;
    path = (*link)[0] == '/' ? *link : directory_of(path) + *link;
  }
  return std::nullopt;
}

std::string random_suffix() {
  unsigned char bytes[kSuffixLength];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness, not secrecy, is what the name needs; O_EXCL catches a collision.
    uint64_t seed =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32);
    for (auto& b : bytes) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += kAlphabet[b % kAlphabetSize];
  return suffix;
}

// What a hidden name beside `target` begins with, "." + its name + ".", the name shortened
// where the whole, with a suffix of `suffix_length`, would exceed the longest file name.
std::string hidden_prefix(const std::string& target, size_t suffix_length) {
  std::string name = base_name_of(target);
  const size_t room = NAME_MAX - 2 - suffix_length;
  if (name.size() > room) name.resize(room);
  return "." + name + ".";
}

// A hidden name beside `target`, with a random suffix.
std::string hidden_name(const std::string& target) {
  return directory_of(target) + hidden_prefix(target, kSuffixLength) + random_suffix();
}

// Whether the existing file `st` at `path` may be replaced by a new file, rather than written
// in place: see the header.
bool may_be_replaced(const std::string& path, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
         ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// The waiting name's suffix for the file `st`: a hash of what any change to the file would
// change (its inode, size and modification time), in kTagLength letters and digits.
std::string identity_tag(const struct stat& st) {
  uint64_t h = 0;
  for (const uint64_t v :
       {static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
        static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_mtim.tv_nsec)}) {
    // splitmix64's finaliser over each value in turn
    h = (h ^ v) + 0x9e3779b97f4a7c15u;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9u;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebu;
    h ^= h >> 31;
  }
  std::string tag;
  for (size_t i = 0; i < kTagLength; ++i, h /= kAlphabetSize) tag += kAlphabet[h % kAlphabetSize];
  return tag;
}

// Removes each file beside `target` that a run killed in the instant between naming its new
// file and renaming it over `target` left under its waiting name (see waiting_name): one
// whose suffix still matches the file, which the rules would let us replace (ours, with one
// name), and which no run still in that instant holds (it keeps its new file locked).
void remove_left_waiting(const std::string& target) {
  const std::string directory = directory_of(target);
  const std::string prefix = hidden_prefix(target, kTagLength);
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(
      ::opendir(directory.empty() ? "." : directory.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + kTagLength || !name.starts_with(prefix)) continue;
    const std::string path = directory + std::string(name);
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !may_be_replaced(path, st) ||
        name.substr(prefix.size()) != identity_tag(st) ||
        ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino) {
      ::unlink(path.c_str());
    }
  }
}

// Gives the new file on `fd` the owner, group and permission bits of the file `old`: the owner
// first, since a change of owner clears the set-ID bits. False where the owner or group cannot
// be given, or the bits cannot be set.
bool take_attributes(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      (::fchown(fd, old.st_uid, old.st_gid) != 0 || ::fstat(fd, &now) != 0)) {
    return false;
  }
  mode_t mode = old.st_mode & 07777;
  // Set-ID bits belong to the owner and group they were given under.
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) mode &= ~mode_t{S_ISUID | S_ISGID};
  return ::fchmod(fd, mode) == 0;
}

struct NewFile {
  UniqueFd fd;
  std::string hidden_path;  // empty: the file has no name
};

// Creates the new file in the directory of `target`, unnamed where the file system allows.
// Mode 0666, which the kernel reduces by the umask exactly as for a file created at `target`.
std::optional<NewFile> create_beside(const std::string& target) {
  const std::string directory = directory_of(target);
  int fd =
      ::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // Locked while this run lives, so that no other run takes it for one a kill left waiting.
    ::flock(fd, LOCK_EX | LOCK_NB);
    return NewFile{UniqueFd(fd), std::string()};
  }
  // Not offered by this file system (or kernel): a hidden name instead.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::nullopt;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = hidden_name(target);
    fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return NewFile{UniqueFd(fd), std::move(candidate)};
    if (errno != EEXIST && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

// Gives the unnamed file on `fd` the name `path`, which must not exist. Through /proc, which
// any process may use; AT_EMPTY_PATH needs a privilege, and serves where /proc is missing.
bool link_unnamed(int fd, const std::string& path) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  const int proc_errno = errno;
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno != EEXIST) errno = proc_errno;
  return false;
}

}  // namespace

std::optional<std::string> waiting_name(const std::string& target, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return directory_of(target) + hidden_prefix(target, kTagLength) + identity_tag(st);
}

std::optional<ReplacementFile> ReplacementFile::begin(const std::string& path,
                                                      ReplacementKind kind) {
  auto target = resolve_target(path);
  if (!target) return std::nullopt;
  if (target->existing && !may_be_replaced(target->path, *target->existing)) return std::nullopt;
  auto created = create_beside(target->path);
  if (!created) return std::nullopt;
  if (created->hidden_path.empty()) remove_left_waiting(target->path);
  ReplacementFile file(std::move(target->path), std::move(created->hidden_path),
                       std::move(created->fd));
  // A file whose group the new one cannot take is written in place, keeping it.
  if (target->existing && !take_attributes(file.fd(), *target->existing)) return std::nullopt;
  if (kind == ReplacementKind::kWorkingFile && target->existing) {
    file.remove_old(*target->existing);
  }
  return file;
}

void ReplacementFile::remove_old(const struct stat& old) {
  // Held only if it is still the file looked at: never a FIFO that would block the open.
  UniqueFd held(::open(target_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (held.get() < 0 || ::fstat(held.get(), &st) != 0 || st.st_dev != old.st_dev ||
      st.st_ino != old.st_ino) {
    return;  // it changed meanwhile: commit() replaces what is there then
  }
  if (::unlink(target_.c_str()) != 0) return;
  try {
    freeing_ = std::jthread([fd = std::move(held)]() mutable { fd.reset(); });
  } catch (const std::system_error&) {
    // No thread: it is closed here.
  }
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_path_(std::exchange(other.temporary_path_, std::string())),
      held_(std::move(other.held_)),
      file_(std::move(other.file_)),
      freeing_(std::move(other.freeing_)) {}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_path_ = std::exchange(other.temporary_path_, std::string());
    held_ = std::move(other.held_);
    file_ = std::move(other.file_);
    freeing_ = std::move(other.freeing_);
  }
  return *this;
}

void ReplacementFile::discard() {
  if (freeing_.joinable()) freeing_.join();
  file_.reset();
  if (!temporary_path_.empty()) ::unlink(temporary_path_.c_str());
  held_.release();
  temporary_path_.clear();
}

Status ReplacementFile::commit() {
  Status s = put_in_place();
  discard();
  return s;
}

Status ReplacementFile::put_in_place() {
  // The rules again, on what is there now: it may have changed while the file was written.
  struct stat st {};
  const bool exists = ::lstat(target_.c_str(), &st) == 0;
  if (exists) {
    if (!may_be_replaced(target_, st) || !take_attributes(file_.get(), st)) {
      return copy_in_place();
    }
  } else if (errno != ENOENT) {
    return copy_in_place();
  }
  if (temporary_path_.empty()) return link_unnamed_file(exists);
  // Where writes are sent on at close (a network file system), close reports the ones that
  // failed. The file is not synced: the rename alone keeps a reader or a failed run from
  // seeing half a document, and a sync here would wait for every byte written before it, such
  // as the whole dump just extracted beside it, to reach the disk.
  if (::close(file_.release()) != 0) return Error::from_errno(errno);
  if (::rename(temporary_path_.c_str(), target_.c_str()) == 0) {
    temporary_path_.clear();
    return {};
  }
  return copy_in_place();
}

Status ReplacementFile::link_unnamed_file(bool target_exists) {
  // Nothing there: the file is named where it belongs, whole.
  if (!target_exists) {
    if (link_unnamed(file_.get(), target_)) {
      if (::close(file_.release()) != 0) return Error::from_errno(errno);
      return {};
    }
    if (errno != EEXIST) return copy_in_place();
  }
  // An existing file is replaced in one rename, from a hidden name held only in between: its
  // waiting name, so that should a kill come in that instant, the next run knows the file for
  // what it is; a random one should that name be taken.
  const std::optional<std::string> waiting = waiting_name(target_, file_.get());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string hidden = attempt == 0 && waiting ? *waiting : hidden_name(target_);
    RemovedOnSignal held(hidden);
    if (!link_unnamed(file_.get(), hidden)) {
      if (errno == EEXIST) continue;
      return copy_in_place();
    }
    if (::rename(hidden.c_str(), target_.c_str()) != 0) {
      ::unlink(hidden.c_str());
      return copy_in_place();
    }
    if (::close(file_.release()) != 0) return Error::from_errno(errno);
    return {};
  }
  return copy_in_place();
}

Status ReplacementFile::copy_in_place() {
  UniqueFd reopened;
  int in = file_.get();
  if (in < 0) {
    auto opened = open_for_reading(temporary_path_);
    if (!opened) return std::move(opened).error();
    reopened = std::move(*opened);
    in = reopened.get();
  }
  auto out = create_file(target_);
  if (!out) return std::move(out).error();
  std::vector<char> buf(1 << 16);
  for (uint64_t offset = 0;;) {
    auto n = pread_all(in, buf.data(), buf.size(), offset);
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    if (Status s = write_all(out->get(), {buf.data(), *n}); !s) return s;
    offset += *n;
  }
  if (::close(out->release()) != 0) return Error::from_errno(errno);
  return {};
}

Result<FileWrite> FileWrite::open(const std::string& path, ReplacementKind kind) {
  if (auto replacement = ReplacementFile::begin(path, kind)) {
    return FileWrite(std::move(*replacement));
  }
  auto file = create_file(path);
  if (!file) return std::move(file).error();
  return FileWrite(std::move(*file));
}

Status FileWrite::commit() {
  if (replacement_) {
    Status s = replacement_->commit();
    replacement_.reset();
    return s;
  }
  if (file_.get() >= 0 && ::close(file_.release()) != 0) return Error::from_errno(errno);
  return {};
}

}  // namespace korvane
