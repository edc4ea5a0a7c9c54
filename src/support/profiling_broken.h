// The process-wide flag that disables profiling after any internal failure. It is read
// on every sampled report and every frame preparation, so it is one atomic load.
#pragma once

#include <atomic>

#include "support/tracking_gate.h"

namespace quillbeam::support {

class ProfilingBroken {
 public:
  constexpr ProfilingBroken() = default;

  bool is_broken() const { return broken_.load(std::memory_order_acquire); }

  // Switches tracking off for good on the calling thread, then raises the flag (once).
  void set_broken() {
    stop_tracking_forever();
    if (!broken_.load(std::memory_order_relaxed)) broken_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> broken_{false};
};

// Statically initialised: it is read inside malloc.
extern constinit ProfilingBroken PROFILING_BROKEN;

// Installs the failure hook that marks profiling broken before printing the failure.
void install_panic_hook();

}  // namespace quillbeam::support
