#include "perf/proc_tasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/thread.h"

namespace quillbeam::perf {
namespace {

// The number a stat text begins with, when a space follows it.
std::optional<std::uint64_t> leading_id(std::string_view text) {
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ' ') {
    return std::nullopt;
  }
  return id;
}

}  // namespace

std::optional<char> parse_stat_state_letter(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || stat.find('(') > close) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] == ' ' || rest[1] == '\n') return std::nullopt;
  return rest[1];
}

std::optional<std::uint64_t> parse_stat_resident_pages(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields after the name, counted from the state letter (field 3): rss is field 24.
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3; field <= 24; ++field) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 24) {
      std::int64_t pages = 0;
      auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, pages);
      if (ec != std::errc() || ptr != rest.data() + end) return std::nullopt;
      return static_cast<std::uint64_t>(std::max<std::int64_t>(pages, 0));
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

namespace {

std::uint64_t page_bytes() {
  static const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

// Another process's resident size, from a stat file opened for this one reading.
std::uint64_t resident_bytes_of(ProcessUid pid, int floor) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto held = support::HeldDescriptor::open_at(AT_FDCWD, path.c_str(), O_RDONLY, floor);
  if (!held) return 0;
  char text[1024];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::pread(held->get(), text + got, sizeof(text) - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof(text)) break;
  }
  auto pages = parse_stat_resident_pages(std::string_view(text, got));
  return pages ? *pages * page_bytes() : 0;
}

std::uint64_t resident_bytes_of(std::span<const ProcessUid> pids, int floor) {
  std::uint64_t total = 0;
  for (ProcessUid pid : pids) total += resident_bytes_of(pid, floor);
  return total;
}

}  // namespace

std::optional<char> ProcessTasks::task_state(GlobalThreadId tid) const {
  auto it = std::lower_bound(tasks.begin(), tasks.end(), tid,
                             [](const std::pair<GlobalThreadId, char>& entry, GlobalThreadId id) {
                               return entry.first < id;
                             });
  if (it == tasks.end() || it->first != tid) return std::nullopt;
  return it->second;
}

ProcessTaskReader::ProcessTaskReader(std::string proc_dir, int floor)
    : proc_dir_(std::move(proc_dir)), floor_(floor), listing_(32 * 1024) {}

std::optional<ProcessTaskReader::HeldStat> ProcessTaskReader::open_stat(const char* path, int directory,
                                                                        std::optional<std::uint64_t> id) {
  auto descriptor = support::HeldDescriptor::open_at(directory, path, O_RDONLY, floor_);
  if (!descriptor) return std::nullopt;
  std::optional<HeldStat> held(HeldStat{std::move(*descriptor), 0});
  if (id) {
    held->id = *id;
  } else {
    // The process's own stat: whatever number it shows first, it shows at every read.
    auto text = read_stat(*held);
    if (!text) return std::nullopt;
    auto shown = leading_id(*text);
    if (!shown) return std::nullopt;
    held->id = *shown;
  }
  return held;
}

std::optional<std::string_view> ProcessTaskReader::read_stat(HeldStat& stat) {
  // pread: the text is made afresh from its start, and nothing of a file that is not
  // ours any more is consumed (a pipe or socket refuses a positioned read).
  text_.resize(1024);
  std::size_t got = 0;
  for (;;) {
    if (got == text_.size()) text_.resize(text_.size() * 2);
    ssize_t n = ::pread(stat.descriptor.get(), text_.data() + got, text_.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view text(text_.data(), got);
  // A file that is ours reads as the task it was opened for.
  if (stat.id != 0 && leading_id(text) != stat.id) return std::nullopt;
  return text;
}

bool ProcessTaskReader::list_tasks(std::vector<GlobalThreadId>& out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (task_dir_ && !task_dir_->still_ours()) {
      task_dir_->forget();
      task_dir_.reset();
    }
    if (!task_dir_) {
      task_dir_ = support::HeldDescriptor::open_at(AT_FDCWD, (proc_dir_ + "/task").c_str(),
                                                   O_RDONLY | O_DIRECTORY, floor_);
      if (!task_dir_) return false;
    }
    int fd = task_dir_->get();
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      task_dir_.reset();
      continue;
    }
    out.clear();
    bool failed = false;
    for (;;) {
      ssize_t got = ::getdents64(fd, listing_.data(), listing_.size());
      if (got < 0) {
        failed = true;
        break;
      }
      if (got == 0) break;
      for (ssize_t offset = 0; offset < got;) {
        auto* entry = reinterpret_cast<const dirent64*>(listing_.data() + offset);
        offset += entry->d_reclen;
        std::string_view name(entry->d_name);
        GlobalThreadId tid = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
        if (ec == std::errc() && end == name.data() + name.size()) out.push_back(tid);
      }
    }
    if (!failed) {
      std::sort(out.begin(), out.end());
      return true;
    }
    task_dir_.reset();
  }
  return false;
}

