// The one whole-write loop: retries on interruption and short writes.
#pragma once

#include <span>
#include <string_view>

#include "support/error.h"

namespace quillbeam::support {

// Writes all of `bytes`; an error carries the errno.
Result<void> write_all(int fd, std::span<const unsigned char> bytes);
inline Result<void> write_all(int fd, std::string_view text) {
  return write_all(fd, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace quillbeam::support
