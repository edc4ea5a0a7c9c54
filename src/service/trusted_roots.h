// The public web root certificates HTTPS connections to the report service are checked
// against: compiled into the library at build time, never read from the host.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillbeam::service {

namespace detail {
extern const unsigned char kTrustedRootsPem[];
extern const std::size_t kTrustedRootsPemSize;
}  // namespace detail

// The PEM bundle (without the trailing NUL).
inline std::string_view trusted_roots_pem() {
  return {reinterpret_cast<const char*>(detail::kTrustedRootsPem), detail::kTrustedRootsPemSize};
}

}  // namespace quillbeam::service
