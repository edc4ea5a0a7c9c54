/*
 * Loops over write() with a running offset: if 3 of 10 bytes go out, the next call starts at
 * offset 3 with 7 left.
 */
#include "support/io.h"

#include <unistd.h>

#include <cerrno>

namespace quillbeam::support {

Result<void> write_all(int fd, std::span<const unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // No progress and no errno: retrying could spin forever.
    if (n == 0) return fail(Error(ErrorKind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quillbeam::support
