// The run-time files of the report: combined flame graphs of every sampled stack, one
// timeline picture per Python thread, one chart (and its data) per native thread group,
// and the time axis drawn as wide as the timelines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memtrack/function_locations.h"
#include "perf/performance_tracker.h"
#include "report/frame_texts.h"
#include "render/folded_stacks.h"
#include "report/report_output.h"
#include "report/timeline_html_element.h"
#include "support/error.h"

namespace quillbeam::report {

using perf::CallstackCounts;
using perf::NativeTimeline;
using perf::PythonTimeline;
using perf::StatusCounts;


// The style of every thread timeline: colours the status frames, draws every frame as an
// arrow pointing right and enlarges the title.
const std::string& TIMELINE_STYLE();
// How every thread timeline SVG ends: the frames, TIMELINE_STYLE and a zoom that does
// nothing, as the renderer writes them with the timeline's options.
const std::string& EXTRA_CONTENT_FOR_TIMELINE_SVG();

inline constexpr std::string_view NO_RUNTIME_DATA_LINE =
    "No runtime data available, perhaps the job was too short-lived 1";

// "performance.prof", "performance.svg" and "performance-reversed.svg".
Result<void> dump_flamegraphs(const CallstackCounts& samples, ReportOutput& output,
                              const memtrack::FunctionLocations& functions);
Result<void> dump_flamegraphs(const CallstackCounts& samples, ReportOutput& output, FrameTexts& texts);

// The axis picture for a job of `total_ms`.
Result<std::string> dump_timeline_axis(std::uint64_t total_ms);

// One label of the time axis, in a unit that suits the whole job's length.
std::string elapsed_ms_to_string(std::uint64_t ms, std::uint64_t total_ms);

// The timeline pictures and native charts; returns the page's timeline entries in order.
Result<std::vector<TimelineHTMLElement>> dump_timelines(const PythonTimeline& callstack_timeline,
                                                        const NativeTimeline& native_timeline,
                                                        ReportOutput& output,
                                                        const memtrack::FunctionLocations& functions);
// The same with frame texts shared with the report's other pictures.
Result<std::vector<TimelineHTMLElement>> dump_timelines(const PythonTimeline& callstack_timeline,
                                                        const NativeTimeline& native_timeline,
                                                        ReportOutput& output,
                                                        const memtrack::FunctionLocations& functions,
                                                        FrameTexts& texts);

// The run-time part of the report: the combined flame graphs (error context "Failed to
// dump flamegraphs"), then the time axis and the timelines ("Failed to dump timelines").
// Returns the page's timeline entries.
Result<std::vector<TimelineHTMLElement>> write_performance(const perf::PerformanceSnapshot& snapshot,
                                                           ReportOutput& output,
                                                           const memtrack::FunctionLocations& functions);

// One thread's timeline picture from its lines (newest first).
Result<std::string> render_thread_timeline(std::vector<std::string> lines);
Result<std::string> render_thread_timeline(const render::FoldedStacks& stacks);

// The data of one native thread group's chart.
class NativeThreadStatusCountTimeline {
 public:
  // `slices` must not be empty.
  NativeThreadStatusCountTimeline(const std::vector<StatusCounts>& slices, std::string shared_library);

  bool has_data() const;
  std::string to_json() const;
  Result<std::string> to_svg() const;

  // Per status (in status order): one count per slice, absent when every count is 0.
  std::array<std::optional<std::vector<float>>, 4> status_counts;
  std::string shared_library;
  std::uint32_t max_threads = 0;
  std::uint32_t num_samples = 0;
};

}  // namespace quillbeam::report
