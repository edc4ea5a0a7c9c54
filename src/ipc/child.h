// A child's start: its IPC thread and the exit hook that drains its queue to the parent.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

#include "state/process_role.h"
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

// Start-up's child role: the IPC thread on the role's queue, then the exit hook.
Result<void> start_child(const state::ProcessRole& role);

// A forked child's start, in the interpreter's after-fork hook (interpreter lock held):
// the exit hooks that drain the new role's queue, and the IPC thread on it once the child
// first reports an allocation (or at exit, when it has not run by then).
Result<void> start_forked_child(const state::ProcessRole& role);

// In the parent, before a fork (interpreter lock held): readies what a forked child's
// start needs, once, so that each fork does not pay for it.
Result<void> prepare_forked_children();

// A forked child that will connect at its first report and has not yet.
bool connection_pending();

// In the fork handler of a child: whatever connection the parent had pending is not ours.
void forget_connection_after_fork();

}  // namespace quillbeam::ipc
