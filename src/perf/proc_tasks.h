// The threads of a process and their scheduler state letters, read straight from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "perf/process_performance_sample.h"
#include "perf/thread_status.h"
#include "support/high_descriptors.h"

namespace quillbeam::perf {

// The state letter of a stat file's text: the field after the parenthesised command name.
// The name may hold spaces and parentheses, so the name ends at the last ')'.
std::optional<char> parse_stat_state_letter(std::string_view stat);
// The resident set size in pages: the 24th field of a stat file's text.
std::optional<std::uint64_t> parse_stat_resident_pages(std::string_view stat);

struct ProcessTasks {
  // The process itself (its stat file), which is the main thread's status.
  char process_state = '?';
  // Sorted by thread id.
  std::vector<std::pair<GlobalThreadId, char>> tasks;
  // The process's resident size, and that of the other processes the reading was asked
  // about (those that could be read).
  std::uint64_t resident_bytes = 0;
  std::uint64_t others_resident_bytes = 0;

  std::optional<char> task_state(GlobalThreadId tid) const;
};

// Reads one process's threads again and again. Every descriptor it opens stays open and
// is read again in place (a stat file gives fresh text from its start at every read),
// so a descriptor is opened only when a thread first appears; one that no longer names
// the file it was opened on, or no longer reads as the thread it was opened for, is let
// go of without being closed. Descriptors are moved to at least `floor` (0: left where
// the kernel puts them). Not thread-safe.
class ProcessTaskReader {
 public:
  ProcessTaskReader(std::string proc_dir, int floor);

  // Absent when the process cannot be read; tasks that end while we read are left out.
  std::optional<ProcessTasks> read();
  // Descriptors held open between reads.
  std::size_t held_descriptors() const;

 private:
  struct HeldStat {
    support::HeldDescriptor descriptor;
    // The number its text begins with (the task's id), which every read must show.
    std::uint64_t id = 0;
  };
  std::optional<HeldStat> open_stat(const char* path, int directory, std::optional<std::uint64_t> id);
  std::optional<std::string_view> read_stat(HeldStat& stat);
  // The stat text of `tid`, opening (or reopening, after a thread id was reused) as needed.
  std::optional<std::string_view> task_stat(GlobalThreadId tid, std::optional<HeldStat>& held);
  bool list_tasks(std::vector<GlobalThreadId>& out);

  std::string proc_dir_;
  int floor_;
  pid_t opened_in_ = 0;
  std::optional<HeldStat> process_stat_;
  std::optional<support::HeldDescriptor> task_dir_;
  // Sorted by thread id.
  std::vector<std::pair<GlobalThreadId, std::optional<HeldStat>>> task_stats_;
  std::string text_;
  std::vector<char> listing_;
};

// One reading of a process directory (tests, fixtures): descriptors closed afterwards.
std::optional<ProcessTasks> read_process_tasks(std::string_view proc_dir = "/proc/self");

// This process's threads. The reading runs on a library thread with a descriptor table
// of its own, so the profiler never takes one of the program's descriptor numbers, and
// its descriptors never show among the program's. Where the system refuses a thread its
// own table, the reader's descriptors sit above the descriptor floor instead.
// `others`: processes (the job's children) whose resident size is added up on the way.
std::optional<ProcessTasks> read_own_process_tasks(std::span<const ProcessUid> others = {});

// By state letter; an absent task is Other.
ThreadStatus get_thread_status(std::optional<char> state_letter);

}  // namespace quillbeam::perf
