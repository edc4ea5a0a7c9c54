// Source lines for the flame graphs, read from the profiled program's files once per
// file and rendering job, so a report shows the files as they are when it is written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/keyed_hash.h"

namespace quillbeam::memtrack {

class LineCacher {
 public:
  LineCacher() = default;

  // Line `line_number` (from 1) of `file` without its line terminator; an empty string for
  // line 0, a line past the end, a line that is not valid UTF-8, or a file we cannot read.
  // The text is borrowed from the cache and lives as long as it.
  const std::string& get_source_line(const std::string& file, std::size_t line_number);

 private:
  support::HashMap<std::string, std::vector<std::string>> files_;
};

// Splits file contents into lines the way the cache stores them: at line feeds, a
// carriage return before a line feed dropped, invalid UTF-8 lines emptied.
std::vector<std::string> split_source_lines(std::string_view contents);

}  // namespace quillbeam::memtrack
