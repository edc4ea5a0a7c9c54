// The tar header our archives carry: GNU format, all zero but for name, size, mtime,
// checksum, magic and version. A zero type flag and a zero mode mean "regular file,
// permissions up to the reader".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quillbeam::archive {

inline constexpr std::size_t kTarBlockBytes = 512;
inline constexpr std::size_t kTarNameBytes = 100;
// The clock reads before 1970: a fixed, plausible time instead.
inline constexpr std::uint64_t kFallbackMtime = 1648487000;

using TarHeader = std::array<unsigned char, kTarBlockBytes>;

// The components of a relative, "/"-separated report path, empty and "." components left
// out. Nothing for an absolute path or one with a ".." component: such a path could name
// something outside the report. Both the writer and the unpacker go by this.
std::optional<std::vector<std::string_view>> relative_path_components(std::string_view path);

// `path` made canonical for the name field: "/" between components, "." and empty
// components dropped. Fails for absolute paths, "..", NUL bytes, nothing left, or more
// than the 100 bytes of the name field.
Result<std::string> tar_entry_name(std::string_view path);

// The header for a regular file. Fails, writing nothing, when the path is not valid or
// the size or time does not fit its 11 octal digits.
Result<TarHeader> make_tar_header(std::string_view path, std::uint64_t size, std::uint64_t mtime);

// Seconds since the epoch now, or kFallbackMtime when the clock reads before it.
std::uint64_t tar_mtime_now();

// Zero bytes that follow `size` bytes of contents up to the next block boundary.
inline std::size_t tar_padding(std::uint64_t size) {
  return static_cast<std::size_t>((kTarBlockBytes - size % kTarBlockBytes) % kTarBlockBytes);
}

}  // namespace quillbeam::archive
