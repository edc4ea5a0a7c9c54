#include "ipc/child.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

#include "ipc/child_connection.h"
#include "ipc/get_current_process_callstacks.h"
#include "python/python_api.h"
#include "python/snippets.h"
#include "support/profiling_broken.h"
#include "support/thread.h"

namespace quillbeam::state {
// The queue a child's IPC thread drains (defined beside the memory API's sending end).
CommandReceiver* child_command_receiver(const Configuration& configuration);
}  // namespace quillbeam::state

namespace quillbeam::ipc {

Result<pthread_t> run_ipc_child(std::string ipc_directory, state::CommandReceiver queue_receiver,
                                std::shared_ptr<std::atomic<bool>> finished) {
  support::NoTracking guard;
  auto receiver = std::make_shared<state::CommandReceiver>(std::move(queue_receiver));
  return support::spawn_thread("quillbeam-ipc", [directory = std::move(ipc_directory), receiver, finished] {
    run_ipc_child_loop<GetCurrentProcessCallstacks>(directory, std::move(*receiver), finished);
  });
}

Result<void> register_shutdown_hook() {
  python::Gil gil;
  return python::run_snippet(
      "\nimport atexit\n"
      "from quillbeam.api import _load_module\n"
      "child_ipc = _load_module(\"_quillbeam_child_ipc\")\n"
      "atexit.register(child_ipc.clear_child_ipc_queue)\n");
}

void py_clear_child_ipc_queue() {
  if (support::PROFILING_BROKEN.is_broken()) return;
  // Other Python threads may run while the queue drains.
  PyThreadState* saved = PyEval_SaveThread();
  support::contain([] { state::UPDATE_STATE.shutdown(); });
  PyEval_RestoreThread(saved);
}

namespace {

constexpr int kFlushWaitSteps = 1000;  // of 1 ms: the most a terminated child spends on it

// A child that is terminated (Pool.terminate() and `with Pool()` send SIGTERM to their
// workers) would lose the commands still queued for the parent. Until the program sets
// its own disposition, SIGTERM first lets the IPC thread write out what was queued when
// it arrived (bounded; the library's own threads never take signals), then ends the
// process by SIGTERM as it would have ended without us.
extern "C" void flush_then_terminate(int signal_number) {
  const int saved_errno = errno;
  const std::uint64_t target = state::FORWARDING.queued.load(std::memory_order_relaxed);
  const timespec step{0, 1000000};
  for (int i = 0; i < kFlushWaitSteps; ++i) {
    if (state::FORWARDING.ended.load(std::memory_order_acquire) ||
        state::FORWARDING.forwarded.load(std::memory_order_acquire) >= target) {
      break;
    }
    ::nanosleep(&step, nullptr);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  // Delivered, with the default action, as soon as this handler returns.
  ::raise(signal_number);
  errno = saved_errno;
}

void flush_queue_on_terminate() {
  struct sigaction current {};
  if (::sigaction(SIGTERM, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction ours {};
  ours.sa_handler = &flush_then_terminate;
  ::sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &ours, nullptr);
}

}  // namespace

Result<void> start_child(const state::Configuration& configuration) {
  const state::ChildMode* child = configuration.child();
  if (child == nullptr) return support::fail("only a child connects to a parent");
  state::CommandReceiver* receiver = state::child_command_receiver(configuration);
  if (receiver == nullptr || !*receiver) return support::fail("the child's command queue is missing");
  auto thread = run_ipc_child(child->ipc_directory, std::move(*receiver), child->flush_done);
  if (!thread) return std::unexpected(std::move(thread).error().context("failed to start the IPC thread"));
  flush_queue_on_terminate();
  return register_shutdown_hook();
}

}  // namespace quillbeam::ipc
