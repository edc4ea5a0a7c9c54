// UPDATE_STATE: the process-wide sending side of the memory state thread. The interposed
// allocation functions report through it; it is statically initialised because it is
// reached from inside malloc.
#pragma once

#include <cstdint>
#include <mutex>

#include "support/profiling_broken.h"
#include "support/tracking_gate.h"

namespace quillbeam::state {

using support::NoTracking;

enum class StateThreadState { NotStarted, Started, Stopped };

class SendToStateThread {
 public:
  constexpr SendToStateThread() = default;

  bool is_tracking();

  // Every reporting operation takes the caller's live guard, so the sending itself
  // (which allocates) is never tracked, and runs inside a containment boundary.
  void add_allocation(const NoTracking& guard, std::uint64_t address, std::uint64_t size);
  void add_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t length);
  void remove_allocation(const NoTracking& guard, std::uint64_t address);
  void remove_mmap(const NoTracking& guard, std::uint64_t address, std::uint64_t length);

  // Switches profiling off for good: flag, this thread's tracking, and the channel.
  void abort_profiling();

 private:
  std::mutex mutex_;
  StateThreadState state_ = StateThreadState::NotStarted;
};

extern constinit SendToStateThread UPDATE_STATE;

}  // namespace quillbeam::state
