// Small helpers for hot paths and scoped clean-up.
#pragma once

#include <functional>
#include <optional>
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

// Runs its action once when destroyed, unless the action was taken out first.
class DropGuard {
 public:
  explicit DropGuard(std::function<void()> action) : action_(std::move(action)) {}
  DropGuard(DropGuard&& other) noexcept : action_(std::move(other.action_)) { other.action_.reset(); }
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    if (action_ && *action_) (*action_)();
  }
  void dismiss() { action_.reset(); }

 private:
  std::optional<std::function<void()>> action_;
};

inline DropGuard drop_guard(std::function<void()> action) { return DropGuard(std::move(action)); }

}  // namespace quillbeam::support
