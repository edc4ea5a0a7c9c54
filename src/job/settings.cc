#include "job/settings.h"

#include <atomic>

#include "state/process_role.h"

namespace quillbeam::job {

namespace {
// Never destroyed: a job may finish while the process exits.
constinit std::atomic<const JobSettings*> SETTINGS{nullptr};
}  // namespace

void set_job_settings(JobSettings settings) {
  SETTINGS.store(new JobSettings(std::move(settings)), std::memory_order_release);
}

const JobSettings* job_settings() {
  // A forked child keeps its parent's copy, but once it has become a child of the job's
  // parent it runs no job of its own.
  if (!state::PROCESS_ROLE().is_parent()) return nullptr;
  return SETTINGS.load(std::memory_order_acquire);
}

}  // namespace quillbeam::job
