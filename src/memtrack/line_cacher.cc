#include "memtrack/line_cacher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/text.h"

namespace quillbeam::memtrack {
namespace {

const std::string& empty_string() {
  static const std::string& EMPTY_STRING = *new std::string();
  return EMPTY_STRING;
}

// The whole file, or nothing. Only regular files are read: a code object may name a
// pipe or a device, and reading one of those would hang or never end.
std::optional<std::string> read_regular_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> contents;
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string data;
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

}  // namespace

std::vector<std::string> split_source_lines(std::string_view contents) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < contents.size()) {
    std::size_t end = contents.find('\n', start);
    std::size_t next = end == std::string_view::npos ? contents.size() : end + 1;
    std::string_view line = contents.substr(start, (end == std::string_view::npos ? contents.size() : end) - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(support::valid_utf8(line) ? std::string(line) : std::string());
    start = next;
  }
  return lines;
}

const std::string& LineCacher::get_source_line(const std::string& file, std::size_t line_number) {
  if (line_number == 0) return empty_string();
  auto it = files_.find(file);
  if (it == files_.end()) {
    auto contents = read_regular_file(file);
    // An unreadable file is remembered as empty, so it is tried once per cache.
    it = files_.emplace(file, contents ? split_source_lines(*contents) : std::vector<std::string>()).first;
  }
  const auto& lines = it->second;
  if (line_number > lines.size()) return empty_string();
  return lines[line_number - 1];
}

}  // namespace quillbeam::memtrack
