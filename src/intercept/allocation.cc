#include "intercept/allocation.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "intercept/libc.h"
#include "support/failure.h"
#include "support/tracking_gate.h"
#include "support/util.h"

namespace quillbeam::intercept {

using support::assert_panic_free;

constinit thread_local std::uint64_t UNMAPS_BY_THIS_THREAD [[gnu::tls_model("initial-exec")]] = 0;
constinit thread_local std::uint64_t MAPS_BY_THIS_THREAD [[gnu::tls_model("initial-exec")]] = 0;
constinit thread_local const void* MAPPING_BEING_REPORTED [[gnu::tls_model("initial-exec")]] = nullptr;

#if QUILLBEAM_CHECKING
#define QB_POSTCONDITION(primitive, cond) \
  QB_ASSERT(cond, "Post-condition of " primitive " violated: {}", #cond)
#else
#define QB_POSTCONDITION(primitive, cond) \
  do {                                    \
  } while (0)
#endif

Allocation Allocation::malloc(std::size_t size) {
  Allocation result(assert_panic_free([&] { return __libc_malloc(size); }));
  QB_POSTCONDITION("malloc", result.validate(size, false));
  return result;
}

Allocation Allocation::calloc(std::size_t count, std::size_t size) {
  Allocation result(assert_panic_free([&] { return __libc_calloc(count, size); }));
  QB_POSTCONDITION("calloc", result.validate(saturating_mul(count, size), false));
  QB_POSTCONDITION("calloc", result.is_zeroed_block(saturating_mul(count, size)));
  return result;
}

Allocation Allocation::aligned_alloc(std::size_t alignment, std::size_t size) {
  Allocation result(assert_panic_free([&] { return __libc_memalign(alignment, size); }));
  QB_POSTCONDITION("aligned_alloc", result.validate(size, false));
  QB_POSTCONDITION("aligned_alloc", alignment == 0 || result.get_address() % alignment == 0);
  return result;
}

Allocation Allocation::aligned_alloc_sampled(std::size_t alignment, std::size_t size) {
  Allocation result = size >= kLargeBlock ? aligned_alloc(alignment, size)
                                          : aligned_alloc(std::max<std::size_t>(kSampledAlignment, alignment), size);
  QB_POSTCONDITION("aligned_alloc_sampled", result.validate(size, false));
  QB_POSTCONDITION("aligned_alloc_sampled", alignment == 0 || result.get_address() % alignment == 0);
  return result;
}

Allocation Allocation::malloc_sampled(std::size_t size) {
  Allocation result = size >= kLargeBlock ? malloc(size) : aligned_alloc(kSampledAlignment, size);
  QB_POSTCONDITION("malloc_sampled", result.validate(size, true));
  return result;
}

Allocation Allocation::calloc_sampled(std::size_t count, std::size_t size) {
  std::uint64_t length = saturating_mul(count, size);
  Allocation result;
  if (length >= kLargeBlock) {
    // The C library knows which pages are fresh from the kernel and zero already.
    result = calloc(count, size);
  } else {
    result = malloc_sampled(length);
    // memalign does not zero; a block the C library mapped directly is zero already.
    if (result.present() && !result.is_mmaped()) std::memset(result.pointer_, 0, length);
  }
  QB_POSTCONDITION("calloc_sampled", result.validate(length, true));
  QB_POSTCONDITION("calloc_sampled", result.is_zeroed_block(length));
  return result;
}

std::size_t Allocation::usable_size() const {
  return assert_panic_free([&] { return malloc_usable_size(pointer_); });
}

bool Allocation::is_mmaped() const {
  if (!present()) return false;
  std::uint64_t header;
  std::memcpy(&header, static_cast<const char*>(pointer_) - 8, sizeof header);
#if QUILLBEAM_CHECKING
  std::uint64_t usable = usable_size();
  QB_ASSERT(header >= usable && header - usable <= 0x1000000, "usable_size: {} != chunk_size: {}", usable, header);
#endif
  return (header & 2) != 0;
}

bool Allocation::is_zeroed(std::uint64_t length) const {
  if (!present()) return true;
  const auto* bytes = static_cast<const volatile unsigned char*>(pointer_);
  const std::uint64_t step = length < 1024 ? 1 : 64;
  for (std::uint64_t i = 0; i < length; i += step) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool Allocation::is_zeroed_block(std::uint64_t length) const {
  // A block the C library mapped directly came zeroed from the kernel: reading all of it
  // (the start-up check's 320 MB in the checking build) would cost seconds of page faults.
  return is_mmaped() ? is_zeroed_mapping(length) : is_zeroed(length);
}

bool Allocation::is_zeroed_mapping(std::uint64_t length) const {
  // Every page read for the first time costs a page fault; reading all of a large
  // mapping costs thousands of them. The kernel hands out whole zero pages, so the first
  // and last page and a line per MiB settle the question as well as every line does.
  constexpr std::uint64_t kEnds = 4096;
  constexpr std::uint64_t kStride = 1024 * 1024;
  if (!present() || length <= 2 * kEnds) return is_zeroed(length);
  const auto* bytes = static_cast<const volatile unsigned char*>(pointer_);
  auto zero_from = [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t i = begin; i < end; i += 64) {
      if (bytes[i] != 0) return false;
    }
    return true;
  };
  const std::uint64_t tail = (length - kEnds) & ~std::uint64_t{63};
  if (!zero_from(0, kEnds) || !zero_from(tail, length)) return false;
  for (std::uint64_t line = kStride; line < tail; line += kStride) {
    if (!zero_from(line, line + 64)) return false;
  }
  return true;
}

bool Allocation::validate(std::uint64_t length, bool sampled) const {
  if (!present()) return true;
  if (length > usable_size()) return false;
  if (sampled && !is_probably_sampled()) return false;
  if (length == 0) return true;
  auto* bytes = static_cast<volatile unsigned char*>(pointer_);
  bytes[0] = 0x37;
  if (bytes[0] != 0x37) return false;
  if (length > 1) {
    bytes[length - 1] = 0x58;
    if (bytes[length - 1] != 0x58) return false;
  }
  bytes[0] = 0;
  bytes[length - 1] = 0;
  return true;
}

void Allocation::free() const {
  if (present()) assert_panic_free([&] { __libc_free(pointer_); });
}

void Allocation::free_sampled() const {
  if (!present()) return;
  const std::uint64_t header = chunk_header(pointer_);
  free();
  // The C library learns from each mapped block that is freed: later requests up to that
  // size are served from the heap, whose pages are already in memory. A page-aligned
  // block is carved out of a larger request, and the size it teaches falls just short of
  // what the next such request asks for, so a program that allocates and frees blocks of
  // a few hundred kilobytes in a loop would have every one of its sampled blocks freshly
  // mapped and faulted in, page by page. A block one alignment larger, mapped and freed
  // untouched, teaches the size the program's own requests would have taught. Large
  // blocks are the C library's own shape and teach the right size themselves.
  if ((header & 2) == 0 || !is_page_aligned(pointer_)) return;
  constexpr std::uint64_t kLargestLearnedSize = 4 * 1024 * 1024 * sizeof(long);
  const std::uint64_t lesson = (header & ~std::uint64_t{7}) + kSampledAlignment + 64;
  if (lesson <= kLargestLearnedSize - kSampledAlignment) {
    assert_panic_free([&] { __libc_free(__libc_malloc(lesson)); });
  }
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* result = assert_panic_free([&] { return __libc_memalign(alignment, size); });
  *out = result;
  return (result == nullptr && size != 0) ? ENOMEM : 0;
}

int posix_memalign_sampled(void** out, std::size_t alignment, std::size_t size) {
  if (size >= kLargeBlock) return posix_memalign(out, alignment, size);
  return posix_memalign(out, std::max<std::size_t>(kSampledAlignment, alignment), size);
}

namespace {

// A copy of `length` bytes of `from` in a fresh page-aligned block; `from` is released.
// Null (and `from` untouched) when the C library has no block to give.
void* move_to_page_aligned(void* from, std::size_t size, std::uint64_t length) {
  void* to = __libc_memalign(kSampledAlignment, size);
  if (to == nullptr) return nullptr;
  std::memcpy(to, from, length);
  __libc_free(from);
  return to;
}

}  // namespace

Resized realloc_sampled(void* pointer, std::size_t size, std::uint64_t old_usable) {
  return assert_panic_free([&]() -> Resized {
    if (size >= kLargeBlock || may_be_sampled(pointer)) {
      // Growing or shrinking in place (or by remapping) keeps a large block large and a
      // page-aligned one aligned; only a block that moved or became small may need
      // moving once more.
      void* resized = __libc_realloc(pointer, size);
      if (resized == nullptr || may_be_sampled(resized)) return {resized, true};
      if (void* aligned = move_to_page_aligned(resized, size, size)) return {aligned, true};
      return {resized, false};
    }
    // A small block that becomes sampled now: it must move to a page boundary.
    if (void* aligned = move_to_page_aligned(pointer, size, std::min<std::uint64_t>(old_usable, size))) {
      return {aligned, true};
    }
    // No page-aligned block to be had: the block grows unsampled.
    return {__libc_realloc(pointer, size), false};
  });
}

void startup_environment_check() {
  support::NoTracking guard;
  void* next_malloc = dlsym(RTLD_NEXT, "malloc");
  void* next_libc_malloc = dlsym(RTLD_NEXT, "__libc_malloc");
  QB_ASSERT(next_malloc != nullptr, "assertion failed: malloc was found by dlsym(RTLD_NEXT)");
  // An allocator preloaded after this library would serve malloc while we serve __libc_*.
  QB_ASSERT(next_malloc == next_libc_malloc, "You do not appear to be using glibc's malloc().");

  Allocation small_allocation = Allocation::calloc(32, 1);
  QB_ASSERT(small_allocation.is_zeroed(32), "assertion failed: small_allocation.is_zeroed(32)");
  QB_ASSERT(small_allocation.validate(32, false), "assertion failed: small_allocation.validate(32, false)");
  QB_ASSERT(!small_allocation.is_mmaped(), "assertion failed: !small_allocation.is_mmaped()");
  small_allocation.free();

  Allocation large_allocation = Allocation::calloc(32, 10000000);
  // Every process pays for this check: reading every line of the block faulted in 2,442
  // pages (10-40 ms where page faults are dear, as in virtual machines).
  QB_ASSERT(large_allocation.is_zeroed_mapping(10000000), "assertion failed: large_allocation.is_zeroed(10_000_000)");
  QB_ASSERT(large_allocation.validate(10000000, false),
            "assertion failed: large_allocation.validate(10_000_000, false)");
  QB_ASSERT(large_allocation.is_mmaped(), "assertion failed: large_allocation.is_mmaped()");
  large_allocation.free();
}

}  // namespace quillbeam::intercept
