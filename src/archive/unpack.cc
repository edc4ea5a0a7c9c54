#include "archive/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "archive/archiver_v1.h"
#include "archive/encryption.h"
#include "archive/file_io.h"
#include "archive/tar_header.h"
#include "support/shared_library.h"
#include "support/unique_fd.h"

namespace quillbeam::archive {
namespace {

// libarchive, opened at the first unpack (see support/shared_library.h).
struct LibArchive {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_filter_zstd) read_support_filter_zstd;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_open_fd) read_open_fd;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_read_close) read_close;
  decltype(&::archive_filter_code) filter_code;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_perm) entry_perm;

  template <class Binder>
  static void bind(LibArchive& a, Binder& bind) {
    bind(a.read_new, "archive_read_new");
    bind(a.read_free, "archive_read_free");
    bind(a.read_support_filter_zstd, "archive_read_support_filter_zstd");
    bind(a.read_support_format_tar, "archive_read_support_format_tar");
    bind(a.read_open_fd, "archive_read_open_fd");
    bind(a.read_next_header, "archive_read_next_header");
    bind(a.read_data, "archive_read_data");
    bind(a.read_close, "archive_read_close");
    bind(a.filter_code, "archive_filter_code");
    bind(a.error_string, "archive_error_string");
    bind(a.entry_pathname, "archive_entry_pathname");
    bind(a.entry_hardlink, "archive_entry_hardlink");
    bind(a.entry_symlink, "archive_entry_symlink");
    bind(a.entry_filetype, "archive_entry_filetype");
    bind(a.entry_perm, "archive_entry_perm");
  }
};

constinit support::LazyFunctions<LibArchive> LIBARCHIVE("libarchive.so.13");

struct ReaderFree {
  const LibArchive* lib;
  void operator()(struct archive* a) const { lib->read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderFree>;

Error reader_error(const LibArchive& lib, struct archive* a) {
  const char* text = lib.error_string(a);
  return Error(ErrorKind::InvalidData, text != nullptr ? text : "damaged archive");
}

// The entry's path as components below the target, or nothing when it would leave it.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  const auto components = relative_path_components(path);
  if (!components || components->empty()) return std::nullopt;
  return std::vector<std::string>(components->begin(), components->end());
}

// Opens (creating when missing) the directory `name` inside `parent`, refusing to follow
// a symbolic link that may point anywhere.
Result<support::UniqueFd> open_subdirectory(int parent, const std::string& name, mode_t mode) {
  if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
    return support::fail(Error::from_errno(errno).context(fmt::format("cannot create directory \"{}\"", name)));
  }
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return support::fail(Error::from_errno(errno).context(fmt::format("cannot open directory \"{}\"", name)));
  return support::UniqueFd(fd);
}

// Walks down to the directory that holds the last component, creating what is missing.
Result<support::UniqueFd> open_parent(int root, const std::vector<std::string>& components) {
  auto current = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return support::fail(Error::from_errno(errno));
  support::UniqueFd dir(current);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = open_subdirectory(dir.get(), components[i], 0777);
    if (!next) return next;
    dir = std::move(*next);
  }
  return dir;
}

// Header modes are often zero (our own writer leaves the field empty): the owner must
// still be able to read and replace what was extracted, and set-id bits never survive.
mode_t file_mode(mode_t perm) { return perm == 0 ? 0666 : ((perm & 0777) | 0600); }
mode_t directory_mode(mode_t perm) { return perm == 0 ? 0777 : ((perm & 0777) | 0700); }

Result<void> extract_file(const LibArchive& lib, struct archive* reader, int parent, const std::string& name, mode_t perm) {
  // O_NONBLOCK keeps a FIFO planted in the target from blocking us; it is checked away below.
  int fd = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    file_mode(perm));
  if (fd < 0) return support::fail(Error::from_errno(errno).context(fmt::format("cannot create \"{}\"", name)));
  support::UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return support::fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return support::fail(Error(ErrorKind::Other, fmt::format("\"{}\" exists and is not a regular file", name)));
  }
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    la_ssize_t n = lib.read_data(reader, buffer.data(), buffer.size());
    if (n < 0) return support::fail(reader_error(lib, reader));
    if (n == 0) break;
    if (auto r = write_all(fd, std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(n))); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

