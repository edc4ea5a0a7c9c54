#pragma once

#include <cstdint>

#include "memtrack/callstack_id.h"

namespace quillbeam::memtrack {

// One live sampled allocation, in 8 bytes: the callstack that made it and its size.
// Sizes below 2 GiB are kept exactly; larger ones in whole MiB (rounded to nearest,
// halves up) with the top bit set. Every sum in the tracker uses size(), on the add and
// the free side alike, so the rounding never unbalances the totals.
struct Allocation {
  static constexpr std::uint32_t kMibFlag = 0x80000000u;
  static constexpr std::uint64_t kMib = 1u << 20;
  // The largest count of MiB the encoding holds; bigger sizes are held at this, which
  // still balances the books because the free side reads the same record.
  static constexpr std::uint64_t kMaxMib = kMibFlag - 1;

  CallstackId callstack_id = 0;
  std::uint32_t compressed_size = 0;

  Allocation() = default;
  Allocation(CallstackId id, std::uint64_t size) : callstack_id(id), compressed_size(compress(size)) {}

  std::uint64_t size() const {
    if ((compressed_size & kMibFlag) == 0) return compressed_size;
    return static_cast<std::uint64_t>(compressed_size & ~kMibFlag) * kMib;
  }

  static std::uint32_t compress(std::uint64_t size) {
    if (size < kMibFlag) return static_cast<std::uint32_t>(size);
    std::uint64_t rounded;
    if (__builtin_add_overflow(size, kMib / 2, &rounded) || (rounded >> 20) > kMaxMib) {
      return static_cast<std::uint32_t>(kMaxMib) | kMibFlag;
    }
    return static_cast<std::uint32_t>(rounded >> 20) | kMibFlag;
  }
};

static_assert(sizeof(Allocation) == 8);

}  // namespace quillbeam::memtrack
