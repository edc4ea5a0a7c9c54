#pragma once

#include <string_view>

namespace quillbeam::wire {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace quillbeam::wire
