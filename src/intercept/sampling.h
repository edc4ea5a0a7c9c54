// The deterministic sampler: a thread reports roughly one allocation per mebibyte, and
// the reported allocation carries every byte allocated on the thread since the last one.
#pragma once

#include <cstdint>
#include <optional>

#include "intercept/allocation.h"
#include "support/tracking_gate.h"

namespace quillbeam::intercept {

inline constexpr std::uint64_t kSamplingThreshold = 1048576;

// Present: sample this request and report that many bytes.
template <class Unsampled>
[[gnu::always_inline]] inline std::uint64_t should_sample_allocation_raw(std::uint64_t size, Unsampled&& unsampled) {
  std::uint64_t total = saturating_add(size, unsampled.get());
  if (total >= kSamplingThreshold) [[unlikely]] {
    unsampled.set(0);
    return total;
  }
  unsampled.set(total);
  return 0;
}

inline std::optional<std::uint64_t> should_sample_allocation(std::uint64_t size, support::UnsampledMemory& unsampled) {
  std::uint64_t total = should_sample_allocation_raw(size, unsampled);
  if (total == 0) return std::nullopt;
  return total;
}

// The per-thread counter, without virtual dispatch, for the hot path.
struct ThreadCounter {
  std::uint64_t get() const { return support::get_untracked_memory(); }
  void set(std::uint64_t v) const { support::set_untracked_memory(v); }
};

}  // namespace quillbeam::intercept
