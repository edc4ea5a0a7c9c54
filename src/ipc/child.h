// A child's start: its IPC thread and the exit hook that drains its queue to the parent.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

#include "state/configuration.h"
#include "state/update_state.h"
#include "support/error.h"

namespace quillbeam::ipc {

// Starts the child's IPC thread (detached) on the queue's receiving end; the thread sets
// `finished` when forwarding has ended for any reason.
Result<pthread_t> run_ipc_child(std::string ipc_directory, state::CommandReceiver queue_receiver,
                                std::shared_ptr<std::atomic<bool>> finished);

// Makes the interpreter call _quillbeam_child_ipc.clear_child_ipc_queue at exit.
Result<void> register_shutdown_hook();

// The body of clear_child_ipc_queue; the caller holds the interpreter lock.
void py_clear_child_ipc_queue();

// Start-up's child role: the IPC thread on the configuration's queue, then the exit hook.
Result<void> start_child(const state::Configuration& configuration);

}  // namespace quillbeam::ipc
