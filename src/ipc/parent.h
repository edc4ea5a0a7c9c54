// The parent's process-wide child process manager and the sampler's way to reach it.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "ipc/child_process_manager.h"
#include "ipc/get_current_process_callstacks.h"
#include "perf/process_performance_sample.h"
#include "support/error.h"

namespace quillbeam::ipc {

using ParentManager = ChildProcessManager<GetCurrentProcessCallstacks>;

// Set once by start-up in a parent; empty in children and before start-up.
extern constinit std::atomic<ParentManager*> CHILD_PROCESS_MANAGER;

// Starts the manager on this parent's IPC directory, forwarding into the state thread's
// channel, and installs it. Fails when it is already installed or the socket cannot be
// bound.
Result<void> start_child_process_manager(const std::string& ipc_directory);

// One sample from every connected child that answers within the deadline; empty when
// there is no manager. Called by the sampler thread at each step.
std::vector<perf::ProcessPerformanceSample> sample_children_blocking();

}  // namespace quillbeam::ipc
