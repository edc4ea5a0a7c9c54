// The writing half of the binary value encoding: appends fixed-width little-endian
// integers and raw bytes to a caller's buffer. What to write for each type is the
// business of WireTraits (wire_traits.h).
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillbeam::wire {

class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) : bytes_(&out) {}
  explicit Encoder(std::string& out) : text_(&out) {}

  void put_bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    if (bytes_ != nullptr) {
      bytes_->insert(bytes_->end(), reinterpret_cast<const std::uint8_t*>(p),
                     reinterpret_cast<const std::uint8_t*>(p) + size);
    } else {
      text_->append(p, size);
    }
  }

  template <std::integral I>
  void put_int(I value) {
    if constexpr (std::endian::native == std::endian::big && sizeof(I) > 1) value = std::byteswap(value);
    put_bytes(&value, sizeof value);
  }

  // Counts, lengths and sizes are 8 bytes whatever the platform.
  void put_len(std::size_t n) { put_int<std::uint64_t>(n); }

 private:
  std::vector<std::uint8_t>* bytes_ = nullptr;
  std::string* text_ = nullptr;
};

}  // namespace quillbeam::wire
