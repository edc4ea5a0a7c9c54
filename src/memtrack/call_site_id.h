// One line of one function: a frame of a callstack.
#pragma once

#include <cstdint>
#include <tuple>

#include "memtrack/function_id.h"
#include "support/keyed_hash.h"

namespace quillbeam::memtrack {

struct CallSiteId {
  FunctionId function;
  std::uint16_t line_number = 0;

  constexpr CallSiteId() = default;
  constexpr CallSiteId(FunctionId function_, std::uint16_t line_number_)
      : function(function_), line_number(line_number_) {}

  friend constexpr bool operator==(const CallSiteId&, const CallSiteId&) = default;

  // The function, then the line: ten bytes, never the struct's padding.
  friend void hash_append(support::HashInput& input, const CallSiteId& site) {
    hash_append(input, site.function);
    input.append_int(site.line_number);
  }

  static constexpr auto wire_fields() { return std::tuple{&CallSiteId::function, &CallSiteId::line_number}; }
};

}  // namespace quillbeam::memtrack
