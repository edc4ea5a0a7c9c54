// The scheduler status of one thread, as the sampler sees it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quillbeam::perf {

enum class ThreadStatus : std::uint32_t { Running = 0, Waiting = 1, Uninterruptible = 2, Other = 3 };

inline constexpr std::array<ThreadStatus, 4> ALL_THREAD_STATUSES = {ThreadStatus::Running, ThreadStatus::Waiting,
                                                                    ThreadStatus::Uninterruptible, ThreadStatus::Other};

// Mean (or counted) number of threads in each status, indexed by ThreadStatus.
using StatusCounts = std::array<float, 4>;

// By the state letter of /proc/<pid>/task/<tid>/stat.
constexpr ThreadStatus status_from_state_letter(char letter) {
  switch (letter) {
    case 'R': return ThreadStatus::Running;
    case 'S': return ThreadStatus::Waiting;
    case 'D': return ThreadStatus::Uninterruptible;
    default: return ThreadStatus::Other;
  }
}

}  // namespace quillbeam::perf
