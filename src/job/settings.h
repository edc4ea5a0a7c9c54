// What a parent's jobs need to know of the user's wishes: whether a finished job writes
// a report, and where and as whom it is uploaded. Start-up hands them over once; a
// child process never runs a job and has none.
#pragma once

#include <optional>
#include <string>

namespace quillbeam::job {

struct Credentials {
  std::string access_key;
  std::string access_secret;
};

struct JobSettings {
  bool generate_report = true;
  std::string server_url;
  // Without them a job registers with no report service.
  std::optional<Credentials> credentials;
};

// Start-up, once, in a parent.
void set_job_settings(JobSettings settings);

// This process's job settings: none in a child process, or before start-up set them.
const JobSettings* job_settings();

}  // namespace quillbeam::job
