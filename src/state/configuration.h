// The configuration, read once per process from the environment. Loading also decides
// the process's role: one that inherits the IPC directory variable is a child of a
// profiled parent; any other is a parent and creates that directory for its children.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "support/error.h"

namespace quillbeam::state {

// The default report service; QUILLBEAM_SERVER replaces it.
inline constexpr const char* kDefaultServerUrl = "https://api.quillbeam.dev";

struct Credentials {
  std::string access_key;
  std::string access_secret;
};

// The command channel of a child: opaque here, built by the memory state machinery.
struct ChildCommandChannel;
std::shared_ptr<ChildCommandChannel> make_child_command_channel();

struct ParentMode {
  bool generate_report = true;
  std::optional<std::string> output_path;
  std::string server_url;
  std::optional<std::string> job_id;
  // Owned for the life of the process and never removed: children may still connect.
  std::string ipc_tempdir;
};

struct ChildMode {
  std::string ipc_directory;
  std::shared_ptr<ChildCommandChannel> commands;
  std::shared_ptr<std::atomic<bool>> flush_done;
};

using Mode = std::variant<ParentMode, ChildMode>;

struct Configuration {
  std::optional<Credentials> credentials;
  Mode mode;
  bool trace = false;

  bool is_parent() const { return std::holds_alternative<ParentMode>(mode); }
  const ParentMode* parent() const { return std::get_if<ParentMode>(&mode); }
  const ChildMode* child() const { return std::get_if<ChildMode>(&mode); }

  // Reads the environment; creates the IPC directory and probes the output directory.
  static Result<Configuration> load();
};

// The process's configuration. The first call loads it; a load error prints
// "Quillbeam configuration error, exiting!" and the message, and exits with status 1.
const Configuration& CONFIGURATION();

// Where a child forked from this process finds the job's parent: the socket directory
// this process connects to (a child) or listens in (a parent); nothing without one.
std::optional<std::string> forked_child_socket_directory();

// In a forked child: from now on the process is a child of the job's parent, with a
// fresh command queue. Returns the new configuration.
const Configuration& become_forked_child(std::string ipc_directory);

// A variable that is unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_var(const char* name);

}  // namespace quillbeam::state
