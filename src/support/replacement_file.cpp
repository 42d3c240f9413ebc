#include "support/replacement_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvane {

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;
constexpr int kNameAttempts = 100;
constexpr size_t kSuffixLength = 6;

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
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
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
  for (unsigned char b : bytes) suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
  return suffix;
}

// Creates a new file with a hidden name beside `target`: "." + its name + "." + a random
// suffix, the name shortened where that would exceed the longest file name. Mode 0666, which
// the kernel reduces by the umask exactly as for a file created at `target` itself.
std::optional<std::pair<std::string, UniqueFd>> create_beside(const std::string& target) {
  std::string name = base_name_of(target);
  const size_t room = NAME_MAX - 2 - kSuffixLength;
  if (name.size() > room) name.resize(room);
  const std::string prefix = directory_of(target) + "." + name + ".";
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = prefix + random_suffix();
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(std::move(candidate), UniqueFd(fd));
    if (errno != EEXIST && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReplacementFile> ReplacementFile::begin(const std::string& path) {
  auto target = resolve_target(path);
  if (!target) return std::nullopt;
  // A file we may not write is left to the plain write, which fails as it always has.
  if (target->existing && ::faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::nullopt;
  }
  auto created = create_beside(target->path);
  if (!created) return std::nullopt;
  ReplacementFile file(std::move(target->path), std::move(created->first),
                       std::move(created->second));
  if (target->existing) {
    const struct stat& st = *target->existing;
    // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(file.fd(), st.st_uid, st.st_gid) != 0) {
      (void)::fchown(file.fd(), static_cast<uid_t>(-1), st.st_gid);
    }
    if (::fchmod(file.fd(), st.st_mode & 07777) != 0) return std::nullopt;
  }
  return file;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_path_(std::exchange(other.temporary_path_, std::string())),
      file_(std::move(other.file_)) {}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_path_ = std::exchange(other.temporary_path_, std::string());
    file_ = std::move(other.file_);
  }
  return *this;
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
  file_.reset();
  if (!temporary_path_.empty()) ::unlink(temporary_path_.c_str());
  temporary_path_.clear();
}

Status ReplacementFile::commit() {
  // Where writes are sent on at close (a network filesystem), close reports the ones that
  // failed. The file is not synced: the rename alone keeps a reader or a failed run from
  // seeing half a document, and a sync here would wait for every byte written before it, such
  // as the whole dump just extracted beside it, to reach the disk.
  if (::close(file_.release()) != 0) {
    const int err = errno;
    discard();
    return Error::from_errno(err);
  }
  if (::rename(temporary_path_.c_str(), target_.c_str()) == 0) {
    temporary_path_.clear();
    return {};
  }
  // The new file is complete, and the old one may be written where it cannot be replaced.
  Status s = copy_in_place();
  discard();
  return s;
}

Status ReplacementFile::copy_in_place() {
  auto in = open_for_reading(temporary_path_);
  if (!in) return std::move(in).error();
  auto out = create_file(target_);
  if (!out) return std::move(out).error();
  std::vector<char> buf(1 << 16);
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(in->get(), buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return {};
    if (Status s = write_all(out->get(), {buf.data(), static_cast<size_t>(n)}); !s) return s;
    offset += n;
  }
}

}  // namespace korvane
