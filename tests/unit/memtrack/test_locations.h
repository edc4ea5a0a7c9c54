/*
 * Gives tests a fixed table of function and file names, looked up by id through the
 * FunctionLocations interface; ids not in the table give question marks.
 */
#pragma once

#include <map>
#include <string>
#include <utility>

#include "memtrack/function_locations.h"

namespace quillbeam::memtrack::testing {

// Function names for tests: function id -> (function, file).
class FakeLocations final : public FunctionLocations {
 public:
  FakeLocations() = default;
  FakeLocations(std::initializer_list<std::pair<const std::uint64_t, std::pair<std::string, std::string>>> names)
      : names_(names) {}
  std::pair<std::string_view, std::string_view> get_function_and_filename(FunctionId id) const override {
    auto it = names_.find(id.as_u64());
    if (it == names_.end()) return {"?", "?"};
    // Both views point into names_, so they must not outlive this object.
    return {it->second.first, it->second.second};
  }

 private:
  std::map<std::uint64_t, std::pair<std::string, std::string>> names_;
};

}  // namespace quillbeam::memtrack::testing
