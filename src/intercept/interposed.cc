// The exported allocation and mapping functions. Because the library is preloaded they
// take the place of the C library's for the whole process. The untracked path of each is
// one thread-local read, one branch and the C library call.
#include <stdlib.h>
#include <sys/types.h>

#include <cstdint>

#include "intercept/allocation.h"
#include "intercept/libc.h"
#include "intercept/sampling.h"
#include "state/update_state.h"
#include "support/tracking_gate.h"
#include "support/util.h"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using quillbeam::intercept::Allocation;
using quillbeam::intercept::saturating_mul;
using quillbeam::intercept::should_sample_allocation_raw;
using quillbeam::intercept::ThreadCounter;
using quillbeam::state::UPDATE_STATE;
using quillbeam::support::likely;
using quillbeam::support::NoTracking;
using quillbeam::support::should_track;

constexpr int kMapAnonymous = 0x20;
void* const kMapFailed = reinterpret_cast<void*>(~std::uintptr_t{0});

// Returns the sampled byte count, or 0 when this request is not sampled.
[[gnu::always_inline]] inline std::uint64_t sample(std::uint64_t size) {
  if (likely(should_track())) return should_sample_allocation_raw(size, ThreadCounter{});
  return 0;
}

template <class Make>
[[gnu::noinline]] void* report_sampled(std::uint64_t total, Make&& make) {
  NoTracking guard;
  Allocation block = make();
  UPDATE_STATE.add_allocation(guard, block.get_address(), total);
  return block.get();
}

}  // namespace

QB_EXPORT void* malloc(size_t size) noexcept {
  if (std::uint64_t total = sample(size)) [[unlikely]] {
    return report_sampled(total, [&] { return Allocation::malloc_sampled(size); });
  }
  return Allocation::malloc(size).get();
}

QB_EXPORT void* calloc(size_t count, size_t size) noexcept {
  if (std::uint64_t total = sample(saturating_mul(count, size))) [[unlikely]] {
    return report_sampled(total, [&] { return Allocation::calloc_sampled(count, size); });
  }
  return Allocation::calloc(count, size).get();
}

QB_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept {
  if (std::uint64_t total = sample(size)) [[unlikely]] {
    return report_sampled(total, [&] { return Allocation::aligned_alloc_sampled(alignment, size); });
  }
  return Allocation::aligned_alloc(alignment, size).get();
}

QB_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (std::uint64_t total = sample(size)) [[unlikely]] {
    NoTracking guard;
    int rc = quillbeam::intercept::posix_memalign_sampled(out, alignment, size);
    UPDATE_STATE.add_allocation(guard, reinterpret_cast<std::uintptr_t>(*out), total);
    return rc;
  }
  return quillbeam::intercept::posix_memalign(out, alignment, size);
}

QB_EXPORT void free(void* pointer) noexcept {
  Allocation block = Allocation::wrap(pointer);
  if (block.is_probably_sampled()) [[unlikely]] {
    if (likely(should_track())) {
      NoTracking guard;
      UPDATE_STATE.remove_allocation(guard, block.get_address());
    }
    block.free_page_aligned();
    return;
  }
  block.free();
}

QB_EXPORT void* quillbeam_mmap_impl(void* address, size_t length, int protection, int flags, int descriptor,
                                    off_t offset) noexcept {
  void* result = __mmap(address, length, protection, flags, descriptor, offset);
  if (should_track() && result != kMapFailed && (flags & kMapAnonymous) != 0) {
    NoTracking guard;
    UPDATE_STATE.add_mmap(guard, reinterpret_cast<std::uintptr_t>(result), length);
  }
  return result;
}

// One body under three names.
QB_EXPORT void* mmap(void* address, size_t length, int protection, int flags, int descriptor, off_t offset) noexcept
    __attribute__((alias("quillbeam_mmap_impl")));
QB_EXPORT void* mmap64(void* address, size_t length, int protection, int flags, int descriptor, off_t offset) noexcept
    __attribute__((alias("quillbeam_mmap_impl")));

QB_EXPORT int munmap(void* address, size_t length) noexcept {
  if (should_track()) {
    NoTracking guard;
    UPDATE_STATE.remove_mmap(guard, reinterpret_cast<std::uintptr_t>(address), length);
  }
  return __munmap(address, length);
}
