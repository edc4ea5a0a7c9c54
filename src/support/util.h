// Small helpers for hot paths.
#pragma once

#include <cstdint>
#include <utility>

namespace quillbeam::support {

[[gnu::cold, gnu::noinline]] inline void cold_noop() { asm volatile(""); }

// Returns `condition`; calling the cold no-op on the false branch lays out the true
// branch as the fast path.
[[gnu::always_inline]] inline bool likely(bool condition) {
  if (!condition) [[unlikely]] cold_noop();
  return condition;
}

// Runs `action` through a function the compiler keeps out of line and off the hot path.
template <class F>
[[gnu::cold, gnu::noinline]] auto cold(F&& action) {
  return std::forward<F>(action)();
}

// Marks a call that must never raise an internal failure (calls into the C allocator).
template <class F>
[[gnu::always_inline]] inline auto assert_panic_free(F&& action) noexcept {
  return std::forward<F>(action)();
}

// Sizes and counts that stop at the largest value instead of wrapping: a count past
// 2^64 is meaningless anyway, and a wrapped one would be wrong.
[[gnu::always_inline]] inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
[[gnu::always_inline]] inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace quillbeam::support
