// The end of a job's report: build the encrypted archive, upload it when the job has a
// session, and write the local report directory from that same archive.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "archive/archiver.h"
#include "service/job_session.h"
#include "support/error.h"

namespace quillbeam::service {

// Adds the report's files to the archive.
using ReportWriter = std::function<Result<void>(archive::Archiver&)>;

struct UploadedReport {
  std::string answer;     // the service's answer text: the user's download key
  std::string combo_key;  // the key that decrypts the uploaded archive
};

// Returns nothing without a session, the upload's outcome with one. The local directory
// (when given) is written whether or not the upload succeeds, so a failed upload never
// costs the user the report; a failed extraction is logged, not returned.
Result<std::optional<UploadedReport>> store_and_upload_report(const std::optional<JobSession>& session,
                                                              const ReportWriter& write_files,
                                                              std::chrono::milliseconds wait_for,
                                                              const std::optional<std::filesystem::path>& write_to_directory,
                                                              std::string combo_key);

}  // namespace quillbeam::service
