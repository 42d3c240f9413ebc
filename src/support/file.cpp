/*
 * Wraps the POSIX file calls so that descriptors have an owner and failures come back as values.
 * Writing has one loop, write_fully, which reports a plain int code; write_all and pwrite_all turn
 * that code into a Status, while pwrite_all_or_errno hands it on as it is. Reading is built the
 * same way, with pread_all on top of pread_until_error. The positioned calls work out each offset
 * from the bytes already done.
 */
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
  // Without this check, assigning an object to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Setting -1 marks the object as empty, so a second reset or the destructor does not close a
  // number that may by then belong to another file.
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

bool is_same_file(const std::string& path, int fd) {
  struct stat path_stat {};
  struct stat fd_stat {};
  // Device and inode together identify a file. The open descriptor keeps its inode in use, so the
  // number cannot pass to a new file meanwhile.
  return ::stat(path.c_str(), &path_stat) == 0 && ::fstat(fd, &fd_stat) == 0 &&
         path_stat.st_dev == fd_stat.st_dev && path_stat.st_ino == fd_stat.st_ino;
}

void remove_if_same_file(const std::string& path, int fd) {
  struct stat path_stat {};
  struct stat fd_stat {};
  // lstat looks at the link itself, so a symbolic link to the open file does not match and stays.
  if (::lstat(path.c_str(), &path_stat) == 0 && ::fstat(fd, &fd_stat) == 0 &&
      path_stat.st_dev == fd_stat.st_dev && path_stat.st_ino == fd_stat.st_ino) {
    ::unlink(path.c_str());
  }
}

namespace {

// Writes all of `data` through `write_some(rest, done)`, one system call that writes a prefix
// of `rest`, the part of `data` after its first `done` bytes: interrupted calls are repeated
// and short ones continued.
template <typename WriteSome>
int write_fully(std::string_view data, WriteSome&& write_some) {
  for (size_t done = 0; done < data.size();) {
    // The cap keeps the count within what the ssize_t result can express.
    const std::string_view rest = data.substr(done, SSIZE_MAX);
    const ssize_t n = write_some(rest, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No errno describes a write that accepts nothing, so -1 stands for it; errno values are
    // positive and 0 means success.
    if (n == 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

Status write_status(int code) {
  if (code != 0) return write_error(code);
  return {};
}

}  // namespace

Error write_error(int code) {
  return code < 0 ? Error("failed to write whole buffer") : Error::from_errno(code);
}

Status write_all(int fd, std::string_view data) {
  return write_status(write_fully(
      data, [&](std::string_view rest, size_t) { return ::write(fd, rest.data(), rest.size()); }));
}

int pwrite_all_or_errno(int fd, std::string_view data, uint64_t offset) {
  return write_fully(data, [&](std::string_view rest, size_t done) {
    return ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(offset + done));
  });
}

Status pwrite_all(int fd, std::string_view data, uint64_t offset) {
  return write_status(pwrite_all_or_errno(fd, data, offset));
}

// `*error` is set only when a read fails and is not cleared otherwise, so the caller should pass
// it in empty.
size_t pread_until_error(int fd, void* out, size_t size, uint64_t offset,
                         std::optional<Error>* error) {
  auto* bytes = static_cast<char*>(out);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, std::min<size_t>(size - done, SSIZE_MAX),
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = Error::from_errno(errno);
      break;
    }
    // Zero bytes mean the end of the file: asking for 8 bytes at offset 6 of a 10-byte file
    // returns 4.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> pread_all(int fd, void* out, size_t size, uint64_t offset) {
  std::optional<Error> error;
  const size_t done = pread_until_error(fd, out, size, offset, &error);
  if (error) return std::move(*error);
  return done;
}

Result<std::string> current_directory() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the path did not fit, so the buffer doubles and the call is made again.
    if (errno != ERANGE) return Error::from_errno(errno);
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // A slash already at the end is not doubled: "/tmp/" and "a" give "/tmp/a".
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace korvane
