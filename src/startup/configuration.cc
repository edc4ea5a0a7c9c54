#include "startup/configuration.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "support/log.h"
#include "support/text.h"
#include "support/tracking_gate.h"

namespace quillbeam::startup {

namespace {

// The children's socket lives in this directory, and a socket's path must fit the
// kernel's 108 bytes ("/memory.sock" included): a longer TMPDIR gives way to /tmp.
constexpr std::size_t kLongestIpcDirectory = 95;

Result<std::string> create_ipc_directory() {
  std::vector<std::string> bases;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != 0) bases.emplace_back(tmp);
  bases.emplace_back("/tmp");
  Error last = Error("no directory for the children's socket");
  for (const std::string& base : bases) {
    std::string pattern = base + "/quillbeam-ipc-XXXXXX";
    if (pattern.size() > kLongestIpcDirectory) continue;
    // mkdtemp creates the directory with mode 0700: only this user's processes connect.
    if (mkdtemp(pattern.data()) != nullptr) return pattern;
    last = Error::from_errno(errno).context(fmt::format("cannot create a directory in {}", support::lossy_utf8(base)));
  }
  return support::fail(std::move(last));
}

Result<void> probe_output_directory(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path)) {
    return support::fail(fmt::format("Could not create output directory {}", support::lossy_utf8(path)));
  }
  // A name no file has, created exclusively: the probe never touches a file of the
  // user's (a ".test" of their own, or a link planted to make us truncate another file).
  std::string probe = path + "/.quillbeam-probe-XXXXXX";
  int fd = ::mkostemp(probe.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return support::fail(fmt::format("Output directory {} is not writable", support::lossy_utf8(path)));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return support::fail("Couldn't delete test file in output directory?!");
  return {};
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string s(value);
  if (!support::valid_utf8(s)) return std::nullopt;
  return s;
}

Result<Configuration> Configuration::load() {
  Configuration config;
  config.trace = env_var("QUILLBEAM_TRACE") == "1";
  std::string server_url = env_var("QUILLBEAM_SERVER").value_or(kDefaultServerUrl);
  bool generate_report = env_var("QUILLBEAM_NO_REPORT") != "1";
  std::optional<std::string> job_id = env_var("QUILLBEAM_JOB_ID");
  auto key = env_var("QUILLBEAM_ACCESS_KEY");
  auto secret = env_var("QUILLBEAM_ACCESS_SECRET");
  if (key && secret) config.credentials = job::Credentials{*key, *secret};

  ::setenv("QUILLBEAM_MODE", "process", 1);

  if (auto ipc = env_var("__QUILLBEAM_IPC_DIRECTORY")) {
    config.mode = ChildSettings{*ipc};
    return config;
  }

  ParentSettings parent;
  parent.generate_report = generate_report;
  parent.server_url = std::move(server_url);
  parent.job_id = std::move(job_id);
  if (auto dir = create_ipc_directory()) {
    parent.ipc_tempdir = *dir;
    ::setenv("__QUILLBEAM_IPC_DIRECTORY", dir->c_str(), 1);
  } else {
    // Only the children's profiling depends on it: the program runs, profiled, without.
    support::notice("Child processes will not be profiled: " + dir.error().chain());
  }
  if (auto output = env_var("QUILLBEAM_OUTPUT_PATH")) {
    if (auto probed = probe_output_directory(*output); !probed) return support::fail(probed.error());
    parent.output_path = *output;
  }
  config.mode = std::move(parent);
  return config;
}

namespace {
constinit std::once_flag LOADED_ONCE;
constinit std::atomic<Configuration*> LOADED{nullptr};
}  // namespace

const Configuration& CONFIGURATION() {
  if (Configuration* loaded = LOADED.load(std::memory_order_acquire)) [[likely]] return *loaded;
  std::call_once(LOADED_ONCE, [] {
    support::NoTracking guard;
    auto result = Configuration::load();
    if (!result) {
      support::write_fd(2, "Quillbeam configuration error, exiting!\n" + result.error().outer() + "\n");
      std::exit(1);
    }
    // Never destroyed: other threads may read it while the process exits.
    LOADED.store(new Configuration(std::move(*result)), std::memory_order_release);
  });
  return *LOADED.load(std::memory_order_acquire);
}

state::ProcessRole Configuration::make_process_role() const {
  if (const ChildSettings* child = this->child()) return state::ProcessRole::child_of(child->ipc_directory, trace);
  state::ProcessRole role;
  role.trace = trace;
  return role;
}

job::JobSettings Configuration::job_settings() const {
  const ParentSettings* parent = this->parent();
  if (parent == nullptr) return {};
  return job::JobSettings{parent->generate_report, parent->server_url, credentials};
}

std::optional<std::string_view> forked_child_socket_directory() {
  Configuration* loaded = LOADED.load(std::memory_order_acquire);
  if (loaded == nullptr) return std::nullopt;
  // The role, not the configuration: a forked child that became a child of the job's
  // parent still holds the configuration its parent loaded.
  if (const state::ChildMode* child = state::PROCESS_ROLE().child()) return child->ipc_directory;
  if (const ParentSettings* parent = loaded->parent(); parent != nullptr && !parent->ipc_tempdir.empty()) {
    return parent->ipc_tempdir;
  }
  return std::nullopt;
}

}  // namespace quillbeam::startup
