#include "startup/configuration.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "job/settings.h"
#include "own_process_checks.h"
#include "state/process_role.h"
#include "state/update_state.h"

namespace quillbeam::startup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOurVariables[] = {"QUILLBEAM_TRACE",      "QUILLBEAM_SERVER",        "QUILLBEAM_NO_REPORT",
                                         "QUILLBEAM_JOB_ID",     "QUILLBEAM_ACCESS_KEY",    "QUILLBEAM_ACCESS_SECRET",
                                         "QUILLBEAM_OUTPUT_PATH", "__QUILLBEAM_IPC_DIRECTORY", "QUILLBEAM_MODE"};

// Our variables exactly as given for the life of the object (loading writes some of them),
// then as they were.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& set) {
    for (const char* name : kOurVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Environment() {
    for (const char* name : kOurVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// What loading hands to the measuring side (the role) and to a parent's jobs (their
// settings): nothing read may get lost or change hands on the way.
TEST(Configuration, HandsTheRoleAndTheJobSettingsOn) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* child_of;  // null: a parent
    bool trace;
    bool generate_report;
    std::string server_url;
    const char* access_key;  // null: no credentials
  };
  const Case cases[] = {
      {"nothing set", {}, nullptr, false, true, kDefaultServerUrl, nullptr},
      {"switches set to exactly 1",
       {{"QUILLBEAM_TRACE", "1"}, {"QUILLBEAM_NO_REPORT", "1"}},
       nullptr, true, false, kDefaultServerUrl, nullptr},
      {"switches set to anything else",
       {{"QUILLBEAM_TRACE", "1 "}, {"QUILLBEAM_NO_REPORT", "true"}},
       nullptr, false, true, kDefaultServerUrl, nullptr},
      {"credentials and a server",
       {{"QUILLBEAM_ACCESS_KEY", "key"}, {"QUILLBEAM_ACCESS_SECRET", "secret"}, {"QUILLBEAM_SERVER", "http://127.0.0.1:9"}},
       nullptr, false, true, "http://127.0.0.1:9", "key"},
      {"a key without its secret", {{"QUILLBEAM_ACCESS_KEY", "key"}}, nullptr, false, true, kDefaultServerUrl, nullptr},
      {"a child that traces",
       {{"__QUILLBEAM_IPC_DIRECTORY", "/nowhere"}, {"QUILLBEAM_TRACE", "1"}, {"QUILLBEAM_ACCESS_KEY", "key"},
        {"QUILLBEAM_ACCESS_SECRET", "secret"}},
       "/nowhere", true, true, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Environment env(c.env);
    auto loaded = Configuration::load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
    const Configuration& configuration = *loaded;
    state::ProcessRole role = configuration.make_process_role();
    EXPECT_EQ(role.trace, c.trace);
    EXPECT_EQ(role.is_parent(), configuration.is_parent());
    if (c.child_of != nullptr) {
      ASSERT_NE(role.child(), nullptr);
      EXPECT_EQ(role.child()->ipc_directory, c.child_of);
      // The queue the state thread's sender feeds is the one the IPC thread drains.
      ASSERT_NE(state::child_command_receiver(role), nullptr);
      EXPECT_FALSE(role.child()->flush_done->load());
      continue;
    }
    ASSERT_TRUE(configuration.is_parent());
    const std::string tempdir = configuration.parent()->ipc_tempdir;
    EXPECT_TRUE(fs::is_directory(tempdir));
    fs::remove(tempdir);
    job::JobSettings settings = configuration.job_settings();
    EXPECT_EQ(settings.generate_report, c.generate_report);
    EXPECT_EQ(settings.server_url, c.server_url);
    EXPECT_EQ(settings.credentials.has_value(), c.access_key != nullptr);
    if (c.access_key != nullptr && settings.credentials) {
      EXPECT_EQ(settings.credentials->access_key, c.access_key);
      EXPECT_EQ(settings.credentials->access_secret, "secret");
    }
  }
}

// A forked child's configuration is its parent's copy; only its role changes. It must
// connect where its parent listens (and so must a child it forks in turn), keep the
// parent's tracing, and never run a job of its own. Runs in a process of its own: it
// sets the process-wide configuration and role. Returns the number of failed checks.
int forked_child_failures() {
  int failures = 0;
  Environment env(std::map<std::string, std::string>{{"QUILLBEAM_TRACE", "1"}});
  const Configuration& configuration = CONFIGURATION();
  state::set_process_role(configuration.make_process_role());
  job::set_job_settings(configuration.job_settings());
  const std::string listening = configuration.parent()->ipc_tempdir;
  CHECK(job::job_settings() != nullptr);
  CHECK(forked_child_socket_directory() == listening);

  const state::ProcessRole& role = state::become_forked_child(listening);
  CHECK(&state::PROCESS_ROLE() == &role);
  CHECK(role.child() != nullptr && role.child()->ipc_directory == listening);
  CHECK(role.trace);
  CHECK(job::job_settings() == nullptr);
  CHECK(forked_child_socket_directory() == listening);
  fs::remove(listening);
  std::fflush(stderr);
  return failures;
}

TEST(ForkedChild, ConnectsToTheParentAndRunsNoJob) {
  EXPECT_EXIT(std::_Exit(forked_child_failures()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillbeam::startup
