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

// How writing the local report directory went.
struct LocalReport {
  std::filesystem::path directory;
  // Why the directory could not be written (some files may be there).
  std::optional<Error> failure;
  // After a failure without an upload: where the complete encrypted archive was kept,
  // when the file system could keep it.
  std::optional<std::filesystem::path> kept_archive;
};

struct StoredReport {
  // With a session: the service's answer, or why the upload failed.
  std::optional<UploadedReport> uploaded;
  std::optional<Error> upload_failure;
  // With a target directory.
  std::optional<LocalReport> local;
};

// Builds the archive (an error here is the only error returned), uploads it when there is
// a session, and writes the local directory from it when one is given, whether or not
// the upload succeeded, so a failed upload never costs the user the report. The
// archive's scratch file lives next to the local directory when there is one.
Result<StoredReport> store_and_upload_report(const std::optional<JobSession>& session, const ReportWriter& write_files,
                                             std::chrono::milliseconds wait_for,
                                             const std::optional<std::filesystem::path>& write_to_directory,
                                             std::string combo_key);

}  // namespace quillbeam::service
