// Where the report's files go. The report writer hands over each file once, whole, in
// the report's order; what becomes of them (a directory on disk, an encrypted archive,
// both) is the output's business.
#pragma once

#include <string_view>

#include "support/error.h"

namespace quillbeam::report {

class ReportOutput {
 public:
  virtual ~ReportOutput() = default;

  // Adds a regular file at the relative, "/"-separated `path` with `contents`. An
  // invalid path is an error and adds nothing.
  virtual Result<void> add_file(std::string_view path, std::string_view contents) = 0;
};

}  // namespace quillbeam::report
