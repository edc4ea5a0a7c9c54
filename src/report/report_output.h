// Where the report's files go. The report writer hands over each file once, whole, in
// the report's order; what becomes of them (a directory on disk, an encrypted archive,
// both) is the output's business.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace quillbeam::report {

class ReportOutput {
 public:
  virtual ~ReportOutput() = default;

  // Adds a regular file at the relative, "/"-separated `path` with `contents`. An
  // invalid path is an error and adds nothing.
  virtual Result<void> add_file(std::string_view path, std::string_view contents) = 0;

  // Gives a file's contents to `piece` in order, in pieces of any size.
  using Contents = std::function<void(const std::function<void(std::string_view piece)>& piece)>;

  // Adds a file of `size` bytes made by `contents`, for files too big to be held whole
  // beside the data they are made from. `contents` may be called more than once and gives
  // the same bytes every time. Outputs that cannot take a file piece by piece gather it
  // and add it whole.
  virtual Result<void> add_file_in_pieces(std::string_view path, std::size_t size, const Contents& contents) {
    std::string whole;
    whole.reserve(size);
    contents([&](std::string_view piece) { whole.append(piece); });
    return add_file(path, whole);
  }
};

}  // namespace quillbeam::report
