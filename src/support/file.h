#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.h"

namespace korvane {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

Result<UniqueFd> open_for_reading(const std::string& path);

// Creates or truncates `path` for writing, with mode 0666 less the umask. Never creates a
// directory.
Result<UniqueFd> create_file(const std::string& path);

// Whether `path` names the file open on `fd` (through a link, too).
bool is_same_file(const std::string& path, int fd);

// Removes `path` where it names the file open on `fd` itself, not a link to it: a name that
// has since come to hold another file keeps it. Fails quietly.
void remove_if_same_file(const std::string& path, int fd);

// Writes all of `data`: interrupted writes are repeated and short ones continued; a write
// that accepts nothing fails with "failed to write whole buffer".
Status write_all(int fd, std::string_view data);

// As write_all, at `offset` in the file and without moving the file's position.
Status pwrite_all(int fd, std::string_view data, uint64_t offset);

// As pwrite_all, but it makes no error value and so allocates nothing, for writes that must
// not throw: 0 once all is written, otherwise a code that write_error() turns into the error
// pwrite_all would give.
int pwrite_all_or_errno(int fd, std::string_view data, uint64_t offset);
Error write_error(int code);

// Reads `size` bytes at `offset` into `out` without moving the file's position: interrupted
// reads are repeated and short ones continued. Returns how many it read, fewer only where the
// file ends.
Result<size_t> pread_all(int fd, void* out, size_t size, uint64_t offset);
// As pread_all, but a failed read keeps what came before it: returns how many bytes it read
// before the end of the file or the error, which goes to `*error`.
size_t pread_until_error(int fd, void* out, size_t size, uint64_t offset,
                         std::optional<Error>* error);

// The current directory as the operating system reports it.
Result<std::string> current_directory();

// `dir` joined with the relative `name`.
std::string join_path(const std::string& dir, std::string_view name);

}  // namespace korvane
