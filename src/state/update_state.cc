#include "state/update_state.h"

#include "state/configuration.h"
#include "support/failure.h"

namespace quillbeam::state {

constinit SendToStateThread UPDATE_STATE;

bool SendToStateThread::is_tracking() {
  std::lock_guard lock(mutex_);
  return state_ == StateThreadState::Started;
}

void SendToStateThread::add_allocation(const NoTracking&, std::uint64_t, std::uint64_t) {
  support::contain([&] {
    if (support::PROFILING_BROKEN.is_broken()) {
      abort_profiling();
      return;
    }
    // No state thread yet: the report has nowhere to go and is dropped.
  });
}

void SendToStateThread::add_mmap(const NoTracking&, std::uint64_t, std::uint64_t) {
  support::contain([&] {
    if (support::PROFILING_BROKEN.is_broken()) {
      abort_profiling();
      return;
    }
  });
}

void SendToStateThread::remove_allocation(const NoTracking&, std::uint64_t) {}

void SendToStateThread::remove_mmap(const NoTracking&, std::uint64_t, std::uint64_t) {}

void SendToStateThread::abort_profiling() {
  support::PROFILING_BROKEN.set_broken();
  support::stop_tracking_forever();
  std::lock_guard lock(mutex_);
  state_ = StateThreadState::Stopped;
}

}  // namespace quillbeam::state

namespace quillbeam::state {
// Filled by the memory state machinery: a child's commands queue here until its IPC
// thread forwards them to the parent.
struct ChildCommandChannel {};
std::shared_ptr<ChildCommandChannel> make_child_command_channel() { return std::make_shared<ChildCommandChannel>(); }
}  // namespace quillbeam::state
