// UTF-8 for text that comes from outside (environment, paths, code objects, files): the
// one place that decides what is well-formed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillbeam::support {

// Length of the well-formed UTF-8 sequence starting at text[at], or 0 when none does
// (overlong forms, surrogates, code points past U+10FFFF, sequences cut short).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The offset of the first byte that does not start a well-formed sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

inline bool valid_utf8(std::string_view s) { return !first_invalid_utf8(s).has_value(); }

// Invalid byte sequences become U+FFFD, one per byte.
std::string lossy_utf8(std::string_view s);

}  // namespace quillbeam::support
