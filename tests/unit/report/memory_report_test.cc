/*
 * Exercises write_memory_profiling() from a tracker to stored files: allocations are recorded, the
 * report goes to a RecordingArchiver, and the tests read back two graphs and the folded stacks.
 * They cover the titles, the file order, peak against live memory, an empty tracker and archive
 * failures. One test also draws the graphs a second time from text lines and compares the results.
 * Function ids registered with the tracker tie the stacks to the names and files seen in the
 * output.
 */
#include "report/memory_report.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "render/flamegraph.h"
#include "report/frame_texts.h"
#include "report_test_support.h"

namespace quillbeam::report {
namespace {

using testing::MIB;
using testing::PARENT;
using testing::RecordingArchiver;
using testing::stack;

// Keeps empty pieces: a trailing newline gives a last empty string, and empty text gives one empty
// string. A stray newline at the end of the .prof file would therefore show up when the lines are
// compared.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find('\n', start);
    lines.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return lines;
    start = at + 1;
  }
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(MemoryGraphTitle, ShowsMebibytesWithOneDecimal) {
  // Values round to the nearest tenth: 104857 bytes is just under a tenth of a MiB yet shows 0.1,
  // and one byte short of 10 MiB shows 10.0.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "Peak tracked memory usage (0.0 MiB)"},
      {1'610'612'736, "Peak tracked memory usage (1536.0 MiB)"},
      {MIB + MIB / 2, "Peak tracked memory usage (1.5 MiB)"},
      {104'857, "Peak tracked memory usage (0.1 MiB)"},
      {10 * MIB - 1, "Peak tracked memory usage (10.0 MiB)"},
  };
  for (const auto& [bytes, title] : cases) EXPECT_EQ(memory_graph_title(bytes), title) << bytes;
}

TEST(WriteMemoryProfiling, AddsTheThreeFilesInOrderWithTitleAndSubtitle) {
  auto tracker = testing::make_tracker();
  tracker.function_locations().add_function(memtrack::FunctionId(1), "job.py", "main");
  tracker.function_locations().add_function(memtrack::FunctionId(2), "job.py", "load");
  const auto loader = stack(tracker, {{1, 10}, {2, 20}});
  // 1610612736 / 1048576 = 1536, the figure both titles must show.
  tracker.add_allocation(PARENT, 0x1000, 1'610'612'736, loader);
  RecordingArchiver archiver;

  ASSERT_TRUE(write_memory_profiling(tracker, archiver));

  EXPECT_EQ(archiver.names(),
            (std::vector<std::string>{"peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof"}));
  const std::string& normal = *archiver.contents("peak-memory.svg");
  const std::string& reversed = *archiver.contents("peak-memory-reversed.svg");
  // No release happened, so only the check before writing can have found this peak.
  EXPECT_TRUE(contains(normal, ">Peak tracked memory usage (1536.0 MiB)</text>"));
  EXPECT_TRUE(contains(reversed, ">Peak tracked memory usage (1536.0 MiB), Reversed</text>"));
  for (const std::string* svg : {&normal, &reversed}) {
    EXPECT_TRUE(contains(*svg, MEMORY_GRAPH_SUBTITLE));
    EXPECT_FALSE(contains(*svg, "__ZEB-SUBTITLE-HERE__"));
    EXPECT_TRUE(contains(*svg, "job.py:20 (load)"));
    EXPECT_TRUE(contains(*svg, " MiB"));
  }
  EXPECT_EQ(*archiver.contents("peak-memory.prof"), "job.py:10 (main);job.py:20 (load) 1610612736");
}

// The graphs take their stacks frame by frame, not as lines; they must draw exactly what
// the same stacks drawn from their lines give (a ";" in a file name splits a frame there).
TEST(WriteMemoryProfiling, GraphsAreWhatTheirLinesDraw) {
  auto tracker = testing::make_tracker();
  tracker.function_locations().add_function(memtrack::FunctionId(1), "job.py", "main");
  // The semicolon also separates frames in a folded line, so this one frame is drawn as two, "odd"
  // and "dir/job.py:20 (load)".
  tracker.function_locations().add_function(memtrack::FunctionId(2), "odd;dir/job.py", "load");
  tracker.function_locations().add_function(memtrack::FunctionId(3), "job.py", "parse");
  tracker.add_allocation(PARENT, 0x1000, 3 * MIB, stack(tracker, {{1, 10}, {2, 20}}));
  tracker.add_allocation(PARENT, 0x2000, 2 * MIB, stack(tracker, {{1, 10}, {3, 30}, {2, 20}}));
  tracker.add_allocation(PARENT, 0x3000, 1 * MIB, stack(tracker, {{1, 11}, {3, 30}}));
  // A stack without frames has to come out alike on both paths too.
  tracker.add_allocation(PARENT, 0x4000, 1 * MIB, stack(tracker, {}));
  RecordingArchiver archiver;
  ASSERT_TRUE(write_memory_profiling(tracker, archiver));

  // Nothing is allocated or freed between the write and this snapshot, so both describe the same 3
  // + 2 + 1 + 1 = 7 MiB.
  const memtrack::MemorySnapshot memory = memory_snapshot(tracker);
  FrameTexts texts(memory.functions);
  const std::optional<std::string> subtitle{std::string(MEMORY_GRAPH_SUBTITLE)};
  const std::string title = memory_graph_title(memory.peak_allocated_bytes);
  for (bool reversed : {false, true}) {
    // The reversed graph turns each line around, the parts of a split frame too.
    std::vector<std::string> lines;
    for (const auto& [callstack, bytes] : memory.peak_callstacks) {
      // A folded line is the stack's text, a space and the byte count, which is the form
      // get_flamegraph() takes.
      lines.push_back(texts.text(callstack, true) + " " + std::to_string(bytes));
    }
    auto expected = render::get_flamegraph(lines, reversed, title, subtitle, "MiB", true);
    ASSERT_TRUE(expected) << expected.error().chain();
    EXPECT_EQ(*archiver.contents(reversed ? "peak-memory-reversed.svg" : "peak-memory.svg"), *expected);
  }
  EXPECT_TRUE(contains(*archiver.contents("peak-memory.svg"), ">dir/job.py:20 (load) ("));
}

TEST(WriteMemoryProfiling, ShowsThePeakNotWhatIsLiveNow) {
  auto tracker = testing::make_tracker();
  tracker.function_locations().add_function(memtrack::FunctionId(1), "job.py", "big");
  tracker.function_locations().add_function(memtrack::FunctionId(2), "job.py", "small");
  tracker.function_locations().add_function(memtrack::FunctionId(3), "job.py", "other");
  const auto big = stack(tracker, {{1, 1}});
  const auto small = stack(tracker, {{2, 2}});
  const auto other = stack(tracker, {{3, 3}});
  tracker.add_allocation(PARENT, 0x1000, 3 * MIB, big);
  tracker.add_allocation(PARENT, 0x2000, 2 * MIB, other);
  // Memory stood at 5 MiB before this release. It falls to 2 MiB and the next allocation brings it
  // only to 3, so the peak stays where it was and small must not appear.
  tracker.free_allocation(PARENT, 0x1000);
  tracker.add_allocation(PARENT, 0x3000, 1 * MIB, small);
  RecordingArchiver archiver;

  ASSERT_TRUE(write_memory_profiling(tracker, archiver));

  auto lines = split_lines(*archiver.contents("peak-memory.prof"));
  // The test fixes which stacks are written, not their order in the file.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"job.py:1 (big) 3145728", "job.py:3 (other) 2097152"}));
  EXPECT_TRUE(contains(*archiver.contents("peak-memory.svg"), "(5.0 MiB)"));
}

TEST(WriteMemoryProfiling, EmptyPeakGivesThePlaceholderInAllThreeFiles) {
  auto tracker = testing::make_tracker();
  RecordingArchiver archiver;

  ASSERT_TRUE(write_memory_profiling(tracker, archiver));

  ASSERT_EQ(archiver.files.size(), 3u);
  // The placeholder is itself a folded line with the count 1, while the titles still report the
  // true peak of 0.0 MiB.
  EXPECT_EQ(*archiver.contents("peak-memory.prof"), "No data available, perhaps the job used too little memory 1");
  for (const char* svg : {"peak-memory.svg", "peak-memory-reversed.svg"}) {
    EXPECT_TRUE(contains(*archiver.contents(svg), "No data available, perhaps the job used too little memory"))
        << svg;
    EXPECT_TRUE(contains(*archiver.contents(svg), "(0.0 MiB)")) << svg;
  }
}

TEST(WriteMemoryProfiling, AnArchiveErrorStopsAtOnceAndComesBackUnchanged) {
  // Each file fails in turn, with a fresh tracker and archiver, so that names recorded in one
  // round cannot leak into the next.
  for (const char* failing : {"peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof"}) {
    auto tracker = testing::make_tracker();
    RecordingArchiver archiver(failing, "No space left on device");

    auto result = write_memory_profiling(tracker, archiver);

    ASSERT_FALSE(result) << failing;
    EXPECT_EQ(result.error().chain(), "No space left on device");
    // Nothing after the failing file was attempted.
    const auto names = archiver.names();
    EXPECT_EQ(std::find(names.begin(), names.end(), failing), names.end());
    const std::vector<std::string> order{"peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof"};
    // The index of the failing file is also the number of files that must have been stored before
    // it: none for peak-memory.svg, two for peak-memory.prof.
    const auto failed_at = std::find(order.begin(), order.end(), failing) - order.begin();
    EXPECT_EQ(names, std::vector<std::string>(order.begin(), order.begin() + failed_at));
  }
}

}  // namespace
}  // namespace quillbeam::report
