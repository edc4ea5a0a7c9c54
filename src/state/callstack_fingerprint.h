// Two independent 64-bit keyed hashes of a callstack's call sites. Allocation commands
// carry this instead of the callstack; two callstacks collide only if both hashes do.
#pragma once

#include <cstdint>
#include <tuple>

#include "support/keyed_hash.h"

namespace quillbeam::state {

struct CallstackFingerprint {
  std::uint64_t hash1 = 0;
  std::uint64_t hash2 = 0;

  friend constexpr bool operator==(const CallstackFingerprint&, const CallstackFingerprint&) = default;
  friend void hash_append(support::HashInput& input, const CallstackFingerprint& f) {
    input.append_int(f.hash1);
    input.append_int(f.hash2);
  }
  static constexpr auto wire_fields() {
    return std::tuple{&CallstackFingerprint::hash1, &CallstackFingerprint::hash2};
  }
};

}  // namespace quillbeam::state
