#include "archive/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quillbeam::archive {

Result<std::size_t> read_full(int fd, std::span<unsigned char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> write_all(int fd, std::span<const unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(Error::from_errno(errno));
    }
    if (n == 0) return support::fail(Error(ErrorKind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<support::UniqueFd> anonymous_temp_file() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return support::UniqueFd(fd);
  // Some file systems have no O_TMPFILE: fall back to a named file removed at once.
  std::string pattern = dir + "/quillbeam-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return support::fail(Error::from_errno(errno).context("cannot create a temporary file in " + dir));
  support::UniqueFd owned(fd);
  if (::unlink(pattern.c_str()) != 0) return support::fail(Error::from_errno(errno));
  return owned;
}

}  // namespace quillbeam::archive
