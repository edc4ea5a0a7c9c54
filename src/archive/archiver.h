// What the report writer sees of the archive: files go in one by one, then the archive
// is finished once.
#pragma once

#include <string_view>

#include "support/error.h"

namespace quillbeam::archive {

class Archiver {
 public:
  virtual ~Archiver() = default;

  // Adds a regular file at the relative, "/"-separated `path` with `contents`. An
  // invalid path is an error and adds nothing.
  virtual Result<void> add_file(std::string_view path, std::string_view contents) = 0;

  // Writes the complete archive. The archiver is used up afterwards, whatever the outcome.
  virtual Result<void> finish() && = 0;
};

}  // namespace quillbeam::archive
