// Reading an archive back: check the magic, decrypt, decompress and extract the files
// below a target directory. Nothing is ever written outside that directory: entries
// that are absolute, climb with "..", or are links or special files are skipped, and
// no existing symbolic link is followed on the way down.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.h"

namespace quillbeam::archive {

inline constexpr std::string_view kUnrecognizableArchive =
    "Unrecognizable archive; perhaps it was corrupted somehow?";

// Reads the magic at `input_fd`'s current position and extracts the archive into
// `target_directory` (created when missing). The magic is checked before the key is
// even decoded.
Result<void> unpack(std::string_view combo_key, int input_fd, const std::filesystem::path& target_directory);

// The rest of a version-1 archive, after its magic.
Result<void> unpack_v1(std::string_view combo_key, int input_fd, const std::filesystem::path& target_directory);

}  // namespace quillbeam::archive
