/*
 * Puts the whole report together and hands its files to the output: first the memory files, then
 * the run-time files, and last the index page. The performance step is passed in as a callable,
 * which writes its files and returns the timeline entries that the page needs. An error in any of
 * these steps ends the report at once, and files already handed over are not taken back.
 */
#include "report/write_report.h"

#include "report/memory_report.h"
#include "report/performance_report.h"
#include "report/report_template.h"
#include "report/report_time.h"
#include "perf/performance_tracker.h"
#include "support/util.h"

namespace quillbeam::report {

Result<void> write_report(const memtrack::MemorySnapshot& memory, const PerformancePart& performance,
                          ReportOutput& output, std::string_view job_id,
                          std::chrono::system_clock::time_point job_start, const SystemFacts& facts,
                          std::uint64_t axis_ticks) {
  // Taken before any file is made, so the time spent writing the report is not counted.
  const std::string finished = format_rfc3339(std::chrono::system_clock::now());

  if (auto written = write_memory_profiling(memory, output); !written) return written;

  auto timelines = performance(output);
  if (!timelines) return support::fail(std::move(timelines.error()));

  ReportTemplate values;
  // The chart is one view among several: should it fail, the rest of the report still counts.
  // The timelines' axis is labelled in whole sampler intervals: the chart spans the same.
  const std::uint64_t axis_ms = support::saturating_mul(axis_ticks, perf::SAMPLING_INTERVAL_MS);
  if (auto chart = memory_over_time_chart(memory.timeline, axis_ms)) {
    values.memory_chart_plot = std::move(chart->plot_svg);
    values.memory_chart_scale = std::move(chart->scale_svg);
  } else {
    // The text is never empty, which is how the page knows to show the error instead of the chart.
    values.memory_chart_error = "Memory over time could not be drawn: " + chart.error().chain();
  }
  values.command = facts.command;
  values.finished = finished;
  values.job_id = std::string(job_id);
  values.started = format_rfc3339(job_start);
  values.timelines = std::move(*timelines);
  values.cpus = facts.cpus;
  values.python_version = facts.python_version;
  values.os = facts.os;
  values.hostname = facts.hostname;

  auto page = render_report_page(values);
  if (!page) return support::fail(std::move(page.error()));
  // Added last, so the page is handed over only after the other parts succeeded.
  return output.add_file(INDEX_HTML, *page);
}

Result<void> write_report(const snapshot::JobSnapshot& snapshot, ReportOutput& output, std::string_view job_id,
                          std::chrono::system_clock::time_point job_start, const SystemFacts& facts) {
  // Captures by reference, which holds because the callable is used only during the call below.
  PerformancePart performance = [&](ReportOutput& out) {
    return write_performance(snapshot.performance, out, snapshot.functions());
  };
  return write_report(snapshot.memory, performance, output, job_id, job_start, facts,
                      snapshot.performance.python_timeline.number_of_timeslices());
}

}  // namespace quillbeam::report
