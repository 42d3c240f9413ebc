/*
 * Hands back short reads as they come and retries only on EINTR; other failures become an Error.
 */
#include "support/byte_source.h"

#include <errno.h>
#include <unistd.h>

namespace korvane {

Result<size_t> FdByteSource::read(char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::from_errno(errno);
  }
}

}  // namespace korvane
