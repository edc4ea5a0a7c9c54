// The process's place in a profiled program tree, as far as measuring cares: a parent
// accounts its own memory on its state thread; a child queues its commands for the job's
// parent, which its IPC thread forwards to. Start-up decides it once from the
// environment and sets it here; the measuring modules only read it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace quillbeam::state {

// The command channel of a child: opaque here, built by the memory state machinery.
struct ChildCommandChannel;
std::shared_ptr<ChildCommandChannel> make_child_command_channel();

struct ParentMode {};

struct ChildMode {
  std::string ipc_directory;
  std::shared_ptr<ChildCommandChannel> commands;
  std::shared_ptr<std::atomic<bool>> flush_done;
};

using Mode = std::variant<ParentMode, ChildMode>;

struct ProcessRole {
  Mode mode;
  bool trace = false;

  bool is_parent() const { return std::holds_alternative<ParentMode>(mode); }
  const ChildMode* child() const { return std::get_if<ChildMode>(&mode); }

  // A child of the parent listening in `ipc_directory`, with a fresh command queue whose
  // forwarding has not finished.
  static ProcessRole child_of(std::string ipc_directory, bool trace);
};

// The role start-up set; a parent without tracing until then.
const ProcessRole& PROCESS_ROLE();

// Start-up, once, before the state thread starts.
void set_process_role(ProcessRole role);

// In a process that may fork, before it does: builds (once per directory) the role its
// forked children take. The process itself never touches it, so every child gets a
// pristine copy with the fork and writes none of it until it reports: a fork-per-request
// server's children spare the allocations, and the copied pages, of building their own.
// Returns the role a child forked now takes.
const ProcessRole& prepare_forked_child_role(std::string_view ipc_directory);

// In a forked child: from now on the process is a child of the job's parent, with a
// fresh command queue (the prepared role when it was built for `ipc_directory`).
// Returns the new role.
const ProcessRole& become_forked_child(std::string_view ipc_directory);

}  // namespace quillbeam::state
