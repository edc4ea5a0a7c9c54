// Small blocking I/O helpers on raw descriptors: whole reads and writes that retry on
// interruption and short transfers, and the anonymous temporary file the unpacker
// streams plaintext through.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "support/error.h"
#include "support/io.h"
#include "support/unique_fd.h"

namespace quillbeam::archive {

// Reads until `buffer` is full or the end of the file; returns the count read.
Result<std::size_t> read_full(int fd, std::span<unsigned char> buffer);

using support::write_all;

// A read-write file with no name, gone when its descriptor closes. It lives in
// `directory` when one is given, so that a report's scratch data sits on the file system
// the report is headed for (a small temporary-files file system must not decide whether
// a report can be written); otherwise in $TMPDIR (or /tmp).
Result<support::UniqueFd> anonymous_temp_file(const std::filesystem::path& directory = {});

// `path` when it is an existing directory, else its nearest ancestor that is one (the
// current directory for a relative path with none).
std::filesystem::path nearest_existing_directory(const std::filesystem::path& path);

// Gives the anonymous temporary file `fd` (made by anonymous_temp_file in `directory`) a
// name there that no file had: `stem` + extension, or `stem` + "-2" + extension and so
// on. Fails where the file system cannot name such a file.
Result<std::filesystem::path> keep_temp_file(int fd, const std::filesystem::path& directory, std::string_view stem,
                                             std::string_view extension);

}  // namespace quillbeam::archive
