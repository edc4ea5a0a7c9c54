/*
 * Starts the parent's single child process manager, publishes it in an atomic pointer, and lets
 * callers sample the children through it. A successful start also registers an exit handler that
 * removes the socket and its directory.
 */
#include "ipc/parent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "state/process_role.h"
#include "state/update_state.h"

namespace quillbeam::ipc {

constinit std::atomic<ParentManager*> CHILD_PROCESS_MANAGER{nullptr};

namespace {

// The directory and its socket go when the process exits normally; connected children
// keep their connections. Forked children run the same exit handlers: only the process
// that made the directory removes it.
constinit std::atomic<pid_t> DIRECTORY_OWNER{0};
constinit std::atomic<const std::string*> DIRECTORY{nullptr};

extern "C" void remove_ipc_directory() {
  const std::string* directory = DIRECTORY.load(std::memory_order_acquire);
  if (directory == nullptr || DIRECTORY_OWNER.load(std::memory_order_acquire) != ::getpid()) return;
  // The socket file goes first, because rmdir removes only an empty directory.
  if (auto socket = memory_socket_path(*directory)) ::unlink(socket->c_str());
  ::rmdir(directory->c_str());
}

}  // namespace

Result<void> start_child_process_manager(const std::string& ipc_directory) {
  if (!state::PROCESS_ROLE().is_parent()) return support::fail("only a parent runs the child process manager");
  if (ipc_directory.empty()) return support::fail("there is no directory for the children's socket");
  if (CHILD_PROCESS_MANAGER.load(std::memory_order_acquire) != nullptr) {
    return support::fail("assertion failed: CHILD_PROCESS_MANAGER is already set");
  }
  auto manager = ParentManager::run_ipc_parent(ipc_directory, state::UPDATE_STATE.get_sender());
  if (!manager) return std::unexpected(std::move(manager).error());
  ParentManager* expected = nullptr;
  // The earlier load rejects a repeated start early; this exchange decides between two concurrent
  // ones, so only one manager is published.
  if (!CHILD_PROCESS_MANAGER.compare_exchange_strong(expected, *manager, std::memory_order_acq_rel)) {
    return support::fail("assertion failed: CHILD_PROCESS_MANAGER is already set");
  }
  // The string is never freed, so the exit handler can still read it. Path and owner are stored
  // before the handler is registered.
  DIRECTORY.store(new std::string(ipc_directory), std::memory_order_release);
  DIRECTORY_OWNER.store(::getpid(), std::memory_order_release);
  std::atexit(&remove_ipc_directory);
  return {};
}

// Without a started manager the result is empty, not an error.
std::vector<perf::ProcessPerformanceSample> sample_children_blocking() {
  ParentManager* manager = CHILD_PROCESS_MANAGER.load(std::memory_order_acquire);
  if (manager == nullptr) return {};
  return manager->run_command_in_children_blocking();
}

}  // namespace quillbeam::ipc
