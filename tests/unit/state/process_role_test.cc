#include "state/process_role.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "own_process_checks.h"

namespace quillbeam::state {
namespace {

// What a forked child of a parent that prepared its role finds, after os.fork() as a
// real program does it. Returns the number of failed checks.
int child_failures(const ProcessRole& prepared, const char* connect_to) {
  int failures = 0;
  const ProcessRole& role = become_forked_child(connect_to);
  CHECK(&PROCESS_ROLE() == &role);
  CHECK(role.child() != nullptr && role.child()->ipc_directory == connect_to);
  CHECK(role.trace);
  // The prepared role only when it was built for where this child connects.
  CHECK((&role == &prepared) == (prepared.child()->ipc_directory == connect_to));
  // A child forking in turn must not hand its grandchildren the queue it reports through.
  const ProcessRole& for_grandchildren = prepare_forked_child_role(connect_to);
  CHECK(&for_grandchildren != &role);
  CHECK(for_grandchildren.child()->commands != role.child()->commands);
  return failures;
}

// Runs in a process of its own: it sets the process-wide role.
int forks_failures() {
  int failures = 0;
  ProcessRole parent;
  parent.trace = true;
  set_process_role(std::move(parent));
  const ProcessRole& prepared = prepare_forked_child_role("/tmp/listening");
  // Built once: the parent never touches it, so every fork hands over a pristine copy.
  CHECK(&prepare_forked_child_role("/tmp/listening") == &prepared);
  CHECK(prepared.trace);

  for (const char* connect_to : {"/tmp/listening", "/tmp/listening", "/tmp/elsewhere"}) {
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) std::_Exit(child_failures(prepared, connect_to));
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Still the parent, and still holding the same spare for the next fork.
  CHECK(PROCESS_ROLE().is_parent());
  CHECK(&prepare_forked_child_role("/tmp/listening") == &prepared);
  // A parent whose listener moved prepares for the new place (the old spare is freed).
  const ProcessRole& moved = prepare_forked_child_role("/tmp/moved");
  CHECK(moved.child()->ipc_directory == "/tmp/moved");
  CHECK(&prepare_forked_child_role("/tmp/moved") == &moved);
  std::fflush(stderr);
  return failures;
}

TEST(ForkedChildRole, EachForkTakesAPristinePreparedRoleOnlyForItsDirectory) {
  EXPECT_EXIT(std::_Exit(forks_failures()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillbeam::state
