/*
 * Checks how launcher frames are taken off the root end of a call stack, first on single stacks
 * and then across a whole job snapshot. Stacks are built from small numeric ids, and a table gives
 * most of those ids a file and function name, which is what the cutting code goes by. Results are
 * turned back into ids for comparison. In a snapshot, stacks that become equal once cut must be
 * merged with their numbers added up, so the names have to be in the snapshot before cutting
 * starts.
 */
#include "snapshot/launcher_frames.h"

#include <gtest/gtest.h>

namespace quillbeam::snapshot {
namespace {

using memtrack::CallSiteId;
using memtrack::Callstack;
using memtrack::FunctionId;

// Ids 1..: the launcher's frames and the program's, named as the interpreter names them.
enum : std::uint64_t { CLI = 1, RUNPY_MAIN, RUNPY_CODE, MODULE, WORK, USER_RUNPY, LAUNCHER, IMPORT, UNNAMED = 99 };

// UNNAMED is left out on purpose: a lookup of id 99 finds no name, as for frames entered before
// profiling began. USER_RUNPY shares its file name with the interpreter's runpy.py but lies in the
// program's directory, so a match on the bare file name would wrongly cut it.
memtrack::HashingFunctionLocations names() {
  memtrack::HashingFunctionLocations f;
  f.add_function(FunctionId(CLI), "/opt/qb/python/quillbeam/cli.py", "run_module");
  f.add_function(FunctionId(RUNPY_MAIN), "/usr/lib/python3.7/runpy.py", "_run_module_as_main");
  f.add_function(FunctionId(RUNPY_CODE), "<frozen runpy>", "_run_code");
  f.add_function(FunctionId(MODULE), "/home/me/job.py", "<module>");
  f.add_function(FunctionId(WORK), "/home/me/job.py", "work");
  f.add_function(FunctionId(USER_RUNPY), "/home/me/runpy.py", "helper");
  f.add_function(FunctionId(LAUNCHER), "/opt/qb/python/quillbeam/_launcher.py", "bootstrap");
  f.add_function(FunctionId(IMPORT), "<frozen importlib._bootstrap>", "_find_and_load");
  return f;
}

Callstack stack(std::initializer_list<std::uint64_t> ids) {
  // Each function at a line of its own, wherever it sits in the stack.
  std::vector<CallSiteId> calls;
  for (std::uint64_t id : ids) calls.emplace_back(FunctionId(id), static_cast<std::uint16_t>(10 * id));
  return Callstack::from_vec(std::move(calls));
}

std::vector<std::uint64_t> ids(const Callstack& callstack) {
  std::vector<std::uint64_t> out;
  for (const auto& site : callstack.calls) out.push_back(site.function.as_u64());
  return out;
}

// Calls run from the root outwards, and cutting stops at the first frame of the program. The same
// import frame is therefore cut in CLI, RUNPY_MAIN, IMPORT, IMPORT, MODULE but kept in CLI,
// MODULE, IMPORT, WORK, where MODULE comes before it.
TEST(LauncherFrames, OnlyTheLeadingRunIsCut) {
  struct Case {
    const char* name;
    Callstack in;
    std::vector<std::uint64_t> out;
  };
  const Case cases[] = {
      {"script", stack({CLI, MODULE, WORK}), {MODULE, WORK}},
      {"module through runpy", stack({CLI, RUNPY_MAIN, RUNPY_CODE, MODULE, WORK}), {MODULE, WORK}},
      {"frames from before profiling", stack({UNNAMED, UNNAMED, CLI, MODULE}), {MODULE}},
      {"runpy importing the module's package", stack({CLI, RUNPY_MAIN, IMPORT, IMPORT, MODULE}), {MODULE}},
      {"the program's own imports stay", stack({CLI, MODULE, IMPORT, WORK}), {MODULE, IMPORT, WORK}},
      {"launcher names deeper in the program stay", stack({CLI, MODULE, RUNPY_CODE, USER_RUNPY, LAUNCHER}),
       {MODULE, RUNPY_CODE, USER_RUNPY, LAUNCHER}},
      {"a program's own runpy.py at the root stays", stack({USER_RUNPY, WORK}), {USER_RUNPY, WORK}},
      {"only the launcher ran: no Python stack of the program's", stack({CLI, RUNPY_MAIN}), {}},
      {"nothing to cut", stack({MODULE, WORK}), {MODULE, WORK}},
      {"empty", stack({}), {}},
  };
  auto functions = names();
  for (const Case& c : cases) EXPECT_EQ(ids(without_launcher_frames(c.in, functions)), c.out) << c.name;
}

TEST(LauncherFrames, SnapshotStacksMergeAndStayConsistent) {
  JobSnapshot snapshot;
  snapshot.memory.functions = names();
  // Started two ways (a script, then -m in the same tree), the same line of the program.
  snapshot.memory.peak_callstacks = {
      {stack({CLI, MODULE}), 300}, {stack({MODULE, WORK}), 400}, {stack({CLI, RUNPY_MAIN, MODULE}), 200}};
  // One stack object is used by both the counts and the timeline, so the cut has to show in both
  // places.
  auto shared = std::make_shared<const Callstack>(stack({CLI, MODULE, WORK}));
  snapshot.performance.callstack_counts[perf::CallstackStatusKey{shared, perf::ThreadStatus::Running}] = 5;
  snapshot.performance.callstack_counts[perf::CallstackStatusKey{
      std::make_shared<const Callstack>(stack({MODULE, WORK})), perf::ThreadStatus::Running}] = 2;
  snapshot.performance.python_timeline.samples.push_back(
      {perf::PythonThreadKey{1, 1},
       {perf::CallstackWithStatus::sampled(perf::ThreadStatus::Running, shared), perf::CallstackWithStatus::dead()}});

  cut_launcher_frames(snapshot);

  const auto& peak = snapshot.memory.peak_callstacks;
  ASSERT_EQ(peak.size(), 2u);
  EXPECT_EQ(ids(peak[0].first), (std::vector<std::uint64_t>{MODULE}));
  // 300 from the script start plus 200 from the -m start. The merged entry now comes ahead of the
  // 400 one.
  EXPECT_EQ(peak[0].second, 500u);
  EXPECT_EQ(ids(peak[1].first), (std::vector<std::uint64_t>{MODULE, WORK}));

  ASSERT_EQ(snapshot.performance.callstack_counts.size(), 1u);
  const auto& [key, count] = *snapshot.performance.callstack_counts.begin();
  EXPECT_EQ(ids(*key.callstack), (std::vector<std::uint64_t>{MODULE, WORK}));
  // The two keys held different pointers, yet their cut stacks are equal, so the counts 5 and 2
  // become one entry of 7.
  EXPECT_EQ(count, 7u);

  const auto& points = snapshot.performance.python_timeline.samples.front().second;
  EXPECT_EQ(ids(*points[0].callstack), (std::vector<std::uint64_t>{MODULE, WORK}));
  // A dead thread's point has no stack, and cutting must pass over the null pointer.
  EXPECT_EQ(points[1].callstack, nullptr);
}

}  // namespace
}  // namespace quillbeam::snapshot
