/*
 * Picks the places a report goes to, runs the writer once into a tee over them, then closes them
 * in a fixed order: the archive is finished, the directory committed, and only then is the archive
 * file given a name or uploaded. Directory and upload failures are recorded in the result and the
 * work goes on, while the failures that return early do so before the commit.
 */
#include "job/store_and_upload.h"

#include <vector>

#include "archive/archiver_v1.h"
#include "archive/file_io.h"
#include "output/directory_writer.h"
#include "support/tracking_gate.h"

namespace quillbeam::job {
namespace {

// Hands every file to each output in turn; the first failure ends the report.
class TeeOutput final : public report::ReportOutput {
 public:
  // The pointer is borrowed, so the output must stay where it is until the writer has run.
  void add(report::ReportOutput* output) {
    if (output != nullptr) outputs_.push_back(output);
  }
  bool empty() const { return outputs_.empty(); }

  Result<void> add_file(std::string_view path, std::string_view contents) override {
    for (report::ReportOutput* output : outputs_) {
      if (auto added = output->add_file(path, contents); !added) return added;
    }
    return {};
  }

  // The same `contents` goes to each output in turn, so it is used twice when both a directory and
  // an archive are open.
  Result<void> add_file_in_pieces(std::string_view path, std::size_t size, const Contents& contents) override {
    for (report::ReportOutput* output : outputs_) {
      if (auto added = output->add_file_in_pieces(path, size, contents); !added) return added;
    }
    return {};
  }

 private:
  std::vector<report::ReportOutput*> outputs_;
};
}  // namespace

Result<StoredReport> store_and_upload_report(const std::optional<service::JobSession>& session,
                                             const ReportWriter& write_files, std::chrono::milliseconds wait_for,
                                             const std::optional<std::filesystem::path>& write_to_directory,
                                             std::string combo_key) {
  support::NoTracking guard;
  StoredReport stored;
  TeeOutput outputs;

  std::optional<output::DirectoryWriter> directory;
  if (write_to_directory) {
    stored.local = LocalReport{*write_to_directory, std::nullopt, std::nullopt, std::nullopt};
    auto created = output::DirectoryWriter::create(*write_to_directory);
    if (created) {
      directory.emplace(std::move(*created));
      outputs.add(&*directory);
    } else {
      stored.local->failure = std::move(created.error());
    }
  }

  // The scratch archive lives on the file system the report is headed for, and has no
  // name there unless it is kept.
  std::filesystem::path scratch;
  if (write_to_directory) scratch = archive::nearest_existing_directory(*write_to_directory);
  std::optional<support::UniqueFd> archive_file;
  std::optional<archive::ArchiverV1> archiver;
  // Settled before the commit, so it covers only a directory that could not be begun. Without a
  // session, one that fails at the commit is kept as a directory instead and has no archive.
  const bool keep_as_archive = !session && stored.local && stored.local->failure;
  if (session || keep_as_archive) {
    auto file = archive::anonymous_temp_file(scratch);
    if (!file) return support::fail(file.error());
    archive_file.emplace(std::move(*file));
    auto created = archive::ArchiverV1::create(archive_file->get(), combo_key);
    if (!created) return support::fail(created.error());
    archiver.emplace(std::move(*created));
    outputs.add(&*archiver);
  }

  // With neither a session nor a directory there is no output: the writer is not called and the
  // result stays empty.
  if (!outputs.empty()) {
    if (auto written = write_files(outputs); !written) return support::fail(written.error());
  }
  // Must come before the file is named or uploaded, as both use what the archiver wrote through
  // the descriptor that `archive_file` holds.
  if (archiver) {
    if (auto finished = std::move(*archiver).finish(); !finished) return support::fail(finished.error());
  }
  if (directory) {
    if (auto committed = std::move(*directory).commit(); !committed) {
      stored.local->failure = std::move(committed.error());
      if (!session) stored.local->kept_directory = std::move(*directory).keep();
    }
  }
  if (keep_as_archive) {
    // Failing to name the file is not returned as an error: `kept_archive` stays empty and
    // `failure` still tells why the directory was not written.
    if (auto kept = archive::keep_temp_file(archive_file->get(), scratch, "quillbeam-report", ".archive")) {
      stored.local->kept_archive = std::move(*kept);
    }
  }

  if (session) {
    auto uploaded = session->upload_file(archive_file->get(), wait_for);
    if (uploaded) {
      stored.uploaded = UploadedReport{std::move(*uploaded), combo_key};
    } else {
      stored.upload_failure = std::move(uploaded.error());
    }
  }
  return stored;
}

}  // namespace quillbeam::job
