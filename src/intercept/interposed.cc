// The exported allocation and mapping functions. Because the library is preloaded they
// take the place of the C library's for the whole process. The untracked path of each is
// one thread-local read, one branch and the C library call.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>

#include "intercept/allocation.h"
#include "intercept/libc.h"
#include "intercept/sampling.h"
#include "state/update_state.h"
#include "support/failure.h"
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

// Spelled out here and tested against the caller's flags in the mmap wrapper.
constexpr int kMapAnonymous = 0x20;
constexpr std::uint64_t kPageSize = 4096;
void* const kMapFailed = reinterpret_cast<void*>(~std::uintptr_t{0});

// Returns the sampled byte count, or 0 when this request is not sampled.
[[gnu::always_inline]] inline std::uint64_t sample(std::uint64_t size) {
  // The call also updates the thread's count, so a request must pass through here only once. A
  // sampled total is at least 1048576, which leaves 0 free to mean unsampled.
  if (likely(should_track())) return should_sample_allocation_raw(size, ThreadCounter{});
  return 0;
}

// A failed request is no allocation: the bytes it counted go back off the thread's count,
// so the next report carries what really was allocated.
[[gnu::always_inline]] inline void uncount(std::uint64_t total, std::uint64_t size) {
  // Sampling set the count to 0, so the bytes from before this request are total - size: 1000000
  // counted plus a failed 100000 gave 1100000, and 1000000 goes back. A saturated total no longer
  // tells the earlier count, which then restarts at 0.
  ThreadCounter{}.set(total == UINT64_MAX || total < size ? 0 : total - size);
}

// Obtains the block through make, then records it with total, which includes the thread's earlier
// unsampled bytes, not with size. The guard is in place before make runs, so that memory the
// bookkeeping allocates for itself is not counted in turn.
template <class Make>
[[gnu::noinline]] void* report_sampled(std::uint64_t total, std::uint64_t size, Make&& make) {
  NoTracking guard;
  Allocation block = make();
  if (!block.present()) [[unlikely]] {
    uncount(total, size);
    return nullptr;
  }
  UPDATE_STATE.add_allocation(guard, block.get_address(), total);
  return block.get();
}

// The record goes first: once the block is freed, another thread may be given the same address and
// record it, and a late removal would erase that entry. Page-aligned blocks come this way even if
// they were never sampled.
[[gnu::noinline]] void free_sampled(Allocation block) {
  if (likely(should_track())) {
    NoTracking guard;
    UPDATE_STATE.remove_allocation(guard, block.get_address());
  }
  block.free_sampled();
}

[[gnu::always_inline]] inline void free_impl(void* pointer) {
  // Null has to leave here, because the test below counts it as page aligned and would send it
  // down the sampled path.
  if (pointer == nullptr) return;
  Allocation block = Allocation::wrap(pointer);
  if (block.is_probably_sampled()) [[unlikely]] return free_sampled(block);
  block.free();
}

// A block that is sampled, or becomes sampled now, changes size: its record leaves its
// address before the C library can hand that address to another thread, and comes back
// at the block's new place and size afterwards.
[[gnu::noinline]] void* realloc_tracked(void* pointer, std::size_t size, std::uint64_t old_usable, bool recorded,
                                        std::uint64_t grown, std::uint64_t total) {
  NoTracking guard;
  const auto old_address = reinterpret_cast<std::uintptr_t>(pointer);
  if (recorded) UPDATE_STATE.detach_allocation(guard, old_address);
  quillbeam::intercept::Resized resized = quillbeam::intercept::realloc_sampled(pointer, size, old_usable);
  if (resized.pointer == nullptr) [[unlikely]] {
    // The old block is still in place, so the growth comes off the count again. A sampled growth
    // left the count at 0 and is undone from total; an unsampled one is still in the count and is
    // subtracted. For a shrinking block grown is 0 and nothing changes.
    if (total != 0) {
      uncount(total, grown);
    } else {
      std::uint64_t counted = ThreadCounter{}.get();
      ThreadCounter{}.set(counted < grown ? 0 : counted - grown);
    }
    if (recorded) UPDATE_STATE.attach_allocation(guard, old_address, old_address, 0, old_usable, old_usable);
    return nullptr;
  }
  const std::uint64_t new_usable = Allocation::wrap(resized.pointer).usable_size();
  // Address 0 says there is no place to file the record: free could not recognise this block
  // later, so an entry for it would go stale.
  const auto new_address = resized.recognisable ? reinterpret_cast<std::uintptr_t>(resized.pointer) : 0;
  UPDATE_STATE.attach_allocation(guard, recorded ? old_address : 0, new_address, total, old_usable, new_usable);
  return resized.pointer;
}

}  // namespace

