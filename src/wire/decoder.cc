/*
 * Builds the errors for input that ends early or holds malformed values. Only running out of bytes
 * gets UnexpectedEof; the others are InvalidData, so the kind alone separates truncated input from
 * bad input.
 */
#include "wire/decoder.h"

#include <fmt/format.h>

#include "support/wording.h"

namespace quillbeam::wire {

Error end_of_input_error() { return Error(ErrorKind::UnexpectedEof, "io error: failed to fill whole buffer"); }

Error invalid_bool_error(std::uint8_t byte) {
  return Error(ErrorKind::InvalidData, fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", byte));
}

Error invalid_option_tag_error() { return Error(ErrorKind::InvalidData, "tag for enum is not valid"); }

Error invalid_utf8_error() { return Error(ErrorKind::InvalidData, "string is not valid utf8"); }

// Index 3 with `count` 3 reads "integer `3`, expected variant index 0 <= i < 3".
Error invalid_variant_error(std::uint64_t index, std::size_t count) {
  return Error(ErrorKind::InvalidData,
               fmt::format(support::wording::UNKNOWN_VARIANT, index, count));
}

Error length_too_large_error(std::uint64_t length) {
  return Error(ErrorKind::InvalidData, fmt::format("length {} does not fit this platform", length));
}

}  // namespace quillbeam::wire
