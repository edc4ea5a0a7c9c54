#pragma once

#include <cstdint>
#include <tuple>

namespace quillbeam::memtrack {

// The process an allocation belongs to (its operating-system process id). Addresses are
// only unique within one process, so every table of live memory is kept per process.
struct ProcessUid {
  std::uint32_t value = 0;

  friend constexpr bool operator==(ProcessUid, ProcessUid) = default;
  friend constexpr auto operator<=>(ProcessUid, ProcessUid) = default;

  static constexpr auto wire_fields() { return std::tuple{&ProcessUid::value}; }
};

}  // namespace quillbeam::memtrack
