#include "startup/fork.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include "intercept/native_threads.h"
#include "ipc/child.h"
#include "ipc/parent.h"
#include "job/current_job.h"
#include "python/callstacks.h"
#include "python/frames.h"
#include "python/python_api.h"
#include "python/snippets.h"
#include "startup/configuration.h"
#include "state/function_ids.h"
#include "state/process_role.h"
#include "state/update_state.h"
#include "support/failure.h"
#include "support/log.h"
#include "support/profiling_broken.h"
#include "support/tracking_gate.h"

namespace quillbeam::startup {
namespace {

// Whether a child forked now could reach the job's parent: a parent needs its listener,
// a child its own connection. Reads only atomics: it runs in the fork handlers.
bool forked_children_reach_the_parent() {
  if (support::PROFILING_BROKEN.is_broken() || !state::UPDATE_STATE.reporting()) return false;
  if (state::PROCESS_ROLE().is_parent()) return ipc::CHILD_PROCESS_MANAGER.load(std::memory_order_acquire) != nullptr;
  return !state::FORWARDING.ended.load(std::memory_order_acquire) || ipc::connection_pending();
}

// In a forked child, from the fork handler to the interpreter's after-fork hook.
constinit std::atomic<bool> FORKED_CHILD_CONNECTS{false};

// Locks that threads may hold while another thread forks, in the order that any thread
// nesting them takes them.
void before_fork() {
  state::LOCAL_PROCESS_FINGERPRINT_REGISTRY().lock_for_fork();
  intercept::lock_thread_registry_for_fork();
  python::ALL_THREAD_FRAMES().lock_for_fork();
  python::lock_function_id_cache_for_fork();
  state::UPDATE_STATE.lock_for_fork();
}

void after_fork_in_parent() {
  state::UPDATE_STATE.unlock_after_fork_in_parent();
  python::unlock_function_id_cache_after_fork();
  python::ALL_THREAD_FRAMES().unlock_after_fork();
  intercept::unlock_thread_registry_after_fork();
  state::LOCAL_PROCESS_FINGERPRINT_REGISTRY().unlock_after_fork();
}

// Every fork() runs this, also one that execs right away: no thread is started and
// nothing of the parent's is destroyed here. The child drops its reports until the
// interpreter's after-fork hook connects it (only a child that goes on running Python).
void after_fork_in_child() {
  FORKED_CHILD_CONNECTS.store(forked_children_reach_the_parent(), std::memory_order_relaxed);
  state::UPDATE_STATE.reset_after_fork_in_child();
  ipc::forget_connection_after_fork();
  python::unlock_function_id_cache_after_fork();
  python::ALL_THREAD_FRAMES().reset_after_fork_in_child();
  intercept::unlock_thread_registry_after_fork();
  state::LOCAL_PROCESS_FINGERPRINT_REGISTRY().reset_after_fork_in_child();
  // The parent's job and its children's listener stayed in the parent.
  job::forget_job_after_fork();
  ipc::CHILD_PROCESS_MANAGER.store(nullptr, std::memory_order_release);
}

void connect_forked_child() {
  support::NoTracking guard;
  if (!FORKED_CHILD_CONNECTS.exchange(false, std::memory_order_relaxed)) {
    // Not profiled (the parent said why, once): for good, and silently.
    state::UPDATE_STATE.abort_profiling();
    return;
  }
  auto directory = forked_child_socket_directory();
  if (!directory) {
    state::UPDATE_STATE.abort_profiling();
    return;
  }
  const state::ProcessRole& role = state::become_forked_child(*directory);
  state::UPDATE_STATE.start_thread(role);
  if (auto started = ipc::start_forked_child(role); !started) {
    support::notice("This forked child process will not be profiled: " + started.error().chain());
    state::UPDATE_STATE.abort_profiling();
  }
}

// Once per process, before os.fork(): the children it forks cannot be profiled, and why.
// Profiling that is off altogether has said so already.
void tell_when_forked_children_go_unprofiled() {
  static constinit std::atomic<bool> said{false};
  if (support::PROFILING_BROKEN.is_broken() || !state::UPDATE_STATE.reporting()) return;
  if (forked_children_reach_the_parent() || said.exchange(true)) return;
  const char* why = state::PROCESS_ROLE().is_parent() ? "this process has no socket for its child processes"
                                                        : "this process has lost its connection to the profiled parent";
  support::notice(std::string("Forked child processes will not be profiled: ") + why + ".");
}

PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* before_fork_hook(PyObject*, PyObject*) {
  support::contain([] {
    if (!forked_children_reach_the_parent()) {
      tell_when_forked_children_go_unprofiled();
      return;
    }
    // Without them a child compiles its hooks and builds its role itself.
    if (auto ready = ipc::prepare_forked_children(); !ready) support::log_error("quillbeam::fork", ready.error().chain());
    if (auto directory = forked_child_socket_directory()) state::prepare_forked_child_role(*directory);
  });
  return none();
}

PyObject* after_fork_in_child_hook(PyObject*, PyObject*) {
  // A Python-callable function is a containment boundary.
  support::contain([] { connect_forked_child(); });
  return none();
}

PyMethodDef BEFORE_FORK = {"_quillbeam_before_fork", &before_fork_hook, METH_NOARGS,
                           "Readies what a forked child needs to connect, or says once why it cannot."};
PyMethodDef AFTER_FORK_IN_CHILD = {"_quillbeam_after_fork_in_child", &after_fork_in_child_hook, METH_NOARGS,
                                   "Connects a forked child to the profiled parent."};

}  // namespace

Result<void> install_fork_support() {
  if (pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) != 0) {
    return support::fail("failed to install the fork handlers");
  }
  PyObject* locals = PyDict_New();
  if (locals == nullptr) return support::fail(python::take_exception_text());
  PyObject* before = PyCFunction_NewEx(&BEFORE_FORK, nullptr, nullptr);
  PyObject* child = PyCFunction_NewEx(&AFTER_FORK_IN_CHILD, nullptr, nullptr);
  Result<void> ran;
  if (before == nullptr || child == nullptr || PyDict_SetItemString(locals, "before", before) != 0 ||
      PyDict_SetItemString(locals, "after_in_child", child) != 0) {
    ran = support::fail(python::take_exception_text());
  } else {
    // os.fork() and what is built on it (multiprocessing's fork context, the default on
    // Linux) run these; the hooks hold no Python state of their own. None runs in the
    // parent after the fork: every hook there costs a fork-per-request server a Python
    // call and the pages it writes, per request.
    ran = python::run_snippet(
        "\nimport os\nos.register_at_fork(before=before, after_in_child=after_in_child)\n", locals);
  }
  Py_XDECREF(before);
  Py_XDECREF(child);
  Py_DECREF(locals);
  return ran;
}

}  // namespace quillbeam::startup
