// Small blocking I/O helpers on raw descriptors: whole reads and writes that retry on
// interruption and short transfers, and the anonymous temporary file the unpacker
// streams plaintext through.
#pragma once

#include <cstddef>
#include <span>

#include "support/error.h"
#include "support/unique_fd.h"

namespace quillbeam::archive {

// Reads until `buffer` is full or the end of the file; returns the count read.
Result<std::size_t> read_full(int fd, std::span<unsigned char> buffer);

// Writes all of `bytes`.
Result<void> write_all(int fd, std::span<const unsigned char> bytes);

// A read-write file with no name, in $TMPDIR (or /tmp), gone when its descriptor closes.
Result<support::UniqueFd> anonymous_temp_file();

}  // namespace quillbeam::archive
