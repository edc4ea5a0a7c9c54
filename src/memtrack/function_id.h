// A Python function as the memory accounting library sees it: an opaque 64-bit number
// that the Python integration hands out, one per code object.
#pragma once

#include <cstdint>
#include <tuple>

#include "support/keyed_hash.h"

namespace quillbeam::memtrack {

// The function id of a frame or thread whose function cannot be known: all 64 bits set.
inline constexpr std::uint64_t UNKNOWN_FUNCTION_ID = ~std::uint64_t{0};

class FunctionId {
 public:
  constexpr FunctionId() = default;
  constexpr explicit FunctionId(std::uint64_t value) : value_(value) {}

  constexpr std::uint64_t as_u64() const { return value_; }

  friend constexpr bool operator==(FunctionId, FunctionId) = default;
  friend constexpr auto operator<=>(FunctionId, FunctionId) = default;

  friend void hash_append(support::HashInput& input, FunctionId id) { input.append_int(id.value_); }

  static constexpr auto wire_fields() { return std::tuple{&FunctionId::value_}; }

 private:
  std::uint64_t value_ = 0;
};

}  // namespace quillbeam::memtrack
