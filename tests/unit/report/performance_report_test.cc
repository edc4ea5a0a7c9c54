/*
 * Tests the run-time part of the report: duration labels, the time axis, status colours, native
 * thread charts, flame graphs and thread timelines. Samples are built by hand and passed to the
 * dump functions with a MemoryArchiver, whose stored files are then inspected; NumberedFunctions
 * supplies names for the function ids. For timelines there is also a reference path:
 * timeline_lines() turns the slices into text, render_thread_timeline() draws that text, and the
 * result must equal the stored file. Setting fail_on makes the archiver refuse one file, which
 * shows how errors come back.
 */
#include "report/performance_report.h"

#include <gtest/gtest.h>

#include "report/status_text.h"
#include "../perf/test_support.h"

namespace quillbeam::report {
namespace {

using namespace perf;
using perf::testing::count_of;
using perf::testing::MemoryArchiver;
using perf::testing::NumberedFunctions;

TEST(ElapsedMsToString, PicksTheUnitByTheJobsLength) {
  struct Case {
    std::uint64_t ms, total_ms;
    std::string_view text;
  };
  // The unit follows the total, not the value. Totals up to and including 60000 ms give seconds,
  // those up to and including 3600000 ms give minutes and seconds, and longer ones hours and
  // minutes, so zero reads 0.000s, 0m 0s or 0h 0m. The smaller unit is cut, not rounded: 3599999
  // ms is 59m 59s. A value may exceed its total, as 125000 of 120000 does.
  const Case cases[] = {
      {0, 10'000, "0.000s"},          {4'050, 10'000, "4.050s"},         {60'000, 60'000, "60.000s"},
      {125'000, 120'000, "2m 5s"},    {0, 60'001, "0m 0s"},              {3'599'999, 3'600'000, "59m 59s"},
      {5'400'000, 7'200'000, "1h 30m"}, {0, 3'600'001, "0h 0m"},          {7'200'000, 7'200'000, "2h 0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(elapsed_ms_to_string(c.ms, c.total_ms), c.text) << c.ms << "/" << c.total_ms;
}

TEST(DumpTimelineAxis, LabelsElevenEvenTicks) {
  struct Case {
    std::uint64_t total_ms;
    std::vector<std::string_view> some_labels;
  };
  // Ticks are a tenth of the total apart: 120000 ms gives steps of 12 s. The angle brackets pin a
  // whole label, since 0.000s would otherwise also be found inside 10.000s. The last row takes the
  // largest total, where multiplying by the tick index before dividing by ten would wrap around.
  const Case cases[] = {
      {10'000, {">0.000s<", ">1.000s<", ">10.000s<"}},
      {5'000, {">0.000s<", ">0.500s<", ">5.000s<"}},
      {120'000, {">0m 0s<", ">0m 12s<", ">2m 0s<"}},
      {7'200'000, {">0h 0m<", ">0h 12m<", ">2h 0m<"}},
      {UINT64_MAX, {">0h 0m<"}},
  };
  for (const Case& c : cases) {
    auto svg = dump_timeline_axis(c.total_ms);
    ASSERT_TRUE(svg.has_value()) << svg.error().chain();
    EXPECT_EQ(count_of(*svg, "<text"), 11u);
    for (auto label : c.some_labels) EXPECT_EQ(count_of(*svg, label), 1u) << c.total_ms << " " << label;
  }
}

TEST(StatusText, CssColours) {
  EXPECT_EQ(get_css_color(ThreadStatus::Running), "#b2b2ff");
  EXPECT_EQ(get_css_color(ThreadStatus::Uninterruptible), "#ffb264");
  // The timeline's style sheet has to agree with get_css_color(); its waiting rule uses the same
  // #ffb264 that is returned for Uninterruptible.
  EXPECT_EQ(count_of(EXTRA_CONTENT_FOR_TIMELINE_SVG(), ".waiting-frame rect { fill: #ffb264; }"), 1u);
  EXPECT_EQ(count_of(EXTRA_CONTENT_FOR_TIMELINE_SVG(), ".running-frame rect { fill: #b2b2ff; }"), 1u);
}

TEST(NativeThreadStatusCountTimeline, JsonUsesShortFloatsAndNullForAbsentStatuses) {
  // An inner list is one slice of time. Its first number counts running threads and its second
  // waiting ones, as the JSON below shows.
  NativeThreadStatusCountTimeline chart({{1, 0, 0, 0}, {0.1f, 2.5f, 0, 0}, {1, 1.5f, 0, 0}}, "libfoo.so");
  EXPECT_TRUE(chart.has_data());
  // The fullest slice holds 0.1 + 2.5 = 2.6 threads, and the expected maximum is the whole number
  // 3.
  EXPECT_EQ(chart.max_threads, 3u);
  // A status that is zero throughout becomes null instead of a row of zeros. The float 0.1f must
  // print as 0.1, not with the extra digits it gains when widened to double.
  EXPECT_EQ(chart.to_json(),
            "{\"max_threads\":3,\"status_counts\":{\"Running\":[1.0,0.1,1.0],\"Waiting\":[0.0,2.5,1.5],"
            "\"Uninterruptible\":null,\"Other\":null},\"num_samples\":3,\"shared_library\":\"libfoo.so\"}");
}

TEST(NativeThreadStatusCountTimeline, AllZeroHasNoData) {
  NativeThreadStatusCountTimeline chart({{0, 0, 0, 0}}, "x");
  EXPECT_FALSE(chart.has_data());
  EXPECT_EQ(chart.max_threads, 0u);
}

TEST(NativeThreadStatusCountTimeline, SvgStretchesToThePage) {
  NativeThreadStatusCountTimeline chart({{1, 0, 0, 0}, {2, 1, 0, 0}}, "libfoo.so");
  auto svg = chart.to_svg();
  ASSERT_TRUE(svg.has_value()) << svg.error().chain();
  EXPECT_EQ(count_of(*svg, " width=\"1150\" "), 0u);
  // The fixed width has to be gone and this attribute present once, so that the chart can fill
  // whatever box the page gives it. The two leading spaces are part of the expected text.
  EXPECT_EQ(count_of(*svg, "  preserveAspectRatio=\"none\" "), 1u);
  EXPECT_NE(svg->find("CPU"), std::string::npos);
}

TEST(DumpFlamegraphs, NoSamplesGiveTheOneStackPlaceholder) {
  MemoryArchiver archiver;
  CallstackCounts counts;
  ASSERT_TRUE(dump_flamegraphs(counts, archiver, NumberedFunctions()).has_value());
  // With nothing counted, the folded file is exactly the placeholder line, and both graphs are
  // still written.
  EXPECT_EQ(archiver.files.at("performance.prof"), NO_RUNTIME_DATA_LINE);
  EXPECT_TRUE(archiver.files.contains("performance.svg"));
  EXPECT_TRUE(archiver.files.contains("performance-reversed.svg"));
}

TEST(DumpFlamegraphs, StatusIsTheInnermostFrame) {
  MemoryArchiver archiver;
  CallstackCounts counts;
  auto callstack = std::make_shared<const memtrack::Callstack>(
      memtrack::Callstack::from_vec({{memtrack::FunctionId(3), 0}}));
  // The key joins a callstack with the status it was seen in, so one stack seen in two statuses is
  // counted twice over, separately. The 7 is the count that ends the folded line.
  counts[{callstack, ThreadStatus::Waiting}] = 7;
  ASSERT_TRUE(dump_flamegraphs(counts, archiver, NumberedFunctions()).has_value());
  const std::string& prof = archiver.files.at("performance.prof");
  EXPECT_TRUE(prof.ends_with(std::string(";") + std::string(STATUS_WAITING) + " 7")) << prof;
  // A single stack gives a single line with no newline after it.
  EXPECT_EQ(count_of(prof, "\n"), 0u);

  // The archiver still holds the files of the first call, so only the returned error is checked.
  // The disk error must be the outermost message, with no context wrapped round it.
  archiver.fail_on = "performance.svg";
  auto failed = dump_flamegraphs(counts, archiver, NumberedFunctions());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().outer(), "disk full");
}

// The renderer writes the timeline's ending itself: nothing is patched afterwards.
TEST(RenderThreadTimeline, EndsWithTheTimelineStyleAndUnquotesTheFont) {
  auto svg = render_thread_timeline({std::string(STATUS_RUNNING) + " 47", std::string(STATUS_DEAD) + " 47"});
  ASSERT_TRUE(svg.has_value()) << svg.error().chain();
  EXPECT_EQ(count_of(*svg, "</svg></svg>"), 0u);
  EXPECT_EQ(count_of(*svg, "font-family:monospace;"), 1u);
  EXPECT_EQ(count_of(*svg, "font-family:\"monospace\";"), 0u);
  EXPECT_EQ(count_of(*svg, "<style type=\"text/css\">"), 2u);  // the renderer's own, then the timeline's
  EXPECT_TRUE(svg->ends_with(EXTRA_CONTENT_FOR_TIMELINE_SVG()));
}

CallstackWithStatus sampled(std::uint64_t function, ThreadStatus status) {
  return CallstackWithStatus::sampled(
      status, std::make_shared<const memtrack::Callstack>(memtrack::Callstack::from_vec({{memtrack::FunctionId(function), 0}})));
}

TEST(DumpTimelines, WritesThreadTimelinesChartsAndThePageEntries) {
  PythonTimeline python;
  python.period = 2;
  // The first pair is process and thread, which become "Process 100" and "Thread 101" below. The
  // four slices go from unstarted through running and waiting to dead, so this one picture must
  // hold the four markers looked for at the end.
  python.samples.push_back({{100, 101}, {CallstackWithStatus::unstarted(), sampled(1, ThreadStatus::Running),
                                         sampled(2, ThreadStatus::Waiting), CallstackWithStatus::dead()}});
  python.samples.push_back({{200, 201}, {sampled(1, ThreadStatus::Other), sampled(1, ThreadStatus::Other),
                                         sampled(1, ThreadStatus::Other), sampled(1, ThreadStatus::Other)}});
  NativeTimeline native;
  native.period = 2;
  // Native entries pair a process with the function id that names the library. This one has no
  // threads in any slice, so it must yield neither files nor a page entry.
  native.samples.push_back({{100, memtrack::FunctionId(7)}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}});
  // Process 300 has no Python thread, so its heading has to come from this chart alone.
  native.samples.push_back({{300, memtrack::FunctionId(8)}, {{1, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 0, 0}, {2, 0, 0, 0}}});
  // Process 100 comes up again after 300, yet its chart belongs under the first heading. One
  // non-zero count in one slice is enough for a chart.
  native.samples.push_back({{100, memtrack::FunctionId(9)}, {{0, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}});

  MemoryArchiver archiver;
  auto elements = dump_timelines(std::move(python), std::move(native), archiver, NumberedFunctions());
  ASSERT_TRUE(elements.has_value()) << elements.error().chain();

  // The page entries are a variant of three types. Flattening them to strings marked H, T or N
  // lets one comparison check kind, title, file name and order together.
  std::vector<std::string> described;
  for (const auto& element : *elements) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ProcessHeading>) described.push_back("H " + e.text);
          else if constexpr (std::is_same_v<E, ThreadTimeline>) described.push_back("T " + e.title + " " + e.file_name);
          else described.push_back("N " + e.title + " " + e.file_name);
        },
        element);
  }
  // File numbers follow the order of the input while the page groups by process, so lib9.so with
  // number 3 stands before lib8.so with number 2.
  EXPECT_EQ(described, (std::vector<std::string>{
                           "H Process 100",
                           "T Thread 101 timeline performance/thread-1.svg",
                           "N lib9.so threads performance/nativethreads-3.svg",
                           "H Process 200",
                           "T Thread 201 timeline performance/thread-2.svg",
                           "H Process 300",
                           "N lib8.so threads performance/nativethreads-2.svg",
                       }));
  // The all-zero group writes nothing but still takes its number.
  EXPECT_FALSE(archiver.files.contains("performance/nativethreads-1.svg"));
  EXPECT_FALSE(archiver.files.contains("performance/nativethreads-1.json"));
  EXPECT_TRUE(archiver.files.contains("performance/nativethreads-2.json"));

  const std::string& timeline = archiver.files.at("performance/thread-1.svg");
  EXPECT_EQ(count_of(timeline, "</svg></svg>"), 0u);
  EXPECT_EQ(count_of(timeline, EXTRA_CONTENT_FOR_TIMELINE_SVG()), 1u);
  EXPECT_EQ(count_of(timeline, "font-family:\"monospace\";"), 0u);
  for (auto marker : {STATUS_UNSTARTED, STATUS_DEAD, STATUS_RUNNING, STATUS_WAITING}) {
    EXPECT_NE(timeline.find(marker), std::string::npos) << marker;
  }
  EXPECT_NE(timeline.find("class=\"dead-frame\""), std::string::npos);
}

TEST(DumpTimelines, WriteFailureNamesTheTimeline) {
  PythonTimeline python;
  python.samples.push_back({{1, 2}, {sampled(1, ThreadStatus::Running)}});
  MemoryArchiver archiver;
  archiver.fail_on = "performance/thread-1.svg";
  auto result = dump_timelines(std::move(python), NativeTimeline(), archiver, NumberedFunctions());
  ASSERT_FALSE(result.has_value());
  // Here the archiver's error is wrapped, and the outermost message names the step that failed,
  // unlike in dump_flamegraphs().
  EXPECT_EQ(result.error().outer(), "Failed to generate callstack timeline");
}

// The lines of a thread's timeline as they read one by one, newest first.
std::vector<std::string> timeline_lines(const std::vector<CallstackWithStatus>& slices, std::uint64_t ms,
                                        const memtrack::FunctionLocations& functions) {
  FrameTexts texts(functions);
  std::vector<std::string> lines;
  for (auto it = slices.rbegin(); it != slices.rend(); ++it) {
    switch (it->state) {
      case CallstackWithStatus::State::Unstarted:
        lines.push_back(fmt::format("{} {}", STATUS_UNSTARTED, ms));
        break;
      case CallstackWithStatus::State::Dead:
        lines.push_back(fmt::format("{} {}", STATUS_DEAD, ms));
        break;
      case CallstackWithStatus::State::Sampled:
        // A sampled slice ends with its status as one more frame, innermost, whereas an unstarted
        // or dead slice is drawn as its marker alone.
        lines.push_back(fmt::format("{};{} {}", texts.text(*it->callstack, true), get_extended_name(it->status), ms));
        break;
    }
  }
  return lines;
}

CallstackWithStatus sampled_stack(std::vector<std::uint64_t> functions, ThreadStatus status) {
  std::vector<memtrack::CallSiteId> calls;
  // The function id doubles as the line number, so frames of different functions differ in both.
  // Ids must fit in 16 bits or the cast would cut them.
  for (std::uint64_t f : functions) calls.emplace_back(memtrack::FunctionId(f), static_cast<std::uint16_t>(f));
  return CallstackWithStatus::sampled(status,
                                      std::make_shared<const memtrack::Callstack>(memtrack::Callstack::from_vec(calls)));
}

// A slice repeats the frames of an earlier one with the same callstack (the sampler's
// shared one) and status; any other slice is drawn from its own frames.
TEST(DumpTimelines, RunsOfSlicesDrawAsTheirLinesWould) {
  const auto unstarted = CallstackWithStatus::unstarted();
  const auto dead = CallstackWithStatus::dead();
  const auto a = sampled_stack({1, 2}, ThreadStatus::Running);
  // Shares the callstack pointer of a but not its status, so an equal pointer alone must not be
  // enough to repeat a's frames.
  const auto a_waiting = CallstackWithStatus::sampled(ThreadStatus::Waiting, a.callstack);
  const auto b = sampled_stack({1, 3}, ThreadStatus::Running);
  struct Case {
    const char* name;
    std::vector<CallstackWithStatus> slices;
  };
  // The early rows call sampled_stack() anew for each slice, so equal stacks are separate objects
  // there. The rows using a and b repeat the same object: in {a, b, a, b, a} the last three slices
  // each have an earlier twin, and the neighbour just before is never that twin.
  const Case cases[] = {
      {"one stack throughout", {sampled_stack({1, 2}, ThreadStatus::Running), sampled_stack({1, 2}, ThreadStatus::Running),
                                sampled_stack({1, 2}, ThreadStatus::Running)}},
      {"status changes", {sampled_stack({1, 2}, ThreadStatus::Running), sampled_stack({1, 2}, ThreadStatus::Waiting),
                          sampled_stack({1, 2}, ThreadStatus::Running)}},
      {"innermost frame changes", {sampled_stack({1, 2}, ThreadStatus::Running), sampled_stack({1, 3}, ThreadStatus::Running),
                                   sampled_stack({1, 3}, ThreadStatus::Running)}},
      {"stack grows", {sampled_stack({1}, ThreadStatus::Running), sampled_stack({1, 2}, ThreadStatus::Running),
                       sampled_stack({1}, ThreadStatus::Running)}},
      {"no Python stack", {sampled_stack({}, ThreadStatus::Running), sampled_stack({}, ThreadStatus::Running),
                           sampled_stack({1}, ThreadStatus::Running)}},
      {"start and end", {unstarted, unstarted, sampled_stack({1}, ThreadStatus::Other), dead, dead}},
      {"a shared stack comes back", {a, b, a, b, a}},
      {"a shared stack changes status", {a, a_waiting, a, a_waiting, a_waiting}},
      {"between start and end", {unstarted, a, b, a, dead, dead}},
  };
  for (const Case& c : cases) {
    PythonTimeline python;
    python.samples.push_back({{1, 2}, c.slices});
    MemoryArchiver archiver;
    NumberedFunctions functions;
    auto elements = dump_timelines(python, NativeTimeline(), archiver, functions);
    ASSERT_TRUE(elements.has_value()) << c.name << ": " << elements.error().chain();
    // The reference is drawn from text, without regard to which slices share a callstack. The
    // whole SVG is compared, so a frame that is repeated wrongly, misplaced or given another width
    // shows up.
    auto expected = render_thread_timeline(timeline_lines(c.slices, 47, functions));
    ASSERT_TRUE(expected.has_value()) << c.name;
    EXPECT_EQ(archiver.files.at("performance/thread-1.svg"), *expected) << c.name;
  }
}

}  // namespace
}  // namespace quillbeam::report
