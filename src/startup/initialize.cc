// quillbeam_initialize: the one-time start-up, called by the host package on the main
// thread before the user's program runs. Every failed check here is fatal; after it
// returns, no failure of ours ends the program.
#include <cstdlib>

#include <fmt/format.h>

#include "intercept/allocation.h"
#include "intercept/native_threads.h"
#include "ipc/child.h"
#include "ipc/parent.h"
#include "job/current_job.h"
#include "job/settings.h"
#include "perf/performance_tracker.h"
#include "python/callstacks.h"
#include "python/frames.h"
#include "python/snippets.h"
#include "startup/configuration.h"
#include "startup/environment.h"
#include "startup/fork.h"
#include "state/function_ids.h"
#include "state/process_role.h"
#include "state/update_state.h"
#include "support/failure.h"
#include "support/log.h"
#include "support/profiling_broken.h"
#include "support/thread.h"
#include "support/tracking_gate.h"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

namespace quillbeam::startup {
namespace {

constexpr const char* kSupportContact = "support@quillbeam.dev";

void run_startup(int process_mode) {
  // 1. This thread becomes trackable; a second start-up on it aborts here.
  support::enable_tracking_on_thread_start();
  // 2. The allocator must be glibc's, behaving as the interposed functions expect.
  intercept::startup_environment_check();
  // 3. Nothing start-up allocates on this thread is recorded.
  support::NoTracking guard;
  // 4. Logging; installing it twice is fatal (a second start-up on another thread).
  support::install_logger();
  // 5. From here on an internal failure marks profiling broken.
  support::install_panic_hook();
  // 6. Configuration; an error exits with status 1. Each module gets its part from here:
  // the measuring side its role now, jobs and the children's listener theirs below.
  const Configuration& configuration = CONFIGURATION();
  state::set_process_role(configuration.make_process_role());
  if (configuration.is_parent()) job::set_job_settings(configuration.job_settings());
  // 7. Programs started from now on inherit neither our preload nor the credentials;
  // the user's own preloads stay.
  scrub_inherited_environment();
  // The library's own threads stay out of the native thread counts.
  support::set_library_thread_start_hook(&intercept::register_library_thread);
  // 8. The memory state machinery. Reports need fingerprints, and waits for the state
  // thread must not hold the interpreter lock.
  state::set_fingerprint_provider(&python::get_current_thread_callstack_fingerprint);
  python::install_interpreter_lock_release();
  // A parent starts its state thread; a child takes the sending end of its queue, which
  // its IPC thread (step 14) forwards to the parent.
  state::UPDATE_STATE.start_thread(state::PROCESS_ROLE());
  // 9. The interpreter must be the one we were built for.
  python::startup_environment_check();
  // 10. The real pthread_create.
  intercept::native_thread_startup_environment_check();
  // 11.
  (void)python::PYTHON_VERSION();
  {
    python::Gil gil;
    // 12. Every frame from now on passes through our evaluation function.
    python::install_custom_eval_function();
    // 13. A forked child (without a new program image) becomes a child of the job's
    // parent, as a spawned one is.
    auto forks = install_fork_support();
    QB_ASSERT(forks.has_value(), "{}", forks ? "" : forks.error().outer());
  }
  // 14. The process's role.
  if (!configuration.is_parent()) {
    auto connected = ipc::start_child(state::PROCESS_ROLE());
    QB_ASSERT(connected.has_value(), "{}", connected ? "" : connected.error().chain());
    return;
  }
  if (process_mode != 0) {
    auto hooked = job::register_shutdown_hook_for_process_mode();
    QB_ASSERT(hooked.has_value(), "{}", hooked ? "" : hooked.error().outer());
    const ParentSettings& parent = *configuration.parent();
    auto started = job::start_job(parent.job_id, parent.output_path);
    QB_ASSERT(started.has_value(), "This should never fail; email {}", kSupportContact);
  }
  // Children connect to this process and answer the sampler through the manager. Without
  // it the program still runs, profiled; only its children go unprofiled.
  auto managed = ipc::start_child_process_manager(configuration.parent()->ipc_tempdir);
  if (!managed) {
    support::notice("Child processes will not be profiled: " + managed.error().chain());
    return;
  }
  perf::set_children_sampler(&ipc::sample_children_blocking);
}

}  // namespace
}  // namespace quillbeam::startup

QB_EXPORT void quillbeam_initialize(int process_mode) {
  try {
    quillbeam::startup::run_startup(process_mode);
  } catch (const quillbeam::support::InternalFailure&) {
    // The hook has printed the message; a failed start-up check ends the process.
    std::abort();
  } catch (const std::exception& e) {
    quillbeam::support::note_foreign_exception(e.what());
    std::abort();
  } catch (...) {
    std::abort();
  }
}
