/*
 * Handles raw descriptors for the archive code: reads whole buffers, finds a directory for scratch
 * data, and opens a file there that has no name. If that file is worth keeping, its descriptor is
 * later linked back into a directory. System call failures come back as errors built from errno,
 * and a short read is a result, not an error.
 */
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

Result<support::UniqueFd> anonymous_temp_file(const std::filesystem::path& directory) {
  std::string dir;
  if (!directory.empty()) {
    dir = directory.string();
  } else {
    const char* env = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
  }
  // Without O_EXCL, so that a report whose extraction failed can keep its archive.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return support::UniqueFd(fd);
  // Some file systems have no O_TMPFILE: fall back to a named file removed at once.
  std::string pattern = dir + "/quillbeam-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return support::fail(Error::from_errno(errno).context("cannot create a temporary file in " + dir));
  support::UniqueFd owned(fd);
  // On failure `owned` still closes the descriptor.
  if (::unlink(pattern.c_str()) != 0) return support::fail(Error::from_errno(errno));
  return owned;
}

// Climbs one parent at a time: "/a/b/c" with only "/a" present gives "/a", while "x/y" with
// neither present runs down to an empty path and gives ".". An error from is_directory counts as
// "not a directory", so the climb goes on.
std::filesystem::path nearest_existing_directory(const std::filesystem::path& path) {
  std::filesystem::path candidate = path.lexically_normal();
  for (;;) {
    std::error_code ec;
    if (!candidate.empty() && std::filesystem::is_directory(candidate, ec)) return candidate;
    if (candidate.empty() || candidate == candidate.root_path()) break;
    std::filesystem::path parent = candidate.parent_path();
    if (parent == candidate) break;
    candidate = parent;
  }
  return candidate.empty() ? std::filesystem::path(".") : candidate;
}

Result<std::filesystem::path> keep_temp_file(int fd, const std::filesystem::path& directory, std::string_view stem,
                                             std::string_view extension) {
  std::string source = "/proc/self/fd/" + std::to_string(fd);
  for (int n = 1; n < 100; ++n) {
    std::string name = std::string(stem) + (n == 1 ? "" : "-" + std::to_string(n)) + std::string(extension);
    std::filesystem::path target = directory / name;
    // linkat never replaces an existing file, so a taken name shows up as EEXIST and the next
    // suffix is tried, up to "-99". AT_SYMLINK_FOLLOW makes it link the open file behind the /proc
    // entry, not the entry itself.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return target;
    if (errno != EEXIST) {
      return support::fail(Error::from_errno(errno).context("cannot keep the file as " + target.string()));
    }
  }
  return support::fail(Error(ErrorKind::Other, "no free name for the file in " + directory.string()));
}

}  // namespace quillbeam::archive