QB_EXPORT void* malloc(size_t size) noexcept {
  if (std::uint64_t total = sample(size)) [[unlikely]] {
    return report_sampled(total, size, [&] { return Allocation::malloc_sampled(size); });
  }
  return Allocation::malloc(size).get();
}

QB_EXPORT void* calloc(size_t count, size_t size) noexcept {
  // An overflowing product becomes the largest value and so is sampled while tracking is on, but
  // the allocator gets count and size unmultiplied and can detect the overflow itself.
  const std::uint64_t length = saturating_mul(count, size);
  if (std::uint64_t total = sample(length)) [[unlikely]] {
    return report_sampled(total, length, [&] { return Allocation::calloc_sampled(count, size); });
  }
  return Allocation::calloc(count, size).get();
}

// aligned_alloc and memalign are one function in the C library.
[[gnu::always_inline]] static inline void* aligned_impl(size_t alignment, size_t size) {
  if (std::uint64_t total = sample(size)) [[unlikely]] {
    return report_sampled(total, size, [&] { return Allocation::aligned_alloc_sampled(alignment, size); });
  }
  return Allocation::aligned_alloc(alignment, size).get();
}

QB_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept { return aligned_impl(alignment, size); }

QB_EXPORT void* memalign(size_t alignment, size_t size) noexcept { return aligned_impl(alignment, size); }

QB_EXPORT void* valloc(size_t size) noexcept {
  if (std::uint64_t total = sample(size)) [[unlikely]] {
    return report_sampled(total, size, [&] { return Allocation::aligned_alloc_sampled(kPageSize, size); });
  }
  return quillbeam::support::assert_panic_free([&] { return __libc_valloc(size); });
}

QB_EXPORT void* pvalloc(size_t size) noexcept {
  // The C library rounds the request up to whole pages (a zero request to one page).
  const std::uint64_t rounded = size == 0 ? kPageSize : (size + kPageSize - 1) & ~std::uint64_t{kPageSize - 1};
  // A request within a page of the top of the range wraps when rounded, the very largest to 0, and
  // goes unsampled to the C library. Otherwise 5000 becomes 8192, and that is what is counted.
  if (rounded < size) return quillbeam::support::assert_panic_free([&] { return __libc_pvalloc(size); });
  if (std::uint64_t total = sample(rounded)) [[unlikely]] {
    return report_sampled(total, rounded, [&] { return Allocation::aligned_alloc_sampled(kPageSize, rounded); });
  }
  return quillbeam::support::assert_panic_free([&] { return __libc_pvalloc(size); });
}

QB_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (std::uint64_t total = sample(size)) [[unlikely]] {
    NoTracking guard;
    int rc = quillbeam::intercept::posix_memalign_sampled(out, alignment, size);
    if (*out == nullptr) {
      uncount(total, size);
    } else {
      UPDATE_STATE.add_allocation(guard, reinterpret_cast<std::uintptr_t>(*out), total);
    }
    return rc;
  }
  return quillbeam::intercept::posix_memalign(out, alignment, size);
}

QB_EXPORT void free(void* pointer) noexcept { free_impl(pointer); }

