// The reading half of the binary value encoding: takes exactly the bytes a value needs
// from the front of its input and leaves the rest for whoever reads next.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "support/error.h"

namespace quillbeam::wire {

// The decoding failures, with the texts our peers have always seen.
Error end_of_input_error();                                       // "io error: failed to fill whole buffer"
Error invalid_bool_error(std::uint8_t byte);
Error invalid_option_tag_error();                                 // "tag for enum is not valid"
Error invalid_utf8_error();                                       // "string is not valid utf8"
Error invalid_variant_error(std::uint64_t index, std::size_t count);  // "... variant index 0 <= i < N"
Error length_too_large_error(std::uint64_t length);

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> input) : input_(input) {}
  explicit Decoder(std::string_view input)
      : input_(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()) {}

  Result<std::span<const std::uint8_t>> take(std::size_t size) {
    if (size > remaining()) return std::unexpected(end_of_input_error());
    auto out = input_.subspan(position_, size);
    position_ += size;
    return out;
  }

  template <std::integral I>
  Result<I> take_int() {
    if (sizeof(I) > remaining()) return std::unexpected(end_of_input_error());
    I value;
    std::memcpy(&value, input_.data() + position_, sizeof value);
    position_ += sizeof value;
    if constexpr (std::endian::native == std::endian::big && sizeof(I) > 1) value = std::byteswap(value);
    return value;
  }

  // An 8-byte count or length, checked to fit this platform's sizes.
  Result<std::size_t> take_len() {
    auto n = take_int<std::uint64_t>();
    if (!n) return std::unexpected(n.error());
    if (*n > SIZE_MAX) return std::unexpected(length_too_large_error(*n));
    return static_cast<std::size_t>(*n);
  }

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return input_.size() - position_; }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
};

}  // namespace quillbeam::wire
