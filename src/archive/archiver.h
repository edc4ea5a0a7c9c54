// What the report writer sees of the archive: files go in one by one, then the archive
// is finished once.
#pragma once

#include <string_view>

#include "report/report_output.h"
#include "support/error.h"

namespace quillbeam::archive {

class Archiver : public report::ReportOutput {
 public:

  // Writes the complete archive. The archiver is used up afterwards, whatever the outcome.
  virtual Result<void> finish() && = 0;
};

}  // namespace quillbeam::archive
