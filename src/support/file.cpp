#include "support/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace korvane {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UniqueFd> open_for_reading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  return UniqueFd(fd);
}

Result<UniqueFd> create_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  return UniqueFd(fd);
}

Result<UniqueFd> create_file_anew(const std::string& path, UniqueFd* previous) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    return create_file(path);
  }
  if (previous != nullptr) {
    // Held only if it is still the file looked at: never a FIFO that would block the open.
    UniqueFd held(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held_st {};
    if (held.get() >= 0 && ::fstat(held.get(), &held_st) == 0 && held_st.st_dev == st.st_dev &&
        held_st.st_ino == st.st_ino) {
      *previous = std::move(held);
    }
  }
  if (::unlink(path.c_str()) != 0) {
    if (previous != nullptr) previous->reset();
    return create_file(path);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  // Made again by someone else in between: written over as before.
  if (fd < 0) return errno == EEXIST ? create_file(path) : Error::from_errno(errno);
  UniqueFd file(fd);
  // The directory may give new files another group; the old file's permission bits.
  (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  if (::fchmod(fd, st.st_mode & 0777) != 0) return Error::from_errno(errno);
  return file;
}

namespace {

// Writes all of `data` through `write_some(rest, done)`, one system call that writes a prefix
// of `rest`, the part of `data` after its first `done` bytes: interrupted calls are repeated
// and short ones continued.
template <typename WriteSome>
Status write_fully(std::string_view data, WriteSome&& write_some) {
  for (size_t done = 0; done < data.size();) {
    const std::string_view rest = data.substr(done, SSIZE_MAX);
    const ssize_t n = write_some(rest, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status write_all(int fd, std::string_view data) {
  return write_fully(
      data, [&](std::string_view rest, size_t) { return ::write(fd, rest.data(), rest.size()); });
}

Status pwrite_all(int fd, std::string_view data, uint64_t offset) {
  return write_fully(data, [&](std::string_view rest, size_t done) {
    return ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(offset + done));
  });
}

Result<size_t> pread_all(int fd, void* out, size_t size, uint64_t offset) {
  auto* bytes = static_cast<char*>(out);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, std::min<size_t>(size - done, SSIZE_MAX),
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<std::string> current_directory() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Error::from_errno(errno);
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace korvane
