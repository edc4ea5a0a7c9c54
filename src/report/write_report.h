// The whole report of a finished job: the memory files, the performance files, then the
// page that shows them, all into one archive.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "archive/archiver.h"
#include "memtrack/function_locations.h"
#include "memtrack/tracker.h"
#include "perf/timeline_html_element.h"
#include "report/system_facts.h"
#include "support/error.h"

namespace quillbeam::report {

inline constexpr std::string_view INDEX_HTML = "index.html";

// Writes the run-time files into the archive and returns the page's timeline entries.
// The job passes its performance tracker's dump here, e.g.
//   [&](archive::Archiver& a) { return performance.dump_profile(a, tracker.function_locations()); }
using PerformancePart =
    std::function<Result<std::vector<perf::TimelineHTMLElement>>(archive::Archiver& archiver)>;

// Adds the three memory files, whatever `performance` adds, and "index.html" last. The
// first error ends it; what was added before stays in the archive.
Result<void> write_report(memtrack::AllocationTrackerCore& tracker, const memtrack::FunctionLocations& functions,
                          const PerformancePart& performance, archive::Archiver& archiver, std::string_view job_id,
                          std::chrono::system_clock::time_point job_start, const SystemFacts& facts);

template <class FL>
Result<void> write_report(memtrack::AllocationTracker<FL>& tracker, const PerformancePart& performance,
                          archive::Archiver& archiver, std::string_view job_id,
                          std::chrono::system_clock::time_point job_start, const SystemFacts& facts) {
  return write_report(tracker, tracker.function_locations(), performance, archiver, job_id, job_start, facts);
}

}  // namespace quillbeam::report
