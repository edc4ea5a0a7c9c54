#include <unistd.h>

#include <atomic>
#include <memory>

#include "ipc/run_in_child.h"
#include "support/thread.h"

namespace quillbeam::ipc {

BlockingPool::BlockingPool(std::size_t threads, const std::string& name) : threads_(threads), name_(name) {
  auto [sender, receiver] = support::unbounded_channel<std::function<void()>>();
  sender_ = std::move(sender);
  receiver_ = std::make_shared<support::Receiver<std::function<void()>>>(std::move(receiver));
}

void BlockingPool::submit(std::function<void()> work) {
  std::call_once(started_, [this] {
    for (std::size_t i = 0; i < threads_; ++i) {
      auto started = support::spawn_thread(name_, [shared = receiver_] {
        while (auto work = shared->recv()) {
          // One failed piece of work must not take the pool's thread with it.
          support::contain([&] { (*work)(); });
        }
      });
      QB_ASSERT(started.has_value(), "failed to start the IPC worker thread: {}",
                started ? "" : started.error().chain());
    }
  });
  sender_.send(std::move(work));
}

BlockingPool& BLOCKING_POOL() {
  // One per process: a forked child's copy has no threads behind it, and its channel's
  // lock may have been held by one of them at the fork.
  struct Owned {
    pid_t pid;
    BlockingPool* pool;
  };
  static constinit std::atomic<Owned*> current{nullptr};
  Owned* seen = current.load(std::memory_order_acquire);
  const pid_t pid = ::getpid();
  if (seen != nullptr && seen->pid == pid) [[likely]] return *seen->pool;
  // Two workers: two requests arriving back to back are served side by side.
  auto* fresh = new Owned{pid, new BlockingPool(2, "quillbeam-work")};
  if (current.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel)) return *fresh->pool;
  // Another thread of this process got there first: its pool serves, this one idles.
  return *seen->pool;
}

}  // namespace quillbeam::ipc
