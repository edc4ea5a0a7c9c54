// A job: one profiled unit of work whose report is produced when it finishes. At most
// one exists per process, and never in a child process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "perf/performance_tracker.h"
#include "service/job_session.h"
#include "snapshot/job_snapshot.h"
#include "support/error.h"

namespace quillbeam::job {

class CurrentJob {
 public:
  CurrentJob(std::optional<std::string> job_id, std::optional<std::string> output_path,
             std::optional<service::JobSession> session, std::unique_ptr<perf::PerformanceTracker> performance);

  // On the report thread: writes the report from the snapshot, stores and uploads it,
  // and tells the user how it went.
  void upload_report(const snapshot::JobSnapshot& snapshot);
  // `report_written`: the local report directory holds the report (it is shown then).
  // `peak`: when the peak came and what held it, for the summary the user reads first.
  void log_success(std::optional<std::string> download_key, std::optional<std::string> decryption_key,
                   std::uint64_t peak_kib, bool report_written, const memtrack::MemorySnapshot* peak = nullptr);
  void log_error(const std::string& message);

  std::chrono::system_clock::time_point start_time;
  std::optional<std::string> job_id;
  std::optional<service::JobSession> session;
  std::optional<std::string> output_path;
  std::unique_ptr<perf::PerformanceTracker> performance;
  std::string combo_key;
};

struct JobSessionSlot {
  // Held to test, take or replace the job and while job_status and set_job_id read or
  // change it; never while a report is written or the sampler is joined.
  std::mutex mutex;
  std::shared_ptr<CurrentJob> job;  // guarded by mutex
};

JobSessionSlot& JOB_SESSION();

// In a forked child: the parent's job is not this process's. Its copy is left behind
// without running a destructor or taking a lock.
void forget_job_after_fork();

Result<void> start_job(std::optional<std::string> job_id, std::optional<std::string> output_path);
void finish_job();

// Start-up in process mode: atexit runs the host package's _finish_job.
Result<void> register_shutdown_hook_for_process_mode();

}  // namespace quillbeam::job
