/*
 * Prepares the peak's callstacks and the memory timeline for drawing. The callstacks are not
 * copied into the set: it gets a callback that walks the snapshot again on each pass. The frame
 * texts made in the first pass serve the later ones.
 */
#include "report/memory_report.h"

#include <fmt/format.h>

#include "report/flamegraph_set.h"
#include "report/frame_texts.h"

namespace quillbeam::report {

std::string memory_graph_title(std::uint64_t peak_allocated_bytes) {
  return fmt::format("Peak tracked memory usage ({:.1f} MiB)", static_cast<double>(peak_allocated_bytes) / 1048576.0);
}

Result<render::MemoryChart> memory_over_time_chart(const memtrack::MemoryTimeline& timeline,
                                                   std::uint64_t axis_ms) {
  render::MemoryChartInput input;
  input.tracked_bytes.reserve(timeline.points.size());
  input.resident_bytes.reserve(timeline.points.size());
  input.end_ms.reserve(timeline.points.size());
  for (const auto& point : timeline.points) {
    // The three lists run in parallel: index i in each belongs to the same point, so they must
    // grow together.
    input.tracked_bytes.push_back(point.tracked_bytes);
    input.resident_bytes.push_back(point.rss_bytes);
    input.end_ms.push_back(point.end_ms);
  }
  input.axis_ms = axis_ms;
  if (timeline.peak_tick) input.peak_tick = *timeline.peak_tick;
  input.peak_bytes = timeline.peak_bytes;
  input.peak_elapsed_ms = timeline.peak_elapsed_ms;
  return render::memory_chart(input);
}

Result<void> write_memory_profiling(const memtrack::MemorySnapshot& memory, ReportOutput& output) {
  FlamegraphSet set;
  set.svg = PEAK_MEMORY_SVG;
  set.reversed_svg = PEAK_MEMORY_REVERSED_SVG;
  set.prof = PEAK_MEMORY_PROF;
  set.title = memory_graph_title(memory.peak_allocated_bytes);
  set.count_unit = "MiB";
  FrameTexts texts(memory.functions);
  // Captures by reference, so `memory` and `texts` must outlive every use of the set; the graph
  // pass even keeps views into `texts`.
  set.stacks = [&](bool post_process, StackSink& sink) {
    if (memory.peak_callstacks.empty()) {
      // Keeps the promise that a set is never empty; the line's final 1 is its count.
      sink.line(NO_MEMORY_DATA_LINE);
      return;
    }
    for (const auto& [callstack, bytes] : memory.peak_callstacks) {
      texts.for_each_frame(callstack, post_process, [&](std::string_view text) { sink.frames(text); });
      sink.end(bytes);
    }
  };
  return write_flamegraph_set(set, output);
}

}  // namespace quillbeam::report