QB_EXPORT void* realloc(void* pointer, size_t size) noexcept {
  if (!likely(should_track()) || pointer == nullptr) [[unlikely]] {
    if (pointer == nullptr) return malloc(size);
    return quillbeam::support::assert_panic_free([&] { return __libc_realloc(pointer, size); });
  }
  if (size == 0) [[unlikely]] {
    // The C library frees the block and answers null.
    free_impl(pointer);
    return nullptr;
  }
  // One read of the header serves both the usable size and the large-chunk test. It must come
  // before any reallocation, after which the old block may be gone.
  const std::uint64_t header = quillbeam::intercept::chunk_header(pointer);
  const std::uint64_t old_usable = quillbeam::intercept::usable_from_header(header);
  // True means a record may exist, not that it does: an unsampled block can be page aligned by
  // chance.
  const bool recorded = quillbeam::intercept::is_page_aligned(pointer) || quillbeam::intercept::is_large_chunk(header);
  std::uint64_t grown = 0;
  std::uint64_t total = 0;
  // Only growth beyond what the block already holds counts as allocation. With a header of 145 the
  // chunk is 144 bytes, 136 of them usable, so a request for 200 counts 64 and one for 130 counts
  // nothing.
  if (size > old_usable) {
    grown = size - old_usable;
    total = should_sample_allocation_raw(grown, ThreadCounter{});
  }
  if (recorded || total != 0) [[unlikely]] {
    return realloc_tracked(pointer, size, old_usable, recorded, grown, total);
  }
  return quillbeam::support::assert_panic_free([&] { return __libc_realloc(pointer, size); });
}

QB_EXPORT void* reallocarray(void* pointer, size_t count, size_t size) noexcept {
  size_t bytes;
  // Without this check a wrapped product could quietly shrink the block; on overflow the block
  // stays as it was.
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(pointer, bytes);
}

QB_EXPORT void* quillbeam_mmap_impl(void* address, size_t length, int protection, int flags, int descriptor,
                                    off_t offset) noexcept {
  void* result = __mmap(address, length, protection, flags, descriptor, offset);
  ++quillbeam::intercept::MAPS_BY_THIS_THREAD;
  // Only anonymous mappings are recorded, and only after the call, since the address is not known
  // earlier. The count above rises even for failed and untracked calls.
  if (should_track() && result != kMapFailed && (flags & kMapAnonymous) != 0) {
    NoTracking guard;
    quillbeam::intercept::MAPPING_BEING_REPORTED = result;
    UPDATE_STATE.add_mmap(guard, reinterpret_cast<std::uintptr_t>(result), length);
    quillbeam::intercept::MAPPING_BEING_REPORTED = nullptr;
  }
  return result;
}

// One body under three names.
QB_EXPORT void* mmap(void* address, size_t length, int protection, int flags, int descriptor, off_t offset) noexcept
    __attribute__((alias("quillbeam_mmap_impl")));
QB_EXPORT void* mmap64(void* address, size_t length, int protection, int flags, int descriptor, off_t offset) noexcept
    __attribute__((alias("quillbeam_mmap_impl")));

QB_EXPORT int munmap(void* address, size_t length) noexcept {
  ++quillbeam::intercept::UNMAPS_BY_THIS_THREAD;
  if (should_track()) {
    NoTracking guard;
    // Must precede __munmap, after which another thread's mapping may land on the same range and
    // lose its record to this removal.
    UPDATE_STATE.remove_mmap(guard, reinterpret_cast<std::uintptr_t>(address), length);
  }
  return __munmap(address, length);
}

QB_EXPORT void* mremap(void* old_address, size_t old_length, size_t new_length, int flags, ...) noexcept {
  void* new_address = nullptr;
  // The fifth argument exists only with this flag; reading it otherwise would be undefined, so
  // new_address stays null.
  if ((flags & MREMAP_FIXED) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    new_address = va_arg(arguments, void*);
    va_end(arguments);
  }
  ++quillbeam::intercept::UNMAPS_BY_THIS_THREAD;
  if (!should_track()) {
    return reinterpret_cast<void*>(::syscall(SYS_mremap, old_address, old_length, new_length, flags, new_address));
  }
  // As with munmap, the old range leaves the books before the kernel can hand it to
  // another thread's mapping; it comes back wherever the mapping ends up.
  NoTracking guard;
  const auto old_start = reinterpret_cast<std::uintptr_t>(old_address);
  UPDATE_STATE.detach_mmap(guard, old_start, old_length);
  void* result = reinterpret_cast<void*>(::syscall(SYS_mremap, old_address, old_length, new_length, flags, new_address));
  if (result == kMapFailed) {
    // attach_mmap may overwrite errno, which the caller needs to learn why the call failed.
    int saved = errno;
    UPDATE_STATE.attach_mmap(guard, old_start, old_start, old_length);
    errno = saved;
  } else {
    UPDATE_STATE.attach_mmap(guard, old_start, reinterpret_cast<std::uintptr_t>(result), new_length);
  }
  return result;
}
