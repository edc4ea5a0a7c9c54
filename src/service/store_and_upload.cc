#include "service/store_and_upload.h"

#include <unistd.h>

#include <cerrno>

#include "archive/archiver_v1.h"
#include "archive/file_io.h"
#include "archive/unpack.h"
#include "support/log.h"
#include "support/tracking_gate.h"

namespace quillbeam::service {
namespace {
constexpr std::string_view kLogTarget = "quillbeam::service";

void write_local_report(int archive_fd, std::string_view combo_key, const std::filesystem::path& directory) {
  Result<void> written;
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) {
    written = support::fail(Error::from_errno(errno));
  } else {
    written = archive::unpack(combo_key, archive_fd, directory);
  }
  if (!written) support::log_error(kLogTarget, "Failed to write report to disk: " + written.error().chain());
}
}  // namespace

Result<std::optional<UploadedReport>> store_and_upload_report(const std::optional<JobSession>& session,
                                                              const ReportWriter& write_files,
                                                              std::chrono::milliseconds wait_for,
                                                              const std::optional<std::filesystem::path>& write_to_directory,
                                                              std::string combo_key) {
  support::NoTracking guard;
  // No name on disk: the archive disappears with its last descriptor, whatever happens.
  auto file = archive::anonymous_temp_file();
  if (!file) return support::fail(file.error());
  {
    auto archiver = archive::ArchiverV1::create(file->get(), combo_key);
    if (!archiver) return support::fail(archiver.error());
    if (auto written = write_files(*archiver); !written) return support::fail(written.error());
    if (auto finished = std::move(*archiver).finish(); !finished) return support::fail(finished.error());
  }

  std::optional<Result<std::string>> uploaded;
  if (session) uploaded = session->upload_file(file->get(), wait_for);

  // Written even when the upload failed: the archive is complete and the user asked for
  // the report on disk, so only the upload is lost, not the report.
  if (write_to_directory) write_local_report(file->get(), combo_key, *write_to_directory);

  if (!uploaded) return std::optional<UploadedReport>();
  if (!*uploaded) return support::fail(uploaded->error());
  return std::optional<UploadedReport>(UploadedReport{std::move(**uploaded), std::move(combo_key)});
}

}  // namespace quillbeam::service
