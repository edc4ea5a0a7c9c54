// quillbeam-unpack ARCHIVE DIRECTORY: decrypts a report archive and extracts its files
// into DIRECTORY. The combo key comes from standard input (prompted for, without echo,
// on a terminal) and never from the command line, where other users could read it.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "archive/unpack.h"
#include "support/unique_fd.h"

namespace {

using quillbeam::support::UniqueFd;

constexpr const char* kUsage =
    "usage: quillbeam-unpack ARCHIVE DIRECTORY\n"
    "Decrypts the report archive ARCHIVE and extracts its files into DIRECTORY.\n"
    "The combo key is read from standard input.\n";

void print_error(const std::string& message) { std::fprintf(stderr, "quillbeam-unpack: %s\n", message.c_str()); }

// The key, read from standard input. On a terminal the user is prompted and the typed
// key is not echoed.
bool read_combo_key(std::string& key) {
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  bool echo_off = false;
  if (terminal) {
    std::fputs("Combo key: ", stderr);
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      echo_off = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  key.clear();
  bool ok = true;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0 || c == '\n') break;
    key += c;
  }
  if (echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (terminal) std::fputs("\n", stderr);
  while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) key.pop_back();
  std::size_t start = key.find_first_not_of(" \t");
  key.erase(0, start == std::string::npos ? key.size() : start);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* archive_path = argv[1];
  const char* directory = argv[2];

  int fd = ::open(archive_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    print_error(fmt::format("cannot open {}: {}", archive_path, std::strerror(errno)));
    return 1;
  }
  UniqueFd archive(fd);

  std::string key;
  if (!read_combo_key(key)) {
    print_error(fmt::format("cannot read the combo key: {}", std::strerror(errno)));
    return 1;
  }
  if (key.empty()) {
    print_error("no combo key given on standard input");
    return 1;
  }

  auto result = quillbeam::archive::unpack(key, archive.get(), directory);
  std::fill(key.begin(), key.end(), '\0');
  if (!result) {
    print_error(fmt::format("cannot unpack {}: {}", archive_path, result.error().chain()));
    return 1;
  }
  std::fprintf(stderr, "quillbeam-unpack: report extracted into %s\n", directory);
  return 0;
}
