// Forked children: a process forked from a profiled one (without a new program image)
// becomes a child of the job's parent, as a spawned child is. Around fork() the locks
// that other threads may hold are taken, so the child never inherits one held by a
// thread that did not come along; in the child the copied state is left behind, never
// destroyed, and the interpreter's after-fork hook connects it afresh.
#pragma once

#include "support/error.h"

namespace quillbeam::startup {

// Start-up, under the interpreter lock: installs the fork handlers and the interpreter's
// after-fork hooks.
Result<void> install_fork_support();

}  // namespace quillbeam::startup
