// Where a finished job's report goes: the local report directory (written directly, put
// in place whole) and, when the job has a session, the encrypted archive uploaded to the
// report service. Both receive the very same bytes from one pass of the report writer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "report/report_output.h"
#include "service/job_session.h"
#include "support/error.h"

namespace quillbeam::job {

// Adds the report's files to the output.
using ReportWriter = std::function<Result<void>(report::ReportOutput&)>;

struct UploadedReport {
  std::string answer;     // the service's answer text: the user's download key
  std::string combo_key;  // the key that decrypts the uploaded archive
};

// How writing the local report directory went.
struct LocalReport {
  std::filesystem::path directory;
  // Why the directory could not be written; the previous report there is untouched.
  std::optional<Error> failure;
  // After a failure without an upload: where the complete report was kept, encrypted (the
  // directory could not even be begun) or as written (it could not be put in place).
  std::optional<std::filesystem::path> kept_archive;
  std::optional<std::filesystem::path> kept_directory;
};

struct StoredReport {
  // With a session: the service's answer, or why the upload failed.
  std::optional<UploadedReport> uploaded;
  std::optional<Error> upload_failure;
  // With a target directory.
  std::optional<LocalReport> local;
};

// The archive (level-19 compression and encryption) is built only when there is a
// session to upload it to, or as the fallback that keeps the report when the directory
// cannot be begun. The local directory is in place before the upload starts, so a failed
// upload never costs the user the report. A writer or archive failure is the only error
// returned: nothing is uploaded then and no directory changes.
Result<StoredReport> store_and_upload_report(
    const std::optional<service::JobSession>& session, const ReportWriter& write_files,
    std::chrono::milliseconds wait_for, const std::optional<std::filesystem::path>& write_to_directory,
    std::string combo_key);

}  // namespace quillbeam::job