Result<void> unpack(std::string_view combo_key, int input_fd, const std::filesystem::path& target_directory) {
  std::array<unsigned char, 4> magic;
  auto count = read_full(input_fd, magic);
  if (!count) return support::fail(std::move(count.error()));
  if (*count < magic.size()) return support::fail(Error(ErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  if (std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) != kMagicV1) {
    return support::fail(Error(ErrorKind::Other, std::string(kUnrecognizableArchive)));
  }
  return unpack_v1(combo_key, input_fd, target_directory);
}

Result<void> unpack_v1(std::string_view combo_key, int input_fd, const std::filesystem::path& target_directory) {
  // Decrypting first means a wrong key or a damaged archive leaves no file behind. The
  // plaintext waits on the file system it is headed for.
  auto payload = decrypt_v1(combo_key, input_fd, nearest_existing_directory(target_directory));
  if (!payload) return support::fail(std::move(payload.error()));

  std::error_code ec;
  std::filesystem::create_directories(target_directory, ec);
  if (ec) {
    return support::fail(Error::from_errno(ec.value()).context(
        fmt::format("cannot create directory \"{}\"", target_directory.string())));
  }
  int root_fd = ::open(target_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    return support::fail(
        Error::from_errno(errno).context(fmt::format("cannot open directory \"{}\"", target_directory.string())));
  }
  support::UniqueFd root(root_fd);

  auto loaded = LIBARCHIVE.get();
  if (!loaded) return support::fail(loaded.error().context("the archive reader is not available"));
  const LibArchive& lib = **loaded;
  Reader reader(lib.read_new(), ReaderFree{&lib});
  if (!reader) return support::fail(Error(ErrorKind::Other, "cannot create the archive reader"));
  lib.read_support_filter_zstd(reader.get());
  lib.read_support_format_tar(reader.get());
  if (lib.read_open_fd(reader.get(), payload->get(), 64 * 1024) != ARCHIVE_OK) {
    return support::fail(reader_error(lib, reader.get()));
  }

  bool first = true;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = lib.read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still comes with a usable entry; anything else (retry included) does not.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return support::fail(reader_error(lib, reader.get()));
    if (first) {
      // The payload is a zstd frame; a bare tar stream is not an archive of ours.
      if (lib.filter_code(reader.get(), 0) != ARCHIVE_FILTER_ZSTD) {
        return support::fail(Error(ErrorKind::InvalidData, "archive payload is not zstd-compressed"));
      }
      first = false;
    }
    const char* raw_path = lib.entry_pathname(entry);
    if (raw_path == nullptr) continue;
    auto components = safe_components(raw_path);
    if (!components) continue;
    // Links and special files are never ours to create: a link could point the next
    // entry anywhere on the machine.
    if (lib.entry_hardlink(entry) != nullptr || lib.entry_symlink(entry) != nullptr) continue;
    mode_t type = lib.entry_filetype(entry);
    mode_t perm = lib.entry_perm(entry);
    if (type == AE_IFDIR) {
      auto parent = open_parent(root.get(), *components);
      if (!parent) return support::fail(std::move(parent.error()));
      auto dir = open_subdirectory(parent->get(), components->back(), directory_mode(perm));
      if (!dir) return support::fail(std::move(dir.error()));
    } else if (type == AE_IFREG) {
      auto parent = open_parent(root.get(), *components);
      if (!parent) return support::fail(std::move(parent.error()));
      if (auto r = extract_file(lib, reader.get(), parent->get(), components->back(), perm); !r) return r;
    }
  }
  if (lib.read_close(reader.get()) != ARCHIVE_OK) return support::fail(reader_error(lib, reader.get()));
  return {};
}

}  // namespace quillbeam::archive
