/*
 * Writes an upload to a file without its final name, then links it into place. The data is flushed
 * before the link and the directory after it, so a published name refers to a whole file even
 * after a power cut. Failures are thrown as StoreError with the text of errno.
 */
#include "server/staging_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "server/secrets.h"
#include "server/store.h"

namespace quillbeam::server {
namespace {

[[noreturn]] void fail(const std::string& what) { throw StoreError(fmt::format("{}: {}", what, std::strerror(errno))); }

}  // namespace

StagingFile::StagingFile(const std::string& directory) {
  fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  // These errors can mean that O_TMPFILE is not supported here; others, such as a full disk, are
  // real failures.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail("cannot create a file in " + directory);
  named_ = directory + "/" + random_token(12) + ".part";
  fd_ = ::open(named_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    named_.clear();
    fail("cannot create a file in " + directory);
  }
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!named_.empty()) ::unlink(named_.c_str());
}

void StagingFile::write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write an uploaded archive");
    // write may take only part: after 100 of 300 bytes, 200 remain for the next round.
    p += n;
    size -= static_cast<std::size_t>(n);
    size_ += n;
  }
}

void StagingFile::publish(const std::string& path) {
  if (::fdatasync(fd_) != 0) fail("cannot flush an uploaded archive");
  if (named_.empty()) {
    // An unnamed file has no path to link from, so its /proc entry stands in and the flag follows
    // that to the file.
    std::string self = fmt::format("/proc/self/fd/{}", fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) fail("cannot store " + path);
  } else {
    if (::link(named_.c_str(), path.c_str()) != 0) fail("cannot store " + path);
    ::unlink(named_.c_str());
    named_.clear();
  }
  auto slash = path.rfind('/');
  sync_directory(slash == std::string::npos ? "." : path.substr(0, slash));
}

void sync_directory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + directory);
  int rc = ::fsync(fd);
  // close may change errno, which fail reports.
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) fail("cannot flush " + directory);
}

}  // namespace quillbeam::server
