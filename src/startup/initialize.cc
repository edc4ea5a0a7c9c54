// quillbeam_initialize: the one-time start-up, called by the host package on the main
// thread before the user's program runs. Every failed check here is fatal; after it
// returns, no failure of ours ends the program.
#include <cstdlib>

#include "intercept/allocation.h"
#include "state/configuration.h"
#include "support/failure.h"
#include "support/log.h"
#include "support/profiling_broken.h"
#include "support/tracking_gate.h"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

namespace quillbeam::startup {
namespace {

void run_startup(int process_mode) {
  (void)process_mode;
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
  // 6. Configuration; an error exits with status 1.
  const state::Configuration& configuration = state::CONFIGURATION();
  (void)configuration;
  // 7. Programs started from now on do not inherit the preload.
  ::unsetenv("LD_PRELOAD");
  // 8-14. The memory state machinery, interpreter hooks, fork guard and the process's
  // role are set up by the subsystems that own them as they are added.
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