std::optional<std::string_view> ProcessTaskReader::task_stat(GlobalThreadId tid, std::optional<HeldStat>& held) {
  if (held) {
    if (auto text = read_stat(*held)) return text;
    // The thread ended (its id may live on in a new thread), or the number is not ours.
    held.reset();
  }
  std::string path = std::to_string(tid) + "/stat";
  held = open_stat(path.c_str(), task_dir_->get(), tid);
  if (!held) return std::nullopt;
  auto text = read_stat(*held);
  if (!text) held.reset();
  return text;
}

std::optional<ProcessTasks> ProcessTaskReader::read() {
  pid_t pid = ::getpid();
  if (opened_in_ != pid) {
    // A forked child's copies name its parent's files.
    process_stat_.reset();
    task_dir_.reset();
    task_stats_.clear();
    opened_in_ = pid;
  }
  ProcessTasks result;
  for (int attempt = 0;; ++attempt) {
    if (!process_stat_) process_stat_ = open_stat((proc_dir_ + "/stat").c_str(), AT_FDCWD, std::nullopt);
    if (!process_stat_) return std::nullopt;
    if (auto text = read_stat(*process_stat_)) {
      auto letter = parse_stat_state_letter(*text);
      if (!letter) return std::nullopt;
      result.process_state = *letter;
      result.resident_bytes = parse_stat_resident_pages(*text).value_or(0) * page_bytes();
      break;
    }
    process_stat_.reset();
    if (attempt == 1) return std::nullopt;
  }

  std::vector<GlobalThreadId> tids;
  if (!list_tasks(tids)) return std::nullopt;
  // The held stat files follow the listing: kept for threads still there, opened for new
  // ones, closed for threads that are gone (when the old list is dropped).
  std::vector<std::pair<GlobalThreadId, std::optional<HeldStat>>> previous;
  previous.swap(task_stats_);
  task_stats_.reserve(tids.size());
  auto old = previous.begin();
  for (GlobalThreadId tid : tids) {
    while (old != previous.end() && old->first < tid) ++old;
    std::optional<HeldStat> held;
    if (old != previous.end() && old->first == tid) held = std::move(old->second);
    // A thread that ended since the directory was listed simply has no stat any more.
    if (auto text = task_stat(tid, held)) {
      if (auto letter = parse_stat_state_letter(*text)) result.tasks.emplace_back(tid, *letter);
    }
    if (held) task_stats_.emplace_back(tid, std::move(held));
  }
  return result;
}

std::size_t ProcessTaskReader::held_descriptors() const {
  std::size_t held = (process_stat_ ? 1 : 0) + (task_dir_ ? 1 : 0);
  for (const auto& entry : task_stats_) held += entry.second ? 1 : 0;
  return held;
}

std::optional<ProcessTasks> read_process_tasks(std::string_view proc_dir) {
  ProcessTaskReader reader{std::string(proc_dir), 0};
  return reader.read();
}

namespace {

enum class DescriptorTable { Own, Shared, Unusable };

// Gives the calling thread a descriptor table of its own, holding nothing.
DescriptorTable take_own_descriptor_table() {
  if (::unshare(CLONE_FILES) != 0) return DescriptorTable::Shared;
  // The new table holds a copy of every descriptor the program had open; let go of all
  // of them at once, or a pipe's reader would wait on our copy of its writing end. (Our
  // own messages to standard error go nowhere from this thread.)
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 0u, ~0u, 0u) == 0) return DescriptorTable::Own;
#endif
  // Older kernels: close what the table shows, until only the listing itself is left.
  int listing = ::open("/proc/thread-self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return DescriptorTable::Unusable;
  std::vector<char> buffer(16 * 1024);
  for (int pass = 0; pass < 64; ++pass) {
    if (::lseek(listing, 0, SEEK_SET) != 0) break;
    bool closed_any = false;
    ssize_t got;
    while ((got = ::getdents64(listing, buffer.data(), buffer.size())) > 0) {
      for (ssize_t offset = 0; offset < got;) {
        auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + offset);
        offset += entry->d_reclen;
        int fd = 0;
        std::string_view name(entry->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc() || end != name.data() + name.size() || fd == listing) continue;
        ::close(fd);
        closed_any = true;
      }
    }
    if (got < 0) break;
    if (!closed_any) {
      ::close(listing);
      return DescriptorTable::Own;
    }
  }
  return DescriptorTable::Unusable;
}

