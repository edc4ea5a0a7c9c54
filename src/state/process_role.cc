#include "state/process_role.h"

namespace quillbeam::state {

namespace {
// Never destroyed: other threads may read it while the process exits.
constinit std::atomic<const ProcessRole*> ROLE{nullptr};
}  // namespace

ProcessRole ProcessRole::child_of(std::string ipc_directory, bool trace) {
  ProcessRole role;
  role.trace = trace;
  role.mode = ChildMode{std::move(ipc_directory), make_child_command_channel(),
                        std::make_shared<std::atomic<bool>>(false)};
  return role;
}

const ProcessRole& PROCESS_ROLE() {
  if (const ProcessRole* role = ROLE.load(std::memory_order_acquire)) [[likely]] return *role;
  // Before start-up (unit tests, a library loaded but never started).
  static const ProcessRole& unset = *new ProcessRole();
  return unset;
}

void set_process_role(ProcessRole role) {
  ROLE.store(new ProcessRole(std::move(role)), std::memory_order_release);
}

const ProcessRole& become_forked_child(std::string ipc_directory) {
  auto* role = new ProcessRole(ProcessRole::child_of(std::move(ipc_directory), PROCESS_ROLE().trace));
  // The inherited one is left as it was: nothing in this process reads it any more, and
  // its channel belongs to threads that did not come along.
  ROLE.store(role, std::memory_order_release);
  return *role;
}

}  // namespace quillbeam::state
