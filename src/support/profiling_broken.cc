/*
 * Chains a failure hook in front of the one already set, so a failure first marks profiling broken
 * and then reaches the earlier hook.
 */
#include "support/profiling_broken.h"

#include "support/failure.h"

namespace quillbeam::support {

constinit ProfilingBroken PROFILING_BROKEN;

namespace {
constinit std::atomic<FailureHook> PREVIOUS_HOOK{nullptr};

void broken_then_previous(const FailureInfo& info) {
  PROFILING_BROKEN.set_broken();
  // Null means no earlier hook was stored, and the chain ends here.
  if (FailureHook previous = PREVIOUS_HOOK.load(std::memory_order_acquire)) previous(info);
}
}  // namespace

void install_panic_hook() {
  FailureHook previous = set_failure_hook(&broken_then_previous);
  // Installing twice must not make the hook call itself.
  if (previous != &broken_then_previous) PREVIOUS_HOOK.store(previous, std::memory_order_release);
}

}  // namespace quillbeam::support
