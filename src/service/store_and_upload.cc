#include "service/store_and_upload.h"

#include <unistd.h>

#include <cerrno>

#include "archive/archiver_v1.h"
#include "archive/file_io.h"
#include "archive/unpack.h"
#include "support/tracking_gate.h"

namespace quillbeam::service {
namespace {

Result<void> write_local_report(int archive_fd, std::string_view combo_key, const std::filesystem::path& directory) {
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) return support::fail(Error::from_errno(errno));
  return archive::unpack(combo_key, archive_fd, directory);
}

}  // namespace

Result<StoredReport> store_and_upload_report(const std::optional<JobSession>& session, const ReportWriter& write_files,
                                             std::chrono::milliseconds wait_for,
                                             const std::optional<std::filesystem::path>& write_to_directory,
                                             std::string combo_key) {
  support::NoTracking guard;
  // No name on disk: the archive disappears with its last descriptor, whatever happens.
  std::filesystem::path scratch;
  if (write_to_directory) scratch = archive::nearest_existing_directory(*write_to_directory);
  auto file = archive::anonymous_temp_file(scratch);
  if (!file) return support::fail(file.error());
  {
    auto archiver = archive::ArchiverV1::create(file->get(), combo_key);
    if (!archiver) return support::fail(archiver.error());
    if (auto written = write_files(*archiver); !written) return support::fail(written.error());
    if (auto finished = std::move(*archiver).finish(); !finished) return support::fail(finished.error());
  }

  StoredReport stored;
  if (session) {
    auto uploaded = session->upload_file(file->get(), wait_for);
    if (uploaded) {
      stored.uploaded = UploadedReport{std::move(*uploaded), combo_key};
    } else {
      stored.upload_failure = std::move(uploaded.error());
    }
  }

  // Written even when the upload failed: the archive is complete and the user asked for
  // the report on disk, so only the upload is lost, not the report.
  if (write_to_directory) {
    LocalReport local{*write_to_directory, std::nullopt, std::nullopt};
    if (auto written = write_local_report(file->get(), combo_key, *write_to_directory); !written) {
      local.failure = std::move(written.error());
      // Nothing else holds the report: the archive, complete on the destination's file
      // system, costs nothing more to keep than a name.
      if (!stored.uploaded) {
        if (auto kept = archive::keep_temp_file(file->get(), scratch, "quillbeam-report", ".archive")) {
          local.kept_archive = std::move(*kept);
        }
      }
    }
    stored.local = std::move(local);
  }
  return stored;
}

}  // namespace quillbeam::service
