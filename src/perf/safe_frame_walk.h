// Reading another thread's Python callstack without the interpreter lock. That thread
// keeps running while we read: its frames may return, be freed and be reused under us.
// Every field is therefore read with process_vm_readv on our own process, which reports
// unmapped memory as an error instead of faulting; every object's type is checked, the
// depth is bounded, and a walk that does not hold together is dropped as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "memtrack/callstack.h"

namespace quillbeam::perf {

// What a valid object looks like: the addresses of the interpreter's type objects and
// the code-object extra slot that holds function ids (id + 1; 0 = none). A null type
// address matches nothing, so without an interpreter every non-empty walk is dropped.
struct FrameWalkTypes {
  const void* frame_type = nullptr;
  const void* code_type = nullptr;
  const void* bytes_type = nullptr;
  std::ptrdiff_t code_index = -1;
};

// The running interpreter's types and our slot index.
FrameWalkTypes python_frame_walk_types();

inline constexpr std::size_t MAX_WALK_DEPTH = 1024;

// Copies `size` bytes at `address` of this process into `out`; false when any of them
// cannot be read.
bool safe_read(const void* address, void* out, std::size_t size);

// The callstack ending in `frame` (outermost first), like python::get_callstack: frames
// without a function id at the outermost end are left out. Null gives an empty callstack;
// nothing when the frames do not hold together (unreadable, wrong type, too deep).
std::optional<memtrack::Callstack> safe_get_callstack(const void* frame, const FrameWalkTypes& types);

// CPython 3.7's line-number table lookup (PyCode_Addr2Line) over a copy of co_lnotab.
int address_to_line(const unsigned char* lnotab, std::size_t lnotab_size, int first_line, int address);

}  // namespace quillbeam::perf
