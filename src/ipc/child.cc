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

namespace quillbeam::ipc {

Result<pthread_t> run_ipc_child(std::string ipc_directory, state::CommandReceiver queue_receiver,
                                std::shared_ptr<std::atomic<bool>> finished) {
  support::NoTracking guard;
  auto receiver = std::make_shared<state::CommandReceiver>(std::move(queue_receiver));
  // Started once per child, and its stack stays out of the grandchildren it forks.
  return support::spawn_thread(
      "quillbeam-ipc",
      [directory = std::move(ipc_directory), receiver, finished] {
        run_ipc_child_loop<GetCurrentProcessCallstacks>(directory, std::move(*receiver), finished);
      },
      /*joinable=*/false, support::ThreadStack::KeptFromForks);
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

// A child's exit hooks. A forked child's atexit registry is a copy of its parent's: a
// child of a child has the hook already, so it is never registered twice. Forked workers
// of multiprocessing end with os._exit, which runs no exit hook at all, and so may any
// program's child: in a child, os._exit first hands the queued commands to the parent
// (once, however often the process forks again).
constexpr const char* kChildExitHooks =
    "\nimport atexit\n"
    "import os as _qb_os\n"
    "from quillbeam.api import _load_module\n"
    "child_ipc = _load_module(\"_quillbeam_child_ipc\")\n"
    "atexit.unregister(child_ipc.clear_child_ipc_queue)\n"
    "atexit.register(child_ipc.clear_child_ipc_queue)\n"
    "if not getattr(_qb_os._exit, \"_quillbeam_flushes\", False):\n"
    "    def _exit(status, _exit=_qb_os._exit, _flush=child_ipc.clear_child_ipc_queue):\n"
    "        _flush()\n"
    "        _exit(status)\n"
    "    _exit._quillbeam_flushes = True\n"
    "    _exit.__doc__ = _qb_os._exit.__doc__\n"
    "    _qb_os._exit = _exit\n";

Result<void> start_ipc_thread(const state::ChildMode& child, state::CommandReceiver& receiver) {
  auto thread = run_ipc_child(child.ipc_directory, std::move(receiver), child.flush_done);
  if (!thread) return std::unexpected(std::move(thread).error().context("failed to start the IPC thread"));
  flush_queue_on_terminate();
  return {};
}

// A forked child's connection starts with its first sampled report, on the main thread
// (through the interpreter's pending calls: never inside the allocator), or at exit when
// that has not run yet. A child that exits before it reports anything never starts a
// thread: forking a short-lived child stays cheap.
constinit std::atomic<const state::ProcessRole*> FORKED_ROLE{nullptr};
constinit std::atomic<bool> FORKED_START_REQUESTED{false};
constinit std::atomic<bool> FORKED_STARTED{false};

void start_forked_connection() {
  const state::ProcessRole* role = FORKED_ROLE.load(std::memory_order_acquire);
  if (role == nullptr || FORKED_STARTED.exchange(true, std::memory_order_acq_rel)) return;
  if (support::PROFILING_BROKEN.is_broken()) return;
  const state::ChildMode* child = role->child();
  state::CommandReceiver* receiver = state::child_command_receiver(*role);
  if (child == nullptr || receiver == nullptr || !*receiver) return;
  support::NoTracking guard;
  child->flush_done->store(false, std::memory_order_release);
  state::FORWARDING.ended.store(false, std::memory_order_release);
  if (auto started = start_ipc_thread(*child, *receiver); !started) {
    child->flush_done->store(true, std::memory_order_release);
    state::FORWARDING.ended.store(true, std::memory_order_release);
    support::notice("This forked child process will not be profiled: " + started.error().chain());
    state::UPDATE_STATE.abort_profiling();
  }
}

int start_forked_connection_pending(void*) {
  support::contain([] { start_forked_connection(); });
  return 0;
}

void request_forked_connection() {
  FORKED_START_REQUESTED.store(true, std::memory_order_release);
  // Thread-safe and allocation-free. When the interpreter's queue is full (or busy), the
  // next sampled report asks again; the exit hook starts it in any case.
  if (Py_AddPendingCall(&start_forked_connection_pending, nullptr) != 0) {
    state::set_first_report_hook(&request_forked_connection);
  }
}

}  // namespace

Result<void> register_shutdown_hook() {
  python::Gil gil;
  // Names stay out of __main__.
  PyObject* locals = PyDict_New();
  if (locals == nullptr) return support::fail(python::take_exception_text());
  auto hooked = python::run_snippet(kChildExitHooks, locals);
  Py_DECREF(locals);
  return hooked;
}

bool connection_pending() {
  return FORKED_ROLE.load(std::memory_order_acquire) != nullptr &&
         !FORKED_STARTED.load(std::memory_order_acquire);
}

void forget_connection_after_fork() {
  state::set_first_report_hook(nullptr);
  FORKED_ROLE.store(nullptr, std::memory_order_release);
  FORKED_START_REQUESTED.store(false, std::memory_order_release);
  FORKED_STARTED.store(false, std::memory_order_release);
}

namespace {
// Set in the process that installed the exit hooks for the children it forks: they
// inherit the hooks with the rest of the interpreter, so a fork runs no Python of ours.
constinit std::atomic<bool> FORKED_CHILD_HOOKS_INHERITED{false};
}  // namespace

Result<void> prepare_forked_children() {
  if (FORKED_CHILD_HOOKS_INHERITED.load(std::memory_order_acquire)) return {};
  // The hooks do nothing in a process that is not a child (see py_clear_child_ipc_queue),
  // so the parent carries them unharmed. Names stay out of __main__.
  if (auto hooked = register_shutdown_hook(); !hooked) return hooked;
  FORKED_CHILD_HOOKS_INHERITED.store(true, std::memory_order_release);
  return {};
}

Result<void> start_forked_child(const state::ProcessRole& role) {
  const state::ChildMode* child = role.child();
  if (child == nullptr) return support::fail("only a child connects to a parent");
  RunCommandInChild<GetCurrentProcessCallstacks>::forget_requests_after_fork();
  // Nothing to wait for at exit until the connection starts.
  child->flush_done->store(true, std::memory_order_release);
  FORKED_STARTED.store(false, std::memory_order_release);
  FORKED_START_REQUESTED.store(false, std::memory_order_release);
  FORKED_ROLE.store(&role, std::memory_order_release);
  state::set_first_report_hook(&request_forked_connection);
  // Every Python object a child touches costs it a copied page, and a fork-per-request
  // server pays that per request: the hooks come from the parent when it could install
  // them, and are installed here (interpreter lock held: the after-fork hook) otherwise.
  if (FORKED_CHILD_HOOKS_INHERITED.load(std::memory_order_acquire)) return {};
  return register_shutdown_hook();
}

Result<void> start_child(const state::ProcessRole& role) {
  const state::ChildMode* child = role.child();
  if (child == nullptr) return support::fail("only a child connects to a parent");
  state::CommandReceiver* receiver = state::child_command_receiver(role);
  if (receiver == nullptr || !*receiver) return support::fail("the child's command queue is missing");
  if (auto started = start_ipc_thread(*child, *receiver); !started) return started;
  return register_shutdown_hook();
}

void py_clear_child_ipc_queue() {
  if (support::PROFILING_BROKEN.is_broken()) return;
  // A process that forks carries the hooks for its children; in itself they do nothing.
  if (state::PROCESS_ROLE().child() == nullptr) return;
  // A forked child whose first report has not started its connection yet.
  if (FORKED_START_REQUESTED.load(std::memory_order_acquire)) start_forked_connection();
  // Other Python threads may run while the queue drains.
  PyThreadState* saved = PyEval_SaveThread();
  support::contain([] { state::UPDATE_STATE.shutdown(); });
  PyEval_RestoreThread(saved);
}

}  // namespace quillbeam::ipc
