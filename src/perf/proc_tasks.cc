#include "perf/proc_tasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

namespace quillbeam::perf {
namespace {

// The whole (small) file, or nothing.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[1024];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<char> parse_stat_state_letter(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || stat.find('(') > close) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] == ' ' || rest[1] == '\n') return std::nullopt;
  return rest[1];
}

std::optional<char> ProcessTasks::task_state(GlobalThreadId tid) const {
  auto it = std::lower_bound(tasks.begin(), tasks.end(), tid,
                             [](const std::pair<GlobalThreadId, char>& entry, GlobalThreadId id) {
                               return entry.first < id;
                             });
  if (it == tasks.end() || it->first != tid) return std::nullopt;
  return it->second;
}

std::optional<ProcessTasks> read_process_tasks(std::string_view proc_dir) {
  std::string base(proc_dir);
  auto process_stat = read_small_file(base + "/stat");
  if (!process_stat) return std::nullopt;
  auto process_state = parse_stat_state_letter(*process_stat);
  if (!process_state) return std::nullopt;
  ProcessTasks result;
  result.process_state = *process_state;

  std::string task_dir = base + "/task";
  DIR* dir = ::opendir(task_dir.c_str());
  if (dir == nullptr) return std::nullopt;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    GlobalThreadId tid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    // A thread that ended since the directory was listed simply has no stat any more.
    auto stat = read_small_file(task_dir + "/" + std::string(name) + "/stat");
    if (!stat) continue;
    if (auto letter = parse_stat_state_letter(*stat)) result.tasks.emplace_back(tid, *letter);
  }
  ::closedir(dir);
  std::sort(result.tasks.begin(), result.tasks.end());
  return result;
}

ThreadStatus get_thread_status(std::optional<char> state_letter) {
  if (!state_letter) return ThreadStatus::Other;
  return status_from_state_letter(*state_letter);
}

}  // namespace quillbeam::perf
