// The whole report of a finished job: the memory files, the performance files, then the
// page that shows them, all into one archive.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "memtrack/memory_snapshot.h"
#include "memtrack/tracker.h"
#include "report/memory_report.h"
#include "report/report_output.h"
#include "report/system_facts.h"
#include "report/timeline_html_element.h"
#include "snapshot/job_snapshot.h"
#include "support/error.h"

namespace quillbeam::report {

inline constexpr std::string_view INDEX_HTML = "index.html";

// Writes the run-time files and returns the page's timeline entries. write_report below
// passes write_performance over the job's sampling snapshot; tests pass stand-ins.
using PerformancePart = std::function<Result<std::vector<TimelineHTMLElement>>(ReportOutput& output)>;

// Adds the three memory files, whatever `performance` adds, and "index.html" last. The
// first error ends it; what was added before stays in the output.
// `axis_ticks`: the sampler ticks the timelines' time axis spans, which the memory
// chart shares (0: the memory series' own).
Result<void> write_report(const memtrack::MemorySnapshot& memory, const PerformancePart& performance,
                          ReportOutput& output, std::string_view job_id,
                          std::chrono::system_clock::time_point job_start, const SystemFacts& facts,
                          std::uint64_t axis_ticks = 0);

// The same from a tracker's peak (checked first), for callers that hold the tracker.
template <class FL>
Result<void> write_report(memtrack::AllocationTracker<FL>& tracker, const PerformancePart& performance,
                          ReportOutput& output, std::string_view job_id,
                          std::chrono::system_clock::time_point job_start, const SystemFacts& facts) {
  return write_report(memory_snapshot(tracker), performance, output, job_id, job_start, facts);
}

// The whole report of a finished job, from its snapshot.
Result<void> write_report(const snapshot::JobSnapshot& snapshot, ReportOutput& output, std::string_view job_id,
                          std::chrono::system_clock::time_point job_start, const SystemFacts& facts);

}  // namespace quillbeam::report
