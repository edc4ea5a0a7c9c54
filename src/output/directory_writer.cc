/*
 * Collects a report's files in a temporary directory and puts them at the target when the caller
 * commits. create() resolves the target and picks where the temporary directory goes; both ways of
 * adding a file pass through create_file(), which checks the path; commit() then renames,
 * exchanges or moves entry by entry. The state lies in temporary_: while it is non-empty there is
 * a directory to commit or remove, and once it is empty further writes and commits fail.
 */
#include "output/directory_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "support/io.h"
#include "support/unique_fd.h"

namespace quillbeam::output {
namespace fs = std::filesystem;

namespace {

std::unexpected<Error> errno_error(int error, std::string_view what, const fs::path& path) {
  return support::fail(Error::from_errno(error).context(std::string(what) + " " + path.string()));
}

// Relative, "/"-separated, no empty, "." or ".." component: nothing leaves the report.
bool valid_report_path(std::string_view path) {
  // An embedded NUL would cut the name short once it reaches open() as a C string.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" the second round starts at 2, the
  // size, and finds an empty part.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The two names swapped in one step: each keeps existing under the other's name.
int exchange(const fs::path& a, const fs::path& b) {
  // Needs both names to exist. errno is the return value, so commit() can tell an unsupported
  // exchange from other failures.
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Moves every entry of `from` into `to`, replacing what is there under the same name;
// each entry changes in one step. The displaced entries are removed.
Result<void> install_entries(const fs::path& from, const fs::path& to) {
  std::error_code error;
  std::vector<fs::path> names;
  // Names are collected before anything moves, since the loop below renames entries out of the
  // directory being read.
  for (const auto& entry : fs::directory_iterator(from, error)) names.push_back(entry.path().filename());
  if (error) return errno_error(error.value(), "Failed to read", from);
  for (const fs::path& name : names) {
    const fs::path source = from / name;
    const fs::path destination = to / name;
    struct stat st;
    // lstat, not stat: a symbolic link counts as an entry even when it points nowhere, and the
    // link itself is replaced.
    if (::lstat(destination.c_str(), &st) != 0) {
      if (::rename(source.c_str(), destination.c_str()) != 0) return errno_error(errno, "Failed to move", destination);
      continue;
    }
    if (int e = exchange(source, destination); e != 0) return errno_error(e, "Failed to replace", destination);
    remove_quietly(source);
  }
  return {};
}

}  // namespace

DirectoryWriter::DirectoryWriter(fs::path target, fs::path temporary, bool inside_target,
                                 std::optional<mode_t> target_mode)
    : target_(std::move(target)),
      temporary_(std::move(temporary)),
      inside_target_(inside_target),
      target_mode_(target_mode) {}

// The source's temporary_ has to end up empty, which a plain move of a path does not promise;
// otherwise its destructor would remove the directory this writer now owns.
DirectoryWriter::DirectoryWriter(DirectoryWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, fs::path())),
      inside_target_(other.inside_target_),
      target_mode_(other.target_mode_) {}

DirectoryWriter::~DirectoryWriter() { discard(); }

void DirectoryWriter::discard() {
  if (temporary_.empty()) return;
  remove_quietly(temporary_);
  temporary_.clear();
}

// Emptying temporary_ keeps the destructor from removing the directory, which is the caller's from
// here on.
fs::path DirectoryWriter::keep() && { return std::exchange(temporary_, fs::path()); }

Result<DirectoryWriter> DirectoryWriter::create(const fs::path& requested) {
  std::error_code error;
  fs::path target = fs::absolute(requested, error);
  if (error) return errno_error(error.value(), "Failed to find", requested);
  struct stat target_stat;
  bool exists = ::stat(target.c_str(), &target_stat) == 0;
  if (exists) {
    if (!S_ISDIR(target_stat.st_mode)) return errno_error(ENOTDIR, "Failed to write the report to", target);
    // A link to the report directory stays a link: the report goes where it points.
    target = fs::canonical(target, error);
    if (error) return errno_error(error.value(), "Failed to find", requested);
  } else if (errno != ENOENT) {
    return errno_error(errno, "Failed to write the report to", target);
  }
  // A trailing slash gives an empty filename: "/srv/report/" becomes "/srv/report", so that the
  // parent and name below are right.
  if (target.filename().empty()) target = target.parent_path();
  const fs::path parent = target.parent_path();
  if (!exists) {
    fs::create_directories(parent, error);
    if (error) return errno_error(error.value(), "Failed to create", parent);
  }

  std::optional<mode_t> mode;
  if (exists) mode = target_stat.st_mode & 07777;
  // Beside the target, so one rename puts it in place; the target itself when that
  // cannot be (a mount point, or a parent the user may not write to).
  struct stat parent_stat;
  // rename cannot cross file systems, hence the device comparison. target_stat is filled only when
  // the target exists, so !exists is tested first.
  bool beside = !exists || (::stat(parent.c_str(), &parent_stat) == 0 && parent_stat.st_dev == target_stat.st_dev);
  if (beside) {
    std::string pattern = (parent / ("." + target.filename().string() + ".quillbeam-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so pattern is then the created directory's path.
    if (::mkdtemp(pattern.data()) != nullptr) return DirectoryWriter(target, fs::path(pattern), false, mode);
    // Only an existing target can hold the temporary directory, and only a refusal by the parent
    // leads there; other errors, such as a full disk, are returned.
    if (!exists || (errno != EACCES && errno != EPERM && errno != EROFS)) {
      return errno_error(errno, "Failed to create a temporary directory beside", target);
    }
  }
  std::string pattern = (target / ".quillbeam-new-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return errno_error(errno, "Failed to create a temporary directory in", target);
  return DirectoryWriter(target, fs::path(pattern), true, mode);
}

Result<support::UniqueFd> DirectoryWriter::create_file(std::string_view path, fs::path& file) {
  if (temporary_.empty()) return support::fail("the report directory was already written");
  if (!valid_report_path(path)) return support::fail(Error(ErrorKind::Other, "invalid report file path: " + std::string(path)));
  file = temporary_ / fs::path(path);
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return errno_error(error.value(), "Failed to create", file.parent_path());
  // O_EXCL makes a second file under the same path fail instead of overwriting the first.
  support::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return errno_error(errno, "Failed to create", file);
  return fd;
}

Result<void> DirectoryWriter::add_file(std::string_view path, std::string_view contents) {
  fs::path file;
  auto fd = create_file(path, file);
  if (!fd) return std::unexpected(std::move(fd).error());
  if (auto written = support::write_all(fd->get(), contents); !written) {
    return std::unexpected(std::move(written).error().context("Failed to write " + file.string()));
  }
  // Some file systems report a failed write only at close, so the result is checked.
  if (::close(fd->release()) != 0) return errno_error(errno, "Failed to write", file);
  return {};
}

Result<void> DirectoryWriter::add_file_in_pieces(std::string_view path, std::size_t /*size*/,
                                                 const Contents& contents) {
  fs::path file;
  auto fd = create_file(path, file);
  if (!fd) return std::unexpected(std::move(fd).error());
  constexpr std::size_t kBuffer = 64 * 1024;
  std::string buffer;
  buffer.reserve(kBuffer);
  // Holds the first error. Later writes are then skipped, but contents() still runs to its end
  // before the error is returned.
  Result<void> written;
  auto flush = [&] {
    if (written) written = support::write_all(fd->get(), buffer);
    buffer.clear();
  };
  contents([&](std::string_view piece) {
    // Flushing first keeps the byte order and the buffer within its reserve: 60,000 bytes held
    // plus a piece of 10,000 exceeds 65,536, so the 60,000 go out first. A piece of kBuffer or
    // more finds the buffer empty and is written directly.
    if (buffer.size() + piece.size() > kBuffer) flush();
    if (piece.size() >= kBuffer) {
      if (written) written = support::write_all(fd->get(), piece);
    } else {
      buffer.append(piece);
    }
  });
  flush();
  if (!written) return std::unexpected(std::move(written).error().context("Failed to write " + file.string()));
  if (::close(fd->release()) != 0) return errno_error(errno, "Failed to write", file);
  return {};
}

Result<void> DirectoryWriter::commit() && {
  if (temporary_.empty()) return support::fail("the report directory was already written");
  // A directory cannot be exchanged with its own parent, so the entries move up one at a time.
  if (inside_target_) {
    auto installed = install_entries(temporary_, target_);
    discard();
    return installed;
  }
  // The new report's directory gets the permissions a plain mkdir would have given, or
  // the existing target's.
  mode_t mode = 0;
  if (target_mode_) {
    mode = *target_mode_;
  } else {
    // umask() returns the old mask only while setting a new one, so the old one is put back at
    // once. A mask of 022 gives 0755.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0777 & ~mask;
  }
  // mkdtemp creates the directory with 0700; the mode is changed before the rename so that the
  // report appears with its final permissions.
  if (::chmod(temporary_.c_str(), mode) != 0) return errno_error(errno, "Failed to set the permissions of", temporary_);

  // Succeeds when the target is absent or an empty directory; one with entries gives ENOTEMPTY or
  // EEXIST and is handled below.
  if (::rename(temporary_.c_str(), target_.c_str()) == 0) {
    temporary_.clear();
    return {};
  }
  const int rename_error = errno;
  if (rename_error != ENOTEMPTY && rename_error != EEXIST) return errno_error(rename_error, "Failed to write", target_);
  if (int e = exchange(temporary_, target_); e != 0) {
    // A file system without the exchange: the entries move one by one.
    if (e != EINVAL && e != ENOSYS) return errno_error(e, "Failed to replace", target_);
    auto installed = install_entries(temporary_, target_);
    discard();
    return installed;
  }
  // The temporary name now holds the previous contents: the user's own files come back,
  // the previous report goes.
  const fs::path previous = std::exchange(temporary_, fs::path());
  std::error_code error;
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(previous, error)) names.push_back(entry.path().filename());
  for (const fs::path& name : names) {
    struct stat st;
    // Only top-level names are compared. If the old target had index.html and notes.txt and the
    // report brings index.html, notes.txt moves back and the old index.html goes with previous.
    if (::lstat((target_ / name).c_str(), &st) == 0) continue;
    if (::rename((previous / name).c_str(), (target_ / name).c_str()) != 0) {
      // Nothing of the user's is removed: what could not move back stays where it is.
      return errno_error(errno, "Failed to move back " + name.string() + " from", previous);
    }
  }
  remove_quietly(previous);
  return {};
}

}  // namespace quillbeam::output
