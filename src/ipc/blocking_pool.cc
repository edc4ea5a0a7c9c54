#include <memory>

#include "ipc/run_in_child.h"
#include "support/thread.h"

namespace quillbeam::ipc {

BlockingPool::BlockingPool(std::size_t threads, const std::string& name) {
  auto [sender, receiver] = support::unbounded_channel<std::function<void()>>();
  sender_ = std::move(sender);
  auto shared = std::make_shared<support::Receiver<std::function<void()>>>(std::move(receiver));
  for (std::size_t i = 0; i < threads; ++i) {
    auto started = support::spawn_thread(name, [shared] {
      while (auto work = shared->recv()) {
        // One failed piece of work must not take the pool's thread with it.
        support::contain([&] { (*work)(); });
      }
    });
    QB_ASSERT(started.has_value(), "failed to start the IPC worker thread: {}",
              started ? "" : started.error().chain());
  }
}

void BlockingPool::submit(std::function<void()> work) { sender_.send(std::move(work)); }

BlockingPool& BLOCKING_POOL() {
  // Two workers: two requests arriving back to back are served side by side.
  static BlockingPool& pool = *new BlockingPool(2, "quillbeam-work");
  return pool;
}

}  // namespace quillbeam::ipc
