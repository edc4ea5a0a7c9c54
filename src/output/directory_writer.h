// The local report, written straight to disk and put in place whole. Files go into a
// fresh temporary directory beside the target; commit() swaps it with the target in one
// rename, so at every moment the target holds either the previous report or the new one,
// complete. Whatever is abandoned before commit() is removed with the writer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "report/report_output.h"
#include "support/unique_fd.h"
#include "support/error.h"

namespace quillbeam::output {

class DirectoryWriter final : public report::ReportOutput {
 public:
  // Makes the temporary directory for `target` (which need not exist; a symbolic link is
  // followed). Beside the target when its parent is writable and on the same file
  // system, otherwise inside the target (then commit() swaps entry by entry).
  static Result<DirectoryWriter> create(const std::filesystem::path& target);

  DirectoryWriter(DirectoryWriter&& other) noexcept;
  DirectoryWriter& operator=(DirectoryWriter&&) = delete;
  ~DirectoryWriter() override;

  Result<void> add_file(std::string_view path, std::string_view contents) override;
  // Written as the pieces come, through a small buffer.
  Result<void> add_file_in_pieces(std::string_view path, std::size_t size, const Contents& contents) override;

  // Puts the written files in place of the target's report. Entries of an existing target
  // that the new report does not have (the user's own files) stay; entries it replaces
  // go. The target keeps its permissions.
  Result<void> commit() &&;

  // After a failed commit: the written files stay where they are, and their directory is
  // returned (empty when nothing whole is left to keep).
  std::filesystem::path keep() &&;

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  DirectoryWriter(std::filesystem::path target, std::filesystem::path temporary, bool inside_target,
                  std::optional<mode_t> target_mode);

  void discard();
  Result<support::UniqueFd> create_file(std::string_view path, std::filesystem::path& file);

  std::filesystem::path target_;
  std::filesystem::path temporary_;  // empty once committed or discarded
  bool inside_target_ = false;
  std::optional<mode_t> target_mode_;  // the existing target's permissions
};

}  // namespace quillbeam::output
