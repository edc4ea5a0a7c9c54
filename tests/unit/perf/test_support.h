// Stand-ins for the report's output and function names.
#pragma once

#include <map>
#include <string>

#include <fmt/format.h>

#include "report/report_output.h"
#include "memtrack/function_locations.h"

namespace quillbeam::perf::testing {

class MemoryArchiver final : public report::ReportOutput {
 public:
  Result<void> add_file(std::string_view path, std::string_view contents) override {
    // The failure comes before the insert, so a refused path leaves no entry in files.
    if (fail_on == path) return support::fail("disk full");
    // A path added twice keeps the later contents.
    files.insert_or_assign(std::string(path), std::string(contents));
    return {};
  }

  std::map<std::string, std::string> files;
  std::string fail_on;
};

// Function n is "f<n>" in "/lib/lib<n>.so".
class NumberedFunctions final : public memtrack::FunctionLocations {
 public:
  // The returned views point into names_. A std::map does not move its nodes when it grows, so
  // earlier views stay valid for the life of this object.
  std::pair<std::string_view, std::string_view> get_function_and_filename(memtrack::FunctionId id) const override {
    auto [it, inserted] = names_.try_emplace(id.as_u64());
    if (inserted) it->second = {fmt::format("f{}", id.as_u64()), fmt::format("/lib/lib{}.so", id.as_u64())};
    return {it->second.first, it->second.second};
  }

 private:
  // Mutable because the const lookup fills it on first use of an id.
  mutable std::map<std::uint64_t, std::pair<std::string, std::string>> names_;
};

inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // Moves on by one character after a hit, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace quillbeam::perf::testing
