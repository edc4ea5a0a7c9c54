#include "state/process_role.h"

namespace quillbeam::state {

namespace {
// Never destroyed: other threads may read it while the process exits.
constinit std::atomic<const ProcessRole*> ROLE{nullptr};
// Built by prepare_forked_child_role; taken by a forked child, never used by its builder.
constinit std::atomic<const ProcessRole*> FORKED_CHILD_ROLE{nullptr};

bool prepared_for(const ProcessRole* role, std::string_view ipc_directory, bool trace) {
  return role != nullptr && role->child() != nullptr && role->child()->ipc_directory == ipc_directory &&
         role->trace == trace;
}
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

const ProcessRole& prepare_forked_child_role(std::string_view ipc_directory) {
  const bool trace = PROCESS_ROLE().trace;
  if (const ProcessRole* ready = FORKED_CHILD_ROLE.load(std::memory_order_acquire);
      prepared_for(ready, ipc_directory, trace)) {
    return *ready;
  }
  // The builder never uses the one it replaces (children took copies of it).
  auto* built = new ProcessRole(ProcessRole::child_of(std::string(ipc_directory), trace));
  delete FORKED_CHILD_ROLE.exchange(built, std::memory_order_acq_rel);
  return *built;
}

const ProcessRole& become_forked_child(std::string_view ipc_directory) {
  const bool trace = PROCESS_ROLE().trace;
  // Taken: a child this child forks in turn gets one built for it.
  const ProcessRole* role = FORKED_CHILD_ROLE.exchange(nullptr, std::memory_order_acq_rel);
  if (!prepared_for(role, ipc_directory, trace)) {
    role = new ProcessRole(ProcessRole::child_of(std::string(ipc_directory), trace));
  }
  // The inherited one is left as it was: nothing in this process reads it any more, and
  // its channel belongs to threads that did not come along.
  ROLE.store(role, std::memory_order_release);
  return *role;
}

}  // namespace quillbeam::state
