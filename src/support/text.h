// UTF-8 helpers for text that comes from outside (environment, paths, code objects).
#pragma once

#include <string>
#include <string_view>

namespace quillbeam::support {

bool valid_utf8(std::string_view s);
// Invalid byte sequences become U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace quillbeam::support
