#include "memtrack/line_cacher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/text.h"

namespace quillbeam::memtrack {
namespace {

// The whole file, or nothing. Only regular files are read: a code object may name a
// pipe or a device, and reading one of those would hang or never end.
std::optional<std::string> read_regular_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> contents;
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string data;
    // Kept as read: room for exactly what the file holds now.
    data.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        data.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        contents = std::move(data);
        break;
      } else if (errno != EINTR) {
        break;
      }
    }
  }
  ::close(fd);
  return contents;
}

// Where the lines of `contents` start: at 0 and after every line feed but a final one.
std::vector<std::size_t> source_line_starts(std::string_view contents) {
  std::vector<std::size_t> starts;
  std::size_t start = 0;
  while (start < contents.size()) {
    starts.push_back(start);
    std::size_t end = contents.find('\n', start);
    start = end == std::string_view::npos ? contents.size() : end + 1;
  }
  return starts;
}

// A line without its line feed (or carriage return and line feed), empty when it is not
// valid UTF-8.
std::string_view source_line(std::string_view contents, std::size_t start, std::size_t next) {
  std::string_view line = contents.substr(start, next - start);
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return support::valid_utf8(line) ? line : std::string_view();
}

}  // namespace

std::string_view LineCacher::get_source_line(const std::string& file, std::size_t line_number) {
  if (line_number == 0) return {};
  auto it = files_.find(file);
  if (it == files_.end()) {
    auto contents = read_regular_file(file);
    // An unreadable file is remembered as empty, so it is tried once per cache.
    SourceFile source{std::make_unique<const std::string>(contents ? std::move(*contents) : std::string()), {}};
    source.line_starts = source_line_starts(*source.contents);
    source.line_starts.shrink_to_fit();
    it = files_.emplace(file, std::move(source)).first;
  }
  const SourceFile& source = it->second;
  if (line_number > source.line_starts.size()) return {};
  const std::size_t next =
      line_number < source.line_starts.size() ? source.line_starts[line_number] : source.contents->size();
  return source_line(*source.contents, source.line_starts[line_number - 1], next);
}

}  // namespace quillbeam::memtrack
