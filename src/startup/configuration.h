// The configuration, read once per process from the environment. Loading also decides
// the process's role: one that inherits the IPC directory variable is a child of a
// profiled parent; any other is a parent and creates that directory for its children.
// Start-up hands each module its part: the measuring side its role, a parent's jobs
// their settings, the children's listener its directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "job/settings.h"
#include "state/process_role.h"
#include "support/error.h"

namespace quillbeam::startup {

// The default report service; QUILLBEAM_SERVER replaces it.
inline constexpr const char* kDefaultServerUrl = "https://api.quillbeam.dev";

struct ParentSettings {
  bool generate_report = true;
  std::optional<std::string> output_path;
  std::string server_url;
  std::optional<std::string> job_id;
  // Owned for the life of the process and never removed: children may still connect.
  std::string ipc_tempdir;
};

struct ChildSettings {
  // The parent's IPC directory.
  std::string ipc_directory;
};

struct Configuration {
  std::optional<job::Credentials> credentials;
  std::variant<ParentSettings, ChildSettings> mode;
  bool trace = false;

  bool is_parent() const { return std::holds_alternative<ParentSettings>(mode); }
  const ParentSettings* parent() const { return std::get_if<ParentSettings>(&mode); }
  const ChildSettings* child() const { return std::get_if<ChildSettings>(&mode); }

  // The measuring side's role; a child's comes with a fresh command queue, so this is
  // made once, for state::set_process_role.
  state::ProcessRole make_process_role() const;
  // What a parent's jobs need (only a parent has them).
  job::JobSettings job_settings() const;

  // Reads the environment; creates the IPC directory and probes the output directory.
  static Result<Configuration> load();
};

// The process's configuration. The first call loads it; a load error prints
// "Quillbeam configuration error, exiting!" and the message, and exits with status 1.
const Configuration& CONFIGURATION();

// Where a child forked from this process finds the job's parent: the socket directory
// this process connects to (a child) or listens in (a parent); nothing without one. It
// lives as long as the process (a forked child reads it without allocating).
std::optional<std::string_view> forked_child_socket_directory();

// A variable that is unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_var(const char* name);

}  // namespace quillbeam::startup
