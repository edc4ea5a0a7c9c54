#include "ipc/parent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/update_state.h"

namespace quillbeam::ipc {

constinit std::atomic<ParentManager*> CHILD_PROCESS_MANAGER{nullptr};

Result<void> start_child_process_manager(const state::Configuration& configuration) {
  const state::ParentMode* parent = configuration.parent();
  if (parent == nullptr) return support::fail("only a parent runs the child process manager");
  if (CHILD_PROCESS_MANAGER.load(std::memory_order_acquire) != nullptr) {
    return support::fail("assertion failed: CHILD_PROCESS_MANAGER is already set");
  }
  auto manager = ParentManager::run_ipc_parent(parent->ipc_tempdir, state::UPDATE_STATE.get_sender());
  if (!manager) return std::unexpected(std::move(manager).error());
  ParentManager* expected = nullptr;
  if (!CHILD_PROCESS_MANAGER.compare_exchange_strong(expected, *manager, std::memory_order_acq_rel)) {
    return support::fail("assertion failed: CHILD_PROCESS_MANAGER is already set");
  }
  return {};
}

std::vector<perf::ProcessPerformanceSample> sample_children_blocking() {
  ParentManager* manager = CHILD_PROCESS_MANAGER.load(std::memory_order_acquire);
  if (manager == nullptr) return {};
  return manager->run_command_in_children_blocking();
}

}  // namespace quillbeam::ipc
