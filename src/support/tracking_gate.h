// The per-thread gate that decides, inside malloc, whether this thread's allocations
// may be tracked. Everything here is plain thread-local data in the initial-exec block:
// reading it never allocates, locks or runs lazy initialisation.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace quillbeam::support {

inline constexpr std::uint64_t kTrackingNeverEnabled = 12345;

namespace detail {
extern constinit thread_local std::uint64_t prevent_tracking_counter [[gnu::tls_model("initial-exec")]];
extern constinit thread_local std::uint64_t untracked_memory [[gnu::tls_model("initial-exec")]];
}  // namespace detail

// Non-zero: do not track this thread's allocations.
[[gnu::always_inline]] inline std::uint64_t should_not_track_counter() { return detail::prevent_tracking_counter; }
[[gnu::always_inline]] inline bool should_not_track() { return detail::prevent_tracking_counter != 0; }
[[gnu::always_inline]] inline bool should_track() { return detail::prevent_tracking_counter == 0; }

[[gnu::always_inline]] inline void increment_prevent_tracking_counter() { ++detail::prevent_tracking_counter; }
[[gnu::always_inline]] inline void decrement_prevent_tracking_counter() {
  // Underflow can only be a bug of ours; there is nothing sane to print from inside malloc.
  if (detail::prevent_tracking_counter == 0) std::abort();
  --detail::prevent_tracking_counter;
}

// Moves a never-enabled thread to trackable; enabling twice is a bug and aborts.
inline void enable_tracking_counter_on_thread_start() {
  if (detail::prevent_tracking_counter != kTrackingNeverEnabled) std::abort();
  detail::prevent_tracking_counter = 0;
}

[[gnu::always_inline]] inline std::uint64_t get_untracked_memory() { return detail::untracked_memory; }
[[gnu::always_inline]] inline void set_untracked_memory(std::uint64_t bytes) { detail::untracked_memory = bytes; }

// Switches tracking off on this thread while it lives. Guards nest.
class [[nodiscard]] NoTracking {
 public:
  NoTracking() { increment_prevent_tracking_counter(); }
  ~NoTracking() {
    if (active_) decrement_prevent_tracking_counter();
  }
  NoTracking(const NoTracking&) = delete;
  NoTracking& operator=(const NoTracking&) = delete;
  NoTracking(NoTracking&& other) noexcept : active_(other.active_) { other.active_ = false; }
  NoTracking& operator=(NoTracking&&) = delete;

  // Consumes the guard without releasing it: tracking stays off on this thread for good.
  static void forever(NoTracking&& guard) { guard.active_ = false; }

 private:
  bool active_ = true;
};

inline NoTracking prevent_tracking() { return NoTracking(); }
inline void enable_tracking_on_thread_start() { enable_tracking_counter_on_thread_start(); }
// The calling thread never tracks again.
inline void stop_tracking_forever() { NoTracking::forever(prevent_tracking()); }

// The sampler is written against this interface so tests can run it on any counter.
class UnsampledMemory {
 public:
  virtual ~UnsampledMemory() = default;
  virtual std::uint64_t get() const = 0;
  virtual void set(std::uint64_t bytes) = 0;
};

class ThreadUnsampledMemory final : public UnsampledMemory {
 public:
  std::uint64_t get() const override { return get_untracked_memory(); }
  void set(std::uint64_t bytes) override { set_untracked_memory(bytes); }
};

}  // namespace quillbeam::support
