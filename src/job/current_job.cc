#include "job/current_job.h"

#include "archive/combo_key.h"
#include "python/snippets.h"
#include "state/configuration.h"
#include "state/update_state.h"
#include "support/log.h"
#include "support/tracking_gate.h"

namespace quillbeam::job {

CurrentJob::CurrentJob(std::optional<std::string> job_id_, std::optional<std::string> output_path_)
    : start_time(std::chrono::system_clock::now()),
      job_id(std::move(job_id_)),
      output_path(std::move(output_path_)),
      combo_key(archive::generate_combo_key()) {}

void CurrentJob::upload_report(state::Tracker& tracker) {
  // The report itself is written by the reporting subsystem.
  tracker.check_if_new_peak();
}

JobSessionSlot& JOB_SESSION() {
  static JobSessionSlot& slot = *new JobSessionSlot();
  return slot;
}

Result<void> start_job(std::optional<std::string> job_id, std::optional<std::string> output_path) {
  support::NoTracking guard;
  JobSessionSlot& session = JOB_SESSION();
  std::lock_guard lock(session.mutex);
  if (session.job) return support::fail("Can't start a job if a job is already running");
  const state::Configuration& configuration = state::CONFIGURATION();
  if (!configuration.is_parent()) return support::fail("Can't a start a job in a child process");
  state::UPDATE_STATE.reset(guard);
  session.job = std::make_shared<CurrentJob>(std::move(job_id), std::move(output_path));
  return {};
}

void finish_job() {
  support::NoTracking guard;
  std::shared_ptr<CurrentJob> job;
  {
    JobSessionSlot& session = JOB_SESSION();
    std::lock_guard lock(session.mutex);
    job.swap(session.job);
  }
  if (!job) return;
  const state::ParentMode* parent = state::CONFIGURATION().parent();
  if (parent != nullptr && parent->generate_report) state::UPDATE_STATE.dump(guard, std::move(job));
}

Result<void> register_shutdown_hook_for_process_mode() {
  python::Gil gil;
  return python::run_snippet("\nimport atexit\nfrom quillbeam.api import _finish_job\natexit.register(_finish_job)\n");
}

}  // namespace quillbeam::job
