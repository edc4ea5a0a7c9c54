#pragma once

#include <cstdint>

namespace quillbeam::memtrack {

// The interner's number for a distinct callstack: 0, 1, 2, ... in order of first sight.
// It indexes the tracker's per-callstack usage lists.
using CallstackId = std::uint32_t;

}  // namespace quillbeam::memtrack
