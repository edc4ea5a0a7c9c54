// Source lines for the flame graphs, read from the profiled program's files once per
// file and rendering job, so a report shows the files as they are when it is written.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/keyed_hash.h"

namespace quillbeam::memtrack {

class LineCacher {
 public:
  LineCacher() = default;

  // Line `line_number` (from 1) of `file` without its line terminator; an empty string for
  // line 0, a line past the end, a line that is not valid UTF-8, or a file we cannot read.
  // The text is borrowed from the cache and lives as long as it.
  std::string_view get_source_line(const std::string& file, std::size_t line_number);

 private:
  // A file is kept whole, its lines as where they start: a report reads hundreds of
  // files, and a string of its own for each of their lines cost several times the text.
  struct SourceFile {
    // Its own allocation, so views into it survive the map's growth.
    std::unique_ptr<const std::string> contents;
    std::vector<std::size_t> line_starts;
  };
  support::HashMap<std::string, SourceFile> files_;
};

}  // namespace quillbeam::memtrack
