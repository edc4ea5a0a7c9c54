#pragma once

#include <string_view>
#include <utility>

#include "memtrack/function_id.h"

namespace quillbeam::memtrack {

// Where the names in folded-stack text come from. The strings are borrowed from the
// implementation and stay valid while it is not modified.
class FunctionLocations {
 public:
  virtual ~FunctionLocations() = default;
  // (function name, file name). Never fails: an unknown id gets whatever pair the
  // implementation chooses to show.
  virtual std::pair<std::string_view, std::string_view> get_function_and_filename(FunctionId id) const = 0;
};

}  // namespace quillbeam::memtrack
