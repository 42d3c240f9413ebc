#include "support/replacement_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/utf8.h"

namespace korvane {

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;
constexpr int kNameAttempts = 100;
constexpr size_t kSuffixLength = 6;
constexpr size_t kTagLength = 10;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint64_t kAlphabetSize = sizeof kAlphabet - 1;

bool is_working(ReplacementKind kind) { return kind != ReplacementKind::kOutput; }

// The folder part of `path` without its trailing "/" ("" for a bare name, "/" for the root),
// and the name after it.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

std::string joined(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

int open_retrying(int dir, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// openat2 with RESOLVE_BENEATH, where the kernel has it (5.6 on); -1 with ENOSYS where not.
int open_beneath(int dir, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// Opens `path`, relative to the current folder, so that no component, link or ".." leads out
// of it: with RESOLVE_BENEATH, or where the kernel lacks it, component by component without
// following any link. A way out fails with EXDEV, as RESOLVE_BENEATH does.
int open_under_current_directory(const std::string& path, int flags, mode_t mode) {
  const int fd = open_beneath(AT_FDCWD, path.c_str(), flags, mode);
  if (fd >= 0 || errno != ENOSYS) return fd;
  if (!path.empty() && path.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  UniqueFd dir(open_retrying(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  std::string_view rest = path;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (last) {
      const int out =
          open_retrying(dir.get(), part.empty() ? "." : part.c_str(), flags | O_NOFOLLOW, mode);
      if (out < 0 && errno == ELOOP) errno = EXDEV;
      return out;
    }
    if (!part.empty() && part != ".") {
      UniqueFd next(
          open_retrying(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        struct stat st {};
        if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          errno = EXDEV;
        }
        return -1;
      }
      dir = std::move(next);
    }
    rest.remove_prefix(slash + 1);
  }
}

// The folder `dir` as a descriptor to work in: beneath the current folder for a working file.
Result<UniqueFd> open_directory(const std::string& dir, bool beneath) {
  const std::string path = dir.empty() ? std::string(".") : dir;
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  const int fd =
      beneath ? open_under_current_directory(path, flags, 0) : open_retrying(AT_FDCWD, path.c_str(), flags);
  if (fd < 0) return Error::from_errno(errno);
  return UniqueFd(fd);
}

// Opens `path` as a plain write by this user would (created where nothing is, not truncated),
// so that the kernel's rules decide what it may reach. Without blocking: a FIFO with no reader
// fails with ENXIO instead of waiting for one. A working file's path stays beneath the current
// folder, and is opened for reading too, so that the file can be read back.
int open_as_plain_write(const std::string& path, ReplacementKind kind) {
  const int flags = O_CREAT | O_NONBLOCK | O_CLOEXEC | (is_working(kind) ? O_RDWR : O_WRONLY);
  if (is_working(kind)) return open_under_current_directory(path, flags, 0666);
  return open_retrying(AT_FDCWD, path.c_str(), flags, 0666);
}

// The links in /proc/<pid>/fd (where /dev/stdout and /dev/fd/N lead) name open files, not
// paths: what they read as may be a pipe, a deleted file or another process's view. Writes
// through them go where the descriptor points, so they are never resolved.
bool on_procfs(int dir) {
  struct statfs fs {};
  return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

std::optional<std::string> read_link(int dir, const std::string& name) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// A name in a folder: where a file is, or is to be.
struct Place {
  UniqueFd dir;
  std::string dir_path;  // the folder as a path, for what is shown of it
  std::string name;
};

// Follows the links at `name` in `dir` to the entry they end at, whatever it is. Empty where a
// link cannot be read, lies in /proc, or one of the folders it names cannot be opened.
std::optional<Place> follow_links(int dir, const std::string& dir_path, const std::string& name) {
  Place place{UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0)), dir_path, name};
  if (place.dir.get() < 0) return std::nullopt;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    if (place.name.empty() || place.name == "." || place.name == "..") return std::nullopt;
    if (::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode)) {
      return place;
    }
    if (on_procfs(place.dir.get())) return std::nullopt;
    auto link = read_link(place.dir.get(), place.name);
    if (!link || link->empty()) return std::nullopt;
    auto [link_dir, link_name] = split_path(*link);
    if (!link_dir.empty()) {
      UniqueFd next(open_retrying(link_dir.front() == '/' ? AT_FDCWD : place.dir.get(),
                                  link_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (next.get() < 0) return std::nullopt;
      place.dir = std::move(next);
      place.dir_path = link_dir.front() == '/' ? link_dir : joined(place.dir_path, link_dir);
    }
    place.name = std::move(link_name);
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

// What a hidden name beside the target `name` begins with, "." + its name + ".", the name
// shortened where the whole, with a suffix of `suffix_length`, would exceed the longest name.
std::string hidden_prefix(const std::string& name, size_t suffix_length) {
  std::string shortened = name;
  const size_t room = NAME_MAX - 2 - suffix_length;
  if (shortened.size() > room) shortened.resize(room);
  return "." + shortened + ".";
}

// A hidden name beside the target `name`, with a random suffix.
std::string hidden_name(const std::string& name) {
  return hidden_prefix(name, kSuffixLength) + random_suffix();
}

// Whether the existing file `st` at `name` in `dir` may be replaced by a new file, rather than
// written in place: see the header.
bool may_be_replaced(int dir, const std::string& name, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
         ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) == 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_file_on(int fd, const struct stat& st) {
  struct stat now {};
  return fd >= 0 && ::fstat(fd, &now) == 0 && same_file(now, st);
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

// Removes each file beside the target `name` in `dir` that a run killed in the instant
// between naming its new file and renaming it over the target left under its waiting name (see
// waiting_name): one whose suffix still matches the file, which the rules would let us replace
// (ours, with one name), and which no run still in that instant holds (it keeps its new file
// locked).
void remove_left_waiting(int dir, const std::string& name) {
  const std::string prefix = hidden_prefix(name, kTagLength);
  const int listing = open_retrying(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing), ::closedir);
  if (!entries) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view found = entry->d_name;
    if (found.size() != prefix.size() + kTagLength || !found.starts_with(prefix)) continue;
    const std::string path(found);
    UniqueFd file(open_retrying(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !may_be_replaced(dir, path, st) ||
        found.substr(prefix.size()) != identity_tag(st) ||
        ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    struct stat named {};
    if (::fstatat(dir, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, st)) {
      ::unlinkat(dir, path.c_str(), 0);
    }
  }
}

// Gives the new file on `fd` the owner and group of the file `old`. False where they cannot be
// given.
bool take_owner(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  return (now.st_uid == old.st_uid && now.st_gid == old.st_gid) ||
         ::fchown(fd, old.st_uid, old.st_gid) == 0;
}

// The permission bits that the new file on `fd` takes from the file `old`: the set-ID bits
// belong to the owner and group they were given under, and go where those differ.
mode_t mode_taken_from(int fd, const struct stat& old) {
  mode_t mode = old.st_mode & 07777;
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    mode &= ~mode_t{S_ISUID | S_ISGID};
  }
  return mode;
}

// The process's file-creation mask, read without changing it where /proc tells it.
mode_t creation_mask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

struct NewFile {
  UniqueFd fd;
  std::string hidden_name;  // empty: the file has no name
};

// Creates a file with a hidden name beside the target `name` in `dir`, mode 0600, with O_EXCL
// so that nothing already there is opened.
std::optional<NewFile> create_hidden(int dir, const std::string& name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = hidden_name(name);
    const int fd = open_retrying(dir, candidate.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return NewFile{UniqueFd(fd), std::move(candidate)};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Creates the new file in `dir`, unnamed where the file system allows, mode 0600.
std::optional<NewFile> create_beside(int dir, const std::string& name) {
  const int fd = open_retrying(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Locked while this run lives, so that no other run takes it for one a kill left waiting.
    ::flock(fd, LOCK_EX | LOCK_NB);
    return NewFile{UniqueFd(fd), std::string()};
  }
  // Not offered by this file system (or kernel): a hidden name instead.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::nullopt;
  return create_hidden(dir, name);
}

// Gives the unnamed file on `fd` the name `name` in `dir`, which must not exist. Through /proc,
// which any process may use; AT_EMPTY_PATH needs a privilege, and serves where /proc is missing.
bool link_unnamed(int fd, int dir, const std::string& name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  const int proc_errno = errno;
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno != EEXIST) errno = proc_errno;
  return false;
}

// Copies the whole file on `in` over the contents of the file on `out`.
Status copy_file_contents(int in, int out) {
  if (::ftruncate(out, 0) != 0) return Error::from_errno(errno);
  std::vector<char> buf(1 << 16);
  for (uint64_t offset = 0;;) {
    auto n = pread_all(in, buf.data(), buf.size(), offset);
    if (!n) return std::move(n).error();
    if (*n == 0) return {};
    if (Status s = pwrite_all(out, {buf.data(), *n}, offset); !s) return s;
    offset += *n;
  }
}

// Makes the descriptor of a file written in place block as a plain write's would.
void make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

std::optional<std::string> waiting_name(const std::string& target, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  auto [dir, name] = split_path(target);
  return joined(dir, hidden_prefix(name, kTagLength) + identity_tag(st));
}

// What opening a path to write gives: a replacement, or the file to write in place.
struct ReplacementFile::Opened {
  std::optional<ReplacementFile> replacement;
  UniqueFd in_place;
};

Result<ReplacementFile::Opened> ReplacementFile::open(const std::string& path,
                                                      ReplacementKind kind, bool open_in_place) {
  const bool working = is_working(kind);
  // Written in place: what the kernel opened, truncated as a plain write truncates a regular
  // file. Where the caller only asks whether there is a replacement, nothing.
  const auto in_place = [&](UniqueFd fd) -> Result<Opened> {
    if (!open_in_place) return Opened{};
    struct stat st {};
    if (fd.get() < 0) {
      // A FIFO with no reader yet: the plain write waits for one, and so does this.
      fd = UniqueFd(open_retrying(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
      if (fd.get() < 0) return Error::from_errno(errno);
    } else if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::ftruncate(fd.get(), 0) != 0) {
      return Error::from_errno(errno);
    }
    make_blocking(fd.get());
    return Opened{std::nullopt, std::move(fd)};
  };
  // The kernel's open of the path; a FIFO with no reader yet is no error (ENXIO), but a file
  // to write in place that is not open yet.
  int open_errno = 0;
  const auto opened_plainly = [&]() -> Result<UniqueFd> {
    const int fd = open_as_plain_write(path, kind);
    open_errno = fd < 0 ? errno : 0;
    if (fd < 0) return Error::from_errno(open_errno);
    return UniqueFd(fd);
  };
  const auto not_regular = [&] {
    return Error("cannot write " + display_form(path) + ": it is not a regular file");
  };

  auto [dir_path, name] = split_path(path);
  if (name.empty() || name == "." || name == "..") {
    // A folder: the plain write's own error.
    auto fd = opened_plainly();
    if (!fd) return std::move(fd).error();
    if (working) return not_regular();
    return in_place(std::move(*fd));
  }
  auto dir = open_directory(dir_path, working);
  if (!dir) return std::move(dir).error();

  struct stat st {};
  std::optional<struct stat> existing;
  UniqueFd reached;  // what the kernel opened at the path, where a name is there
  Place place{std::move(*dir), dir_path, name};
  if (::fstatat(place.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Error::from_errno(errno);
    // Nothing there: the replacement creates it.
  } else if (working && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    // A FIFO, a socket or a device in a working file's place is never opened: the new file is
    // renamed over it (a folder refuses that, with its error).
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
  } else {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      if (!open_in_place) return Opened{};
    }
    auto fd = opened_plainly();
    if (!fd) {
      if (!working && open_errno == ENXIO) {
        return in_place(UniqueFd());
      }
      return std::move(fd).error();
    }
    reached = std::move(*fd);
    struct stat reached_st {};
    if (::fstat(reached.get(), &reached_st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(reached_st.st_mode)) {
      if (working) return not_regular();
      return in_place(std::move(reached));
    }
    // The entry that holds what the kernel reached, found by following the links ourselves: it
    // is replaced only if it is that very file.
    if (S_ISLNK(st.st_mode)) {
      auto followed = follow_links(place.dir.get(), place.dir_path, name);
      if (!followed) return in_place(std::move(reached));
      place = std::move(*followed);
    }
    if (::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(st, reached_st) || !may_be_replaced(place.dir.get(), place.name, st)) {
      return in_place(std::move(reached));
    }
    existing = st;
  }

  auto created = create_beside(place.dir.get(), place.name);
  if (!created) {
    if (reached.get() >= 0) return in_place(std::move(reached));
    return Error::from_errno(errno);
  }
  mode_t final_mode = 0666 & ~creation_mask();
  if (existing) {
    // A file whose owner and group the new one cannot take is written in place, keeping them.
    if (!take_owner(created->fd.get(), *existing)) return in_place(std::move(reached));
    final_mode = mode_taken_from(created->fd.get(), *existing);
    if (created->hidden_name.empty()) remove_left_waiting(place.dir.get(), place.name);
  }
  const std::string held =
      created->hidden_name.empty() ? std::string() : joined(place.dir_path, created->hidden_name);
  ReplacementFile file(std::move(place.dir), place.name, joined(place.dir_path, place.name),
                       std::move(created->hidden_name), held, std::move(created->fd),
                       std::move(reached), final_mode);
  if (kind == ReplacementKind::kWorkingFile && existing) file.remove_old(*existing);
  return Opened{std::move(file), UniqueFd()};
}

ReplacementFile::ReplacementFile(UniqueFd dir, std::string name, std::string target,
                                 std::string hidden_name, std::string held_path, UniqueFd file,
                                 UniqueFd in_place, mode_t final_mode)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      target_(std::move(target)),
      hidden_name_(std::move(hidden_name)),
      held_(held_path.empty() ? RemovedOnSignal() : RemovedOnSignal(held_path)),
      file_(std::move(file)),
      in_place_(std::move(in_place)),
      final_mode_(final_mode) {}

std::optional<ReplacementFile> ReplacementFile::begin(const std::string& path,
                                                      ReplacementKind kind) {
  auto opened = open(path, kind, /*open_in_place=*/false);
  if (!opened || !opened->replacement) return std::nullopt;
  return std::move(opened->replacement);
}

void ReplacementFile::remove_old(const struct stat& old) {
  // Held only if it is still the file looked at: never a FIFO that would block the open.
  UniqueFd held(
      open_retrying(dir_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (held.get() < 0 || ::fstat(held.get(), &st) != 0 || !same_file(st, old)) {
    return;  // it changed meanwhile: commit() replaces what is there then
  }
  if (::unlinkat(dir_.get(), name_.c_str(), 0) != 0) return;
  // The kernel's descriptor named the old file, which is gone: nothing is written through it.
  in_place_.reset();
  try {
    freeing_ = std::jthread([fd = std::move(held)]() mutable { fd.reset(); });
  } catch (const std::system_error&) {
    // No thread: it is closed here.
  }
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      hidden_name_(std::exchange(other.hidden_name_, std::string())),
      held_(std::move(other.held_)),
      file_(std::move(other.file_)),
      in_place_(std::move(other.in_place_)),
      final_mode_(other.final_mode_),
      freeing_(std::move(other.freeing_)) {}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    target_ = std::move(other.target_);
    hidden_name_ = std::exchange(other.hidden_name_, std::string());
    held_ = std::move(other.held_);
    file_ = std::move(other.file_);
    in_place_ = std::move(other.in_place_);
    final_mode_ = other.final_mode_;
    freeing_ = std::move(other.freeing_);
  }
  return *this;
}

void ReplacementFile::discard() {
  if (freeing_.joinable()) freeing_.join();
  file_.reset();
  in_place_.reset();
  if (!hidden_name_.empty() && dir_.get() >= 0) ::unlinkat(dir_.get(), hidden_name_.c_str(), 0);
  held_.release();
  hidden_name_.clear();
}

Status ReplacementFile::commit() { return commit_keeping(nullptr); }

Status ReplacementFile::commit_keeping(UniqueFd* kept) {
  Status s = put_in_place(kept);
  discard();
  return s;
}

Status ReplacementFile::put_in_place(UniqueFd* kept) {
  // What holds the name now: it may have changed while the file was written.
  struct stat st {};
  const bool exists = ::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return Error::from_errno(errno);
  const bool ours = exists && may_be_replaced(dir_.get(), name_, st);
  const bool found_at_start = exists && is_file_on(in_place_.get(), st);
  // The target found at the start, which may no longer be replaced (it has gained a name), or
  // whose owner and group the new file cannot take: the bytes go into it.
  if (found_at_start && (!ours || !take_owner(file_.get(), st))) {
    Status s = copy_into_target();
    if (kept != nullptr) *kept = std::move(in_place_);
    return s;
  }
  const mode_t mode = ours ? mode_taken_from(file_.get(), st) : final_mode_;
  if (::fchmod(file_.get(), mode) != 0) return Error::from_errno(errno);
  if (kept != nullptr) {
    // The same file, open for reading and writing, whatever name it ends under.
    *kept = UniqueFd(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
  }
  if (hidden_name_.empty()) return name_unnamed_file(exists);
  return rename_hidden_file();
}

Status ReplacementFile::rename_hidden_file() {
  // Where writes are sent on at close (a network file system), close reports the ones that
  // failed. The file is not synced: the rename alone keeps a reader or a failed run from
  // seeing half a document, and a sync here would wait for every byte written before it, such
  // as the whole dump just extracted beside it, to reach the disk.
  if (::close(file_.release()) != 0) return Error::from_errno(errno);
  if (::renameat(dir_.get(), hidden_name_.c_str(), dir_.get(), name_.c_str()) == 0) {
    hidden_name_.clear();
    return {};
  }
  return rename_failed(errno);
}

Status ReplacementFile::name_unnamed_file(bool target_exists) {
  // Nothing there: the file is named where it belongs, whole.
  if (!target_exists) {
    if (link_unnamed(file_.get(), dir_.get(), name_)) {
      if (::close(file_.release()) != 0) return Error::from_errno(errno);
      return {};
    }
    if (errno != EEXIST) return give_hidden_name();
  }
  // An existing file is replaced in one rename, from a hidden name held only in between: its
  // waiting name, so that should a kill come in that instant, the next run knows the file for
  // what it is; a random one should that name be taken.
  const std::optional<std::string> waiting = waiting_name(name_, file_.get());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string hidden = attempt == 0 && waiting ? *waiting : hidden_name(name_);
    RemovedOnSignal held(joined(split_path(target_).first, hidden));
    if (!link_unnamed(file_.get(), dir_.get(), hidden)) {
      if (errno == EEXIST) continue;
      return give_hidden_name();
    }
    if (::renameat(dir_.get(), hidden.c_str(), dir_.get(), name_.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(dir_.get(), hidden.c_str(), 0);
      return rename_failed(error);
    }
    if (::close(file_.release()) != 0) return Error::from_errno(errno);
    return {};
  }
  return give_hidden_name();
}

Status ReplacementFile::give_hidden_name() {
  // The unnamed file cannot be named (no /proc, and no privilege for AT_EMPTY_PATH): its bytes
  // go to a new file of a hidden name, which is renamed over the target.
  auto hidden = create_hidden(dir_.get(), name_);
  if (!hidden) return Error::from_errno(errno);
  hidden_name_ = std::move(hidden->hidden_name);
  held_ = RemovedOnSignal(joined(split_path(target_).first, hidden_name_));
  if (Status s = copy_file_contents(file_.get(), hidden->fd.get()); !s) return s;
  if (::fchmod(hidden->fd.get(), final_mode_) != 0) return Error::from_errno(errno);
  file_ = std::move(hidden->fd);
  return rename_hidden_file();
}

Status ReplacementFile::rename_failed(int error) {
  // A target that cannot be renamed over (a mount point, a file in a sticky folder under
  // another owner) is written in place where it is still the file the kernel opened at the
  // start; otherwise the rename's refusal is the error.
  struct stat st {};
  if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      is_file_on(in_place_.get(), st)) {
    return copy_into_target();
  }
  return Error::from_errno(error);
}

Status ReplacementFile::copy_into_target() {
  UniqueFd reopened;
  int in = file_.get();
  if (in < 0) {
    reopened = UniqueFd(open_retrying(dir_.get(), hidden_name_.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (reopened.get() < 0) return Error::from_errno(errno);
    in = reopened.get();
  }
  return copy_file_contents(in, in_place_.get());
}

Result<FileWrite> FileWrite::open(const std::string& path, ReplacementKind kind) {
  auto opened = ReplacementFile::open(path, kind, /*open_in_place=*/true);
  if (!opened) return std::move(opened).error();
  if (opened->replacement) return FileWrite(std::move(*opened->replacement));
  return FileWrite(std::move(opened->in_place));
}

Status FileWrite::commit() { return commit_keeping(nullptr); }

Status FileWrite::commit_keeping(UniqueFd* kept) {
  if (replacement_) {
    Status s = replacement_->commit_keeping(kept);
    replacement_.reset();
    return s;
  }
  if (file_.get() < 0) return {};
  if (kept != nullptr) {
    *kept = UniqueFd(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
  }
  if (::close(file_.release()) != 0) return Error::from_errno(errno);
  return {};
}

}  // namespace korvane
