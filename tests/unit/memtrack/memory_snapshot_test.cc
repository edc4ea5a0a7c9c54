/*
 * Checks that peak callstacks are folded into totals per innermost source line, largest first,
 * with memory from outside Python code under a label of its own. One snapshot is built by hand,
 * and its list is read once cut short and once in full.
 */
#include "memtrack/memory_snapshot.h"

#include <gtest/gtest.h>

namespace quillbeam::memtrack {
namespace {

// Sites run from the outermost call to the innermost, so the last pair is the line that allocated.
Callstack stack(std::initializer_list<std::pair<std::uint64_t, std::uint16_t>> sites) {
  std::vector<CallSiteId> calls;
  for (auto [function, line] : sites) calls.emplace_back(FunctionId(function), line);
  return Callstack::from_vec(std::move(calls));
}

TEST(MemorySnapshot, LargestLocationsAddUpTheLinesThatAllocated) {
  MemorySnapshot snapshot;
  snapshot.functions.add_function(FunctionId(1), "job.py", "<module>");
  snapshot.functions.add_function(FunctionId(2), "job.py", "load");
  snapshot.functions.add_function(FunctionId(3), "job.py", "parse");
  snapshot.peak_allocated_bytes = 1000;
  snapshot.peak_callstacks = {
      {stack({{1, 5}, {3, 40}}), 300},          // parse:40, reached two ways
      {stack({{1, 9}, {2, 20}}), 250},          // load:20
      {stack({{1, 6}, {2, 21}, {3, 40}}), 200},  // parse:40 again: 500 in all
      {stack({}), 150},                         // outside Python code
      {stack({{1, 7}}), 100},
  };
  auto top = snapshot.largest_locations(3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].function, "parse");
  EXPECT_EQ(top[0].line_number, 40);
  EXPECT_EQ(top[0].filename, "job.py");
  EXPECT_EQ(top[0].bytes, 500u);
  EXPECT_EQ(top[1].function, "load");
  EXPECT_EQ(top[1].bytes, 250u);
  EXPECT_EQ(top[2].function, "[No Python stack]");
  EXPECT_EQ(top[2].filename, "");
  EXPECT_EQ(top[2].bytes, 150u);

  // Five callstacks give four locations, since the two ending in parse:40 share one; a higher
  // limit adds nothing.
  EXPECT_EQ(snapshot.largest_locations(10).size(), 4u);
  EXPECT_TRUE(MemorySnapshot{}.largest_locations(3).empty());
}

}  // namespace
}  // namespace quillbeam::memtrack
