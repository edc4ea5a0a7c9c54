#include "report/write_report.h"

#include "report/memory_report.h"
#include "report/report_template.h"
#include "report/report_time.h"

namespace quillbeam::report {

Result<void> write_report(memtrack::AllocationTrackerCore& tracker, const memtrack::FunctionLocations& functions,
                          const PerformancePart& performance, archive::Archiver& archiver, std::string_view job_id,
                          std::chrono::system_clock::time_point job_start, const SystemFacts& facts) {
  const std::string finished = format_rfc3339(std::chrono::system_clock::now());

  if (auto memory = write_memory_profiling(tracker, functions, archiver); !memory) return memory;

  auto timelines = performance(archiver);
  if (!timelines) return support::fail(std::move(timelines.error()));

  ReportTemplate values;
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
  return archiver.add_file(INDEX_HTML, *page);
}

}  // namespace quillbeam::report
