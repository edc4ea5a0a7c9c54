// A block from the C library's allocator, possibly absent (a null pointer), with the
// checks the start-up test and the checking build's postconditions use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillbeam::intercept {

inline constexpr std::uint64_t kSampledAlignment = 4096;

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

class Allocation {
 public:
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
  // Sampled blocks are always page aligned, so free can recognise them without a lookup.
  bool is_probably_sampled() const { return get_address() % kSampledAlignment == 0; }
  bool is_mmaped() const;
  bool is_zeroed(std::uint64_t length) const;
  bool validate(std::uint64_t length, bool sampled) const;
  void free() const;
  // free() for a page-aligned block (what sampled blocks are): see allocation.cc.
  void free_page_aligned() const;

 private:
  explicit Allocation(void* pointer) : pointer_(pointer) {}
  void* pointer_ = nullptr;
};

int posix_memalign(void** out, std::size_t alignment, std::size_t size);
int posix_memalign_sampled(void** out, std::size_t alignment, std::size_t size);

// Fatal when the allocator environment is not the one the library is built for.
void startup_environment_check();

}  // namespace quillbeam::intercept
