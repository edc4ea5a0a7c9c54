// The memory part of the report: the flame graphs and folded stacks of the peak.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memtrack/memory_snapshot.h"
#include "memtrack/tracker.h"
#include "render/memory_chart.h"
#include "report/flamegraph_set.h"
#include "report/report_output.h"
#include "support/error.h"

namespace quillbeam::report {

inline constexpr std::string_view PEAK_MEMORY_SVG = "peak-memory.svg";
inline constexpr std::string_view PEAK_MEMORY_REVERSED_SVG = "peak-memory-reversed.svg";
inline constexpr std::string_view PEAK_MEMORY_PROF = "peak-memory.prof";

inline constexpr std::string_view NO_MEMORY_DATA_LINE = "No data available, perhaps the job used too little memory 1";
inline constexpr std::string_view MEMORY_GRAPH_SUBTITLE = FLAMEGRAPH_SUBTITLE;

// "Peak tracked memory usage (1536.0 MiB)".
std::string memory_graph_title(std::uint64_t peak_allocated_bytes);

// Adds "peak-memory.svg", "peak-memory-reversed.svg" and "peak-memory.prof", in that
// order. Stops at the first error: a renderer error carries the renderer's message, an
// output error comes back unchanged.
Result<void> write_memory_profiling(const memtrack::MemorySnapshot& memory, ReportOutput& output);

// The page's chart of memory over time, its horizontal axis spanning `axis_ms`
// milliseconds (the timelines'; 0: the series' own).
Result<render::MemoryChart> memory_over_time_chart(const memtrack::MemoryTimeline& timeline,
                                                   std::uint64_t axis_ms);

// The tracker's peak as the report sees it: checks for a peak first, so growth since the
// last release counts.
template <class FL>
memtrack::MemorySnapshot memory_snapshot(memtrack::AllocationTracker<FL>& tracker) {
  tracker.check_if_new_peak();
  return tracker.peak_snapshot();
}

template <class FL>
Result<void> write_memory_profiling(memtrack::AllocationTracker<FL>& tracker, ReportOutput& output) {
  return write_memory_profiling(memory_snapshot(tracker), output);
}

}  // namespace quillbeam::report
