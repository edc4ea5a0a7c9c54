// The threads of a process and their scheduler state letters, read straight from /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "perf/process_performance_sample.h"
#include "perf/thread_status.h"

namespace quillbeam::perf {

// The state letter of a stat file's text: the field after the parenthesised command name.
// The name may hold spaces and parentheses, so the name ends at the last ')'.
std::optional<char> parse_stat_state_letter(std::string_view stat);

struct ProcessTasks {
  // The process itself (its stat file), which is the main thread's status.
  char process_state = '?';
  // Sorted by thread id.
  std::vector<std::pair<GlobalThreadId, char>> tasks;

  std::optional<char> task_state(GlobalThreadId tid) const;
};

// Absent when the process cannot be read; tasks that end while we read are left out.
std::optional<ProcessTasks> read_process_tasks(std::string_view proc_dir = "/proc/self");

// By state letter; an absent task is Other.
ThreadStatus get_thread_status(std::optional<char> state_letter);

}  // namespace quillbeam::perf