// Serves read_own_process_tasks: one library thread, started on first use, reads for
// whichever thread asks (the sampler in a parent, a worker in a child).
class OwnProcessTasks {
 public:
  std::optional<ProcessTasks> read(std::span<const ProcessUid> others) {
    std::lock_guard serial(callers_);
    {
      std::unique_lock lock(mutex_);
      if (helper_ == Helper::NotStarted) {
        helper_ = Helper::Starting;
        helper_pid_ = ::getpid();
        // Lives as long as the process: its stack stays out of forked children.
        auto started = support::spawn_thread(
            "quillbeam-proc", [this] { serve(); }, /*joinable=*/false, support::ThreadStack::KeptFromForks);
        if (!started) helper_ = Helper::Gone;
      }
      // A forked child has no helper thread, whatever the copied state says.
      if (helper_ != Helper::Gone && helper_pid_ == ::getpid()) {
        std::uint64_t ticket = ++requested_;
        others_.assign(others.begin(), others.end());
        changed_.notify_all();
        bool answered = changed_.wait_for(lock, std::chrono::seconds(1),
                                          [&] { return answered_ >= ticket || helper_ == Helper::Gone; });
        if (answered && answered_ >= ticket) return std::move(answer_);
        // Too slow this once: the next step asks again.
        if (helper_ != Helper::Gone) return std::nullopt;
      }
    }
    if (!fallback_) fallback_.emplace("/proc/self", support::descriptor_floor());
    auto tasks = fallback_->read();
    if (tasks) tasks->others_resident_bytes = resident_bytes_of(others, support::descriptor_floor());
    return tasks;
  }

 private:
  enum class Helper { NotStarted, Starting, Serving, Gone };

  void serve() {
    struct Gone {
      OwnProcessTasks* self;
      ~Gone() {
        std::lock_guard lock(self->mutex_);
        self->helper_ = Helper::Gone;
        self->changed_.notify_all();
      }
    } gone{this};
    DescriptorTable table = take_own_descriptor_table();
    // Ending the thread drops a table we could not empty.
    if (table == DescriptorTable::Unusable) return;
    const int floor = table == DescriptorTable::Own ? 0 : support::descriptor_floor();
    ProcessTaskReader reader("/proc/self", floor);
    std::unique_lock lock(mutex_);
    helper_ = Helper::Serving;
    for (;;) {
      changed_.wait(lock, [&] { return requested_ > answered_; });
      std::uint64_t ticket = requested_;
      std::vector<ProcessUid> others = std::move(others_);
      others_.clear();
      lock.unlock();
      std::optional<ProcessTasks> tasks = reader.read();
      if (tasks) tasks->others_resident_bytes = resident_bytes_of(others, floor);
      lock.lock();
      answer_ = std::move(tasks);
      answered_ = ticket;
      changed_.notify_all();
    }
  }

  std::mutex callers_;
  std::optional<ProcessTaskReader> fallback_;  // under callers_
  std::mutex mutex_;
  std::condition_variable changed_;
  Helper helper_ = Helper::NotStarted;
  pid_t helper_pid_ = 0;
  std::uint64_t requested_ = 0;
  std::uint64_t answered_ = 0;
  std::optional<ProcessTasks> answer_;
  std::vector<ProcessUid> others_;  // under mutex_: the current request's
};

}  // namespace

std::optional<ProcessTasks> read_own_process_tasks(std::span<const ProcessUid> others) {
  // One per process: a forked child's copy has no helper thread, and its locks may have
  // been held by the parent's sampler at the fork.
  struct Owned {
    pid_t pid;
    OwnProcessTasks tasks;
  };
  static constinit std::atomic<Owned*> current{nullptr};
  Owned* seen = current.load(std::memory_order_acquire);
  const pid_t pid = ::getpid();
  if (seen == nullptr || seen->pid != pid) {
    auto* fresh = new Owned{pid, {}};
    if (current.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel)) {
      seen = fresh;
    } else {
      delete fresh;  // never used: no helper started
    }
  }
  return seen->tasks.read(others);
}

ThreadStatus get_thread_status(std::optional<char> state_letter) {
  if (!state_letter) return ThreadStatus::Other;
  return status_from_state_letter(*state_letter);
}

}  // namespace quillbeam::perf
