// A block from the C library's allocator, possibly absent (a null pointer), with the
// checks the start-up test and the checking build's postconditions use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/util.h"

namespace quillbeam::intercept {

inline constexpr std::uint64_t kSampledAlignment = 4096;
// Blocks whose chunk is larger than this are recognised by their size alone. Every request
// of at least this many bytes is sampled (the sampling threshold), so such a block can be
// served exactly as the C library would serve it: from the heap or a fresh mapping, zeroed
// by the kernel where the C library knows it is, with no alignment of our own that would
// leave holes in the heap too small for the next block of the same size.
inline constexpr std::uint64_t kLargeBlock = 1048576;

// The C library's chunk header: the word 8 bytes before every block it hands out holds the
// chunk's size and, in the low three bits, its flags (value 2: mapped directly).
inline std::uint64_t chunk_header(const void* pointer) {
  std::uint64_t header;
  __builtin_memcpy(&header, static_cast<const char*>(pointer) - 8, sizeof header);
  return header;
}
inline constexpr bool is_large_chunk(std::uint64_t header) { return (header & ~std::uint64_t{7}) > kLargeBlock; }
// What malloc_usable_size answers, read from the header we already hold.
inline constexpr std::uint64_t usable_from_header(std::uint64_t header) {
  return (header & ~std::uint64_t{7}) - ((header & 2) != 0 ? 16 : 8);
}
inline bool is_page_aligned(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer) % kSampledAlignment == 0;
}
// May this block be a sampled one? Page-aligned blocks and large chunks; a null pointer
// counts as page aligned.
inline bool may_be_sampled(const void* pointer) {
  return is_page_aligned(pointer) || is_large_chunk(chunk_header(pointer));
}

using support::saturating_add;
using support::saturating_mul;

class Allocation {
 public:
  Allocation() = default;
  static Allocation wrap(void* pointer) { return Allocation(pointer); }

  static Allocation malloc(std::size_t size);
  static Allocation calloc(std::size_t count, std::size_t size);
  static Allocation aligned_alloc(std::size_t alignment, std::size_t size);
  static Allocation aligned_alloc_sampled(std::size_t alignment, std::size_t size);
  static Allocation malloc_sampled(std::size_t size);
  static Allocation calloc_sampled(std::size_t count, std::size_t size);

  bool present() const { return pointer_ != nullptr; }
  std::uint64_t get_address() const { return reinterpret_cast<std::uintptr_t>(pointer_); }
  void* get() const { return pointer_; }
  std::size_t usable_size() const;
  // Sampled blocks are page aligned or large, so free can recognise them without a lookup.
  bool is_probably_sampled() const { return may_be_sampled(pointer_); }
  bool is_mmaped() const;
  bool is_zeroed(std::uint64_t length) const;
  // is_zeroed for a block the C library mapped freshly, which is zero throughout or not
  // at all: examines its first and last 4 KiB and one cache line in every MiB.
  bool is_zeroed_mapping(std::uint64_t length) const;
  // is_zeroed, reading a directly mapped block as is_zeroed_mapping does.
  bool is_zeroed_block(std::uint64_t length) const;
  bool validate(std::uint64_t length, bool sampled) const;
  void free() const;
  // free() for a block that may be sampled: see allocation.cc.
  void free_sampled() const;

 private:
  explicit Allocation(void* pointer) : pointer_(pointer) {}
  void* pointer_ = nullptr;
};

int posix_memalign(void** out, std::size_t alignment, std::size_t size);
int posix_memalign_sampled(void** out, std::size_t alignment, std::size_t size);

// realloc for a block that is, or is about to become, a sampled one: the result (when there
// is one) is again a block free recognises, unless `recognisable` comes back false (the C
// library could not give a page-aligned block; the record must then be dropped). Null
// when the C library fails; `pointer` is then untouched.
struct Resized {
  void* pointer = nullptr;
  bool recognisable = true;
};
Resized realloc_sampled(void* pointer, std::size_t size, std::uint64_t old_usable);

// Fatal when the allocator environment is not the one the library is built for.
void startup_environment_check();

// How many times this thread has unmapped or moved a mapping (tracked or not): while the
// count stands still, this thread has unmapped nothing.
extern constinit thread_local std::uint64_t UNMAPS_BY_THIS_THREAD [[gnu::tls_model("initial-exec")]];
inline std::uint64_t unmaps_by_this_thread() { return UNMAPS_BY_THIS_THREAD; }

// How many times this thread has mapped memory (tracked or not), and the mapping it is
// reporting right now (null outside such a report): a callstack taken then is taken
// before the caller has put anything into the new mapping.
extern constinit thread_local std::uint64_t MAPS_BY_THIS_THREAD [[gnu::tls_model("initial-exec")]];
extern constinit thread_local const void* MAPPING_BEING_REPORTED [[gnu::tls_model("initial-exec")]];
inline std::uint64_t maps_by_this_thread() { return MAPS_BY_THIS_THREAD; }
inline const void* mapping_being_reported() { return MAPPING_BEING_REPORTED; }

}  // namespace quillbeam::intercept
